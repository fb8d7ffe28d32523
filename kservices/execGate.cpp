// The program-start gate's event loop.
//
// What it owns: the fanotify group and its marks (placed by mountMarks), the
// epoll set, the deadline timer, the worker threads, and every held kernel
// event from the moment a worker reads it until its answer is written.
// What it must not own: anything of the question's (the service's
// callback). The callback may block; only the worker asking waits for it.
// Which start is asked next, how long each may wait and which one a decision
// code answers is decided by the table (heldStarts), which takes no lock and
// touches no descriptor: the gate calls it under `mutex_` and writes the
// answers it hands back.
//
// Ownership of held starts
// ------------------------
// There is no dedicated reader thread. callbackThreads + 1 workers all wait in
// epoll_wait on one epoll set; its entries for the fanotify group, the
// deadline timer and the queue semaphore are one-shot, and epoll wakes a
// single waiter per readiness. The worker that reads an event also asks the
// question about it, so a start costs one thread wake-up and no hand-off.
// A program start is held by the kernel from the moment a worker reads its
// fanotify event until someone writes the answer for its event fd. Exactly
// one thread answers each start, and the rule that guarantees it is:
//
//   * Before it enters the table, the worker that read the event owns it
//     (`reading_` counts such workers), with or without `mutex_` held. It
//     answers at once the adapter's own starts, the loader opened inside a
//     start already allowed, the loader started directly by an account other
//     than root (refused), and starts the table turns away (full: root's
//     allowed, others refused; every question slot stuck: allowed).
//   * Once in the table, the table owns it. The table lets go of a start only
//     inside one of its operations, called under `mutex_`, and hands it to
//     answerLocked at that moment; the answer is written and the event fd
//     closed before `mutex_` is released. Operations that let go: the
//     question's result (1, or 0 without pending); deliverDecision for the
//     oldest pending start; expire, run by the worker woken by the deadline
//     timer; releaseAll in stop() for everything left.
//   * A worker asks about a start only while fewer than callbackThreads
//     others are asking, so one worker is always free to read: a callback
//     that blocks never keeps events unread, and the adapter's own process is
//     never held. Starts that find every slot busy wait in the table's queue
//     and are taken by the next worker to finish a callback or, when the
//     reader left more than it can ask about, by idle workers woken through
//     `queued_`.
//   * A worker asking works on a copy of the path and pid. When the callback
//     returns, the table looks the start up again: if it was answered
//     meanwhile (deadline or stop), the callback's result is dropped.
//   * stop() waits until `reading_` is 0 with `stopping_` set, so no worker
//     reads again; the fanotify descriptor is closed only under `mutex_`
//     after the table is empty, so no answer can reach a closed or reused
//     descriptor.
#include "kservices/execGate.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "kservices/execTarget.h"
#include "kservices/interpreterProbe.h"
#include "kservices/mountMarks.h"
#include "platform/Environment.h"
#include "platform/ProcessCredentials.h"
#include "platform/Utf8.h"

namespace vel::kservices {
namespace {

constexpr long long longestLimitMs = 7LL * 24 * 3600 * 1000;
constexpr long long mostHeld = 1 << 20;

// A positive whole number from the environment, at most `most` (a deadline
// beyond the clock's range would wrap into the past); `fallback` when unset or
// not such a number.
long long positiveFromEnvironment(const char* name, long long fallback, long long most) {
    const std::string text = platform::environmentValue(name);
    if (text.empty()) return fallback;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || value <= 0 || errno == ERANGE) return fallback;
    return std::min(value, most);
}

// Root's real and effective ids both; a process whose ids cannot be read any
// more counts as not root.
bool startedByRoot(uint32_t pid) {
    const auto ids = platform::processUserIds(static_cast<pid_t>(pid));
    return ids && ids.value().real == 0 && ids.value().effective == 0;
}

std::string pathOfDescriptor(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target);
    if (n <= 0) return {};
    return std::string(target, static_cast<size_t>(n));
}

}  // namespace

gateSettings gateSettings::fromEnvironment() {
    gateSettings settings;
    if (const std::string watch = platform::environmentValue("VEL_KSERVICES_WATCH"); !watch.empty()) {
        std::stringstream list(watch);
        std::string folder;
        while (std::getline(list, folder, ':'))
            if (!folder.empty()) settings.watchFolders.push_back(folder);
    }
    settings.decisionLimit = std::chrono::milliseconds(
        positiveFromEnvironment("VEL_KSERVICES_DECISION_LIMIT_MS", settings.decisionLimit.count(), longestLimitMs));
    settings.callbackLimit = std::chrono::milliseconds(
        positiveFromEnvironment("VEL_KSERVICES_CALLBACK_LIMIT_MS", settings.callbackLimit.count(), longestLimitMs));
    settings.maxHeld = static_cast<size_t>(
        positiveFromEnvironment("VEL_KSERVICES_MAX_HELD", static_cast<long long>(settings.maxHeld), mostHeld));
    return settings;
}

execGate::execGate()
    : clock_(gateClock::steady()),
      table_(clock_, [this](heldStart& start, bool allow) { answerLocked(start, allow); }),
      expected_(clock_) {}

bool execGate::start(const gateSettings& settings, startQuestion question, std::string& why) {
    stop();
    settings_ = settings;
    if (settings_.callbackThreads == 0) settings_.callbackThreads = 1;
    question_ = std::move(question);
    ownPid_ = static_cast<uint32_t>(::getpid());
    fanotify_.reset(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE,
                                    O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!fanotify_.valid()) {
        why = std::string("fanotify_init: ") + std::strerror(errno);
        return false;
    }
    const size_t marks = mountMarks::place(fanotify_.get(), settings_.watchFolders, why);
    {
        std::lock_guard lock(mutex_);
        stats_.marks = marks;
    }
    if (marks == 0) {
        fanotify_.reset();
        return false;
    }
    if (!openLoop(why)) {
        closeLoop();
        fanotify_.reset();
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
        reading_ = 0;
        signalled_ = 0;
        armed_ = clock::time_point::max();
        table_.configure(
            {settings_.callbackLimit, settings_.decisionLimit, settings_.maxHeld, settings_.callbackThreads},
            settings_.callbackThreads + 1);
    }
    active_ = true;
    // One worker more than question slots: while every slot is asking, one still reads.
    for (size_t slot = 0; slot <= settings_.callbackThreads; ++slot)
        workers_.emplace_back([this, slot] { workerLoop(slot); });
    return true;
}

bool execGate::openLoop(std::string& why) {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    stopFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    queued_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
    timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!epoll_.valid() || !stopFd_.valid() || !queued_.valid() || !timer_.valid()) {
        why = std::string("event loop: ") + std::strerror(errno);
        return false;
    }
    // One-shot entries wake a single worker, which re-arms them once it has
    // taken what it woke for; the stop entry stays level-triggered so that it
    // wakes every worker in turn.
    const std::pair<int, uint32_t> entries[] = {{fanotify_.get(), EPOLLIN | EPOLLONESHOT},
                                                {queued_.get(), EPOLLIN | EPOLLONESHOT},
                                                {timer_.get(), EPOLLIN | EPOLLONESHOT},
                                                {stopFd_.get(), EPOLLIN}};
    for (const auto& [fd, events] : entries) {
        epoll_event entry{};
        entry.events = events;
        entry.data.fd = fd;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &entry) != 0) {
            why = std::string("epoll_ctl: ") + std::strerror(errno);
            return false;
        }
    }
    if (settings_.watchFolders.empty()) {
        // Filesystems mounted later (a login's runtime folder, a memory
        // stick) would hold programs the marks placed at start never see.
        mounts_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        epoll_event entry{};
        entry.events = EPOLLPRI | EPOLLONESHOT;
        entry.data.fd = mounts_.get();
        if (!mounts_.valid() || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, mounts_.get(), &entry) != 0) {
            why = std::string("watching mounts: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

void execGate::closeLoop() {
    for (auto* fd : {&epoll_, &stopFd_, &queued_, &timer_, &mounts_}) fd->reset();
}

void execGate::stop() {
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        if (stopFd_.valid()) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(stopFd_.get(), &one, sizeof one);
        }
        // A worker between its read and the table owns what it read: wait for it.
        readersDone_.wait(lock, [this] { return reading_ == 0; });
        // Once the services end nothing is enforced: allow what is still held.
        table_.releaseAll();
        expected_.clear();
        // Closing the group releases every mark; starts not yet read are allowed by the kernel.
        fanotify_.reset();
        active_ = false;
    }
    // Callbacks still running return into a table that no longer has their start.
    for (auto& thread : workers_) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else if (thread.joinable())
            thread.join();
    }
    workers_.clear();
    closeLoop();
}

execGate::counters execGate::stats() const {
    std::lock_guard lock(mutex_);
    counters all = stats_;
    const auto& table = table_.stats();
    all.reported = table.reported;
    all.decisionTimeouts = table.decisionTimeouts;
    all.callbackTimeouts = table.callbackTimeouts;
    all.droppedDecisions = table.droppedDecisions;
    return all;
}

void execGate::respondLocked(int fd, bool allow) {
    // The event's descriptor is ours from the read on; it goes with the answer.
    platform::FileDescriptor event(fd);
    if (fanotify_.valid()) {
        fanotify_response response{};
        response.fd = fd;
        response.response = allow ? FAN_ALLOW : FAN_DENY;
        [[maybe_unused]] ssize_t n = ::write(fanotify_.get(), &response, sizeof response);
    }
}

void execGate::answerLocked(heldStart& start, bool allow) {
    if (allow) expected_.expect(start.pid, start.interpreter);
    respondLocked(start.fd, allow);
}

void execGate::forgetProcess(uint32_t pid) {
    // Called for every exec and exit on the machine; most find nothing to
    // forget and must not contend with the workers for the lock. An entry for
    // this pid is always made before its start is answered, so before the
    // exec or exit that reports it.
    if (expected_.empty()) return;
    std::lock_guard lock(mutex_);
    expected_.forget(pid);
}

void execGate::handleEvent(int fd, uint32_t pid) {
    std::unique_lock lock(mutex_);
    if (pid == ownPid_) {
        ++stats_.ownProcess;
        respondLocked(fd, true);
        return;
    }
    lock.unlock();

    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    const fileId self{info.st_dev, info.st_ino};
    const programImage image = probeProgram([fd](void* buffer, size_t size, uint64_t offset) -> long {
        return static_cast<long>(::pread(fd, buffer, size, static_cast<off_t>(offset)));
    });
    // Only an ELF file's loader runs inside the start as part of the program.
    // A "#!" interpreter is a program in its own right: passed unasked, a
    // script naming a controlled program would run that program. It is left
    // out here, so its open comes to the table as a start of its own path.
    // A relative name depends on the starting process's folder and cannot be
    // looked up from here: that interpreter is asked about too.
    std::vector<fileId> next;
    if (image.kind == programImage::format::elf && !image.interpreter.empty() && image.interpreter.front() == '/') {
        struct stat target {};
        if (::stat(image.interpreter.c_str(), &target) == 0) next.push_back({target.st_dev, target.st_ino});
    }

    lock.lock();
    const bool expected = known && expected_.take(pid, self);
    lock.unlock();
    // A PT_INTERP entry can name any file, and the kernel runs whatever it
    // names: only a real loader passes unasked; anything else is a start of
    // its own like the script interpreters above. And the loader passes only
    // when execve was not given the loader itself: an allowed start whose
    // exec then failed (its file busy, a foreign machine type) leaves its
    // loader expected, and the same process's next exec could be a direct
    // start of the loader. Where the exec's file cannot be read back, the
    // expectation stands.
    if (expected && image.loaderLike) {
        const auto target = execTargetOf(pid);
        if (!target || !(*target == self)) {
            lock.lock();
            ++stats_.interpreters;
            respondLocked(fd, true);
            return;
        }
    }

    // The loader started as a program ("ld.so /usr/games/x") runs a program
    // with no exec of it, so the gate would never see that program. Only
    // root may start it directly; for everyone else it is refused unasked.
    if (image.loaderLike && !startedByRoot(pid)) {
        lock.lock();
        ++stats_.loaderRefused;
        respondLocked(fd, false);
        return;
    }

    heldStart start;
    start.fd = fd;
    start.pid = pid;
    start.path = platform::utf16FromUtf8(pathOfDescriptor(fd));
    start.interpreter = std::move(next);
    lock.lock();
    if (const auto deadline = table_.hold(start)) {
        armTimerLocked(*deadline);
        return;
    }
    // Turned away. Every question stuck means a stuck service, which must not
    // freeze every program start on the machine: allowed at once. A full table
    // is another matter: any account can fill it on purpose with starts that
    // wait for a parent's decision, and the start after them would pass
    // unasked. Then only root's starts pass; the others are refused until
    // there is room again.
    const bool full = table_.full();
    lock.unlock();
    const bool allow = !full || startedByRoot(pid);
    lock.lock();
    if (allow) {
        ++stats_.overflowAllowed;
        expected_.expect(pid, start.interpreter);
    } else {
        ++stats_.overflowRefused;
    }
    respondLocked(fd, allow);
}

void execGate::onTimer() {
    uint64_t expirations = 0;
    [[maybe_unused]] ssize_t n = ::read(timer_.get(), &expirations, sizeof expirations);
    armed_ = clock::time_point::max();
    table_.expire();
    expected_.expire();
    armTimerLocked(table_.nextDeadline());
    rearm(timer_.get());
}

void execGate::rearm(int fd) {
    epoll_event entry{};
    entry.events = EPOLLIN | EPOLLONESHOT;
    entry.data.fd = fd;
    [[maybe_unused]] int result = ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &entry);
}

void execGate::armTimerLocked(clock::time_point deadline) {
    if (deadline >= armed_) return;
    armed_ = deadline;
    const auto since = deadline.time_since_epoch();
    itimerspec when{};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    when.it_value.tv_sec = static_cast<time_t>(seconds.count());
    when.it_value.tv_nsec =
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    // A zero time would disarm the timer.
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    [[maybe_unused]] int result = ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void execGate::readEvents(std::unique_lock<std::mutex>& lock, char* buffer, size_t size) {
    ++reading_;
    lock.unlock();
    const ssize_t n = ::read(fanotify_.get(), buffer, size);
    // What this read left behind wakes the next idle worker.
    rearm(fanotify_.get());
    ssize_t left = n > 0 ? n : 0;
    for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, left);
         event = FAN_EVENT_NEXT(event, left)) {
        if (event->vers != FANOTIFY_METADATA_VERSION) {
            if (event->fd >= 0) {
                std::lock_guard guard(mutex_);
                respondLocked(event->fd, true);
            }
            continue;
        }
        if (event->mask & FAN_Q_OVERFLOW) {
            std::lock_guard guard(mutex_);
            ++stats_.kernelOverflows;
            continue;
        }
        if (event->fd < 0) continue;
        if (!(event->mask & FAN_OPEN_EXEC_PERM)) {
            platform::FileDescriptor unused(event->fd);
            continue;
        }
        handleEvent(event->fd, static_cast<uint32_t>(event->pid));
    }
    lock.lock();
    if (--reading_ == 0 && stopping_) readersDone_.notify_all();
}

void execGate::onMountsChanged(std::unique_lock<std::mutex>& lock) {
    // Like a read, marking uses the fanotify descriptor, which stop() closes
    // only once no worker is reading.
    ++reading_;
    lock.unlock();
    // Marks are placed again on every filesystem; one already marked keeps its single mark.
    std::string why;
    const size_t marks = mountMarks::place(fanotify_.get(), {}, why);
    epoll_event entry{};
    entry.events = EPOLLPRI | EPOLLONESHOT;
    entry.data.fd = mounts_.get();
    [[maybe_unused]] int result = ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, mounts_.get(), &entry);
    lock.lock();
    if (marks > 0) stats_.marks = marks;
    if (--reading_ == 0 && stopping_) readersDone_.notify_all();
}

void execGate::workerLoop(size_t slot) {
    alignas(fanotify_event_metadata) char buffer[16 * 1024];
    for (;;) {
        epoll_event ready[4];
        const int count = ::epoll_wait(epoll_.get(), ready, 4, -1);
        if (count < 0 && errno != EINTR) {
            // Nothing but a broken epoll descriptor gets here; do not spin on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        for (int i = 0; i < std::max(count, 0); ++i) {
            const int fd = ready[i].data.fd;
            if (fd == timer_.get()) {
                onTimer();
            } else if (fd == queued_.get()) {
                uint64_t one = 0;
                if (::read(queued_.get(), &one, sizeof one) == sizeof one && signalled_ > 0) --signalled_;
                rearm(queued_.get());
            } else if (fd == fanotify_.get()) {
                readEvents(lock, buffer, sizeof buffer);
                if (stopping_) return;
            } else if (mounts_.valid() && fd == mounts_.get()) {
                onMountsChanged(lock);
                if (stopping_) return;
            }
        }
        // Queued starts this worker will not reach go to idle workers, as
        // many as there are free question slots.
        const size_t others = std::min(table_.queued(), table_.freeSlots());
        if (others > 1 + signalled_) {
            const uint64_t more = others - 1 - signalled_;
            signalled_ += more;
            [[maybe_unused]] ssize_t n = ::write(queued_.get(), &more, sizeof more);
        }
        askQueued(lock, slot);
        if (stopping_) return;
    }
}

void execGate::askQueued(std::unique_lock<std::mutex>& lock, size_t slot) {
    while (!stopping_) {
        auto asked = table_.nextQuestion(slot);
        if (!asked) return;
        lock.unlock();
        int32_t pending = 0;
        const int result = question_ ? question_(asked->path, asked->pid, pending) : 1;
        lock.lock();
        if (const auto deadline = table_.answerQuestion(slot, asked->id, result, pending)) armTimerLocked(*deadline);
    }
}

void execGate::deliverDecision(uint32_t code) {
    std::lock_guard lock(mutex_);
    table_.deliverDecision(code);
}

}  // namespace vel::kservices
