// The program-start gate's event loop.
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
//   * Before it enters the table `held_`, the worker that read the event owns
//     it (`reading_` counts such workers). It answers at once the adapter's
//     own starts, interpreter opens of a start already allowed, and starts
//     that find the table full or every question slot stuck.
//   * Once in `held_`, the table owns it. Whoever removes it from `held_` while
//     holding `mutex_` owns it and is the only one that may answer and close
//     it; the answer is written before `mutex_` is released (answerLocked).
//     Threads that remove entries: a worker when the callback answers 1 or 0
//     without pending; deliverDecision for the oldest pending start; the
//     worker woken by the deadline timer when a deadline passes; stop() for
//     everything left.
//   * A worker asks about a start only while fewer than callbackThreads
//     others are asking, so one worker is always free to read: a callback
//     that blocks never keeps events unread, and the adapter's own process is
//     never held. Starts that find every slot busy wait in `queue_` and are
//     taken by the next worker to finish a callback or, when the reader left
//     more than it can ask about, by idle workers woken through `queued_`.
//   * A worker asking works on a copy of the path and pid. When the callback
//     returns, it looks the id up again: if the start was answered meanwhile
//     (deadline or stop), the callback's result is dropped.
//   * stop() waits until `reading_` is 0 with `stopping_` set, so no worker
//     reads again; the fanotify descriptor is closed only under `mutex_`
//     after the table is empty, so no answer can reach a closed or reused
//     descriptor.
//
// Must not own: anything of the callback's. The callback may block; only the
// worker asking waits for it.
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
#include <fstream>
#include <set>
#include <sstream>

#include "kservices/interpreterProbe.h"
#include "kservices/velkservices.h"

namespace vel::kservices {
namespace {

// How long an allowed start's interpreter open is awaited from the same process.
constexpr auto interpreterWindow = std::chrono::seconds(5);

std::chrono::milliseconds limitFromEnvironment(const char* name, std::chrono::milliseconds fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (*end != '\0' || value <= 0) return fallback;
    return std::chrono::milliseconds(value);
}

std::u16string utf16FromPathBytes(const std::string& bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        size_t extra = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0 && lead >= 0xC2) {
            extra = 1, code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0 && lead <= 0xF4) {
            extra = 3, code = lead & 0x07;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        bool ok = true;
        for (size_t k = 1; ok && k <= extra; ++k) {
            if (i + k >= bytes.size()) {
                ok = false;
                break;
            }
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            code = (code << 6) | (next & 0x3F);
        }
        const bool overlong = (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000);
        if (!ok || overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += extra + 1;
    }
    return out;
}

std::string pathOfDescriptor(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target);
    if (n <= 0) return {};
    return std::string(target, static_cast<size_t>(n));
}

// Filesystems that cannot hold programs, or whose superblock fanotify must not mark.
bool isPseudoFilesystem(const std::string& type) {
    static const std::set<std::string> pseudo = {
        "proc", "sysfs", "cgroup", "cgroup2", "devpts", "debugfs", "tracefs", "securityfs", "pstore",
        "bpf", "configfs", "mqueue", "hugetlbfs", "fusectl", "binfmt_misc", "autofs", "efivarfs", "nsfs",
        "rpc_pipefs", "selinuxfs", "devtmpfs"};
    return pseudo.count(type) != 0;
}

// Mountinfo escapes blanks and a few other bytes as \ooo.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace

gateSettings gateSettings::fromEnvironment() {
    gateSettings settings;
    if (const char* watch = std::getenv("VEL_KSERVICES_WATCH"); watch && *watch) {
        std::stringstream list(watch);
        std::string folder;
        while (std::getline(list, folder, ':'))
            if (!folder.empty()) settings.watchFolders.push_back(folder);
    }
    settings.decisionLimit = limitFromEnvironment("VEL_KSERVICES_DECISION_LIMIT_MS", settings.decisionLimit);
    settings.callbackLimit = limitFromEnvironment("VEL_KSERVICES_CALLBACK_LIMIT_MS", settings.callbackLimit);
    return settings;
}

bool execGate::placeMarks(const gateSettings& settings, std::string& why) {
    size_t placed = 0;
    int lastError = 0;
    if (!settings.watchFolders.empty()) {
        for (const auto& folder : settings.watchFolders) {
            if (::fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_OPEN_EXEC_PERM | FAN_EVENT_ON_CHILD,
                                AT_FDCWD, folder.c_str()) == 0)
                ++placed;
            else
                lastError = errno;
        }
    } else {
        std::ifstream mounts("/proc/self/mountinfo");
        std::set<std::string> devices;
        std::string line;
        while (std::getline(mounts, line)) {
            // id parent major:minor root mountpoint options [optional...] - type source superoptions
            std::istringstream fields(line);
            std::string id, parent, device, root, mountPoint, options, word;
            fields >> id >> parent >> device >> root >> mountPoint >> options;
            while (fields >> word && word != "-") {
            }
            std::string type;
            fields >> type;
            if (type.empty() || isPseudoFilesystem(type)) continue;
            std::stringstream optionList(options);
            bool noexec = false;
            while (std::getline(optionList, word, ','))
                if (word == "noexec") noexec = true;
            if (noexec) continue;
            const std::string path = unescapeMountField(mountPoint);
            // One superblock mark covers every mount of that filesystem.
            if (devices.count(device)) continue;
            if (::fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC_PERM, AT_FDCWD,
                                path.c_str()) == 0 ||
                ::fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_EXEC_PERM, AT_FDCWD,
                                path.c_str()) == 0) {
                devices.insert(device);
                ++placed;
            } else {
                lastError = errno;
            }
        }
    }
    stats_.marks = placed;
    if (placed == 0) {
        why = std::string("no fanotify mark could be placed: ") + std::strerror(lastError ? lastError : ENOENT);
        return false;
    }
    return true;
}

bool execGate::start(const gateSettings& settings, startQuestion question, std::string& why) {
    stop();
    settings_ = settings;
    if (settings_.callbackThreads == 0) settings_.callbackThreads = 1;
    question_ = std::move(question);
    ownPid_ = static_cast<uint32_t>(::getpid());
    fanotify_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE,
                                O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fanotify_ < 0) {
        why = std::string("fanotify_init: ") + std::strerror(errno);
        return false;
    }
    if (!placeMarks(settings_, why)) {
        ::close(fanotify_);
        fanotify_ = -1;
        return false;
    }
    if (!openLoop(why)) {
        closeLoop();
        ::close(fanotify_);
        fanotify_ = -1;
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
        reading_ = 0;
        signalled_ = 0;
        armed_ = clock::time_point::max();
        busySince_.assign(settings_.callbackThreads + 1, clock::time_point::max());
    }
    active_ = true;
    // One worker more than question slots: while every slot is asking, one still reads.
    for (size_t slot = 0; slot <= settings_.callbackThreads; ++slot)
        workers_.emplace_back([this, slot] { workerLoop(slot); });
    return true;
}

bool execGate::openLoop(std::string& why) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    queued_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (epoll_ < 0 || stopFd_ < 0 || queued_ < 0 || timer_ < 0) {
        why = std::string("event loop: ") + std::strerror(errno);
        return false;
    }
    // One-shot entries wake a single worker, which re-arms them once it has
    // taken what it woke for; the stop entry stays level-triggered so that it
    // wakes every worker in turn.
    const std::pair<int, uint32_t> entries[] = {{fanotify_, EPOLLIN | EPOLLONESHOT},
                                                {queued_, EPOLLIN | EPOLLONESHOT},
                                                {timer_, EPOLLIN | EPOLLONESHOT},
                                                {stopFd_, EPOLLIN}};
    for (const auto& [fd, events] : entries) {
        epoll_event entry{};
        entry.events = events;
        entry.data.fd = fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &entry) != 0) {
            why = std::string("epoll_ctl: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

void execGate::closeLoop() {
    for (int* fd : {&epoll_, &stopFd_, &queued_, &timer_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void execGate::stop() {
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        if (stopFd_ >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
        }
        // A worker between its read and the table owns what it read: wait for it.
        readersDone_.wait(lock, [this] { return reading_ == 0; });
        // Once the services end nothing is enforced: allow what is still held.
        std::vector<uint64_t> ids;
        ids.reserve(held_.size());
        for (const auto& [id, start] : held_) ids.push_back(id);
        for (uint64_t id : ids) answerLocked(id, true);
        queue_.clear();
        pendingOrder_.clear();
        earlyCodes_.clear();
        lateCodesExpected_.clear();
        expected_.clear();
        expectedSize_ = 0;
        // Closing the group releases every mark; starts not yet read are allowed by the kernel.
        if (fanotify_ >= 0) ::close(fanotify_);
        fanotify_ = -1;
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
    return stats_;
}

void execGate::respondLocked(int fd, bool allow) {
    if (fanotify_ >= 0) {
        fanotify_response response{};
        response.fd = fd;
        response.response = allow ? FAN_ALLOW : FAN_DENY;
        [[maybe_unused]] ssize_t n = ::write(fanotify_, &response, sizeof response);
    }
    ::close(fd);
}

void execGate::answerLocked(uint64_t id, bool allow) {
    auto it = held_.find(id);
    if (it == held_.end()) return;
    heldStart start = std::move(it->second);
    held_.erase(it);
    if (allow) expectLocked(start.pid, start.interpreter);
    respondLocked(start.fd, allow);
}

void execGate::expectLocked(uint32_t pid, const std::vector<fileId>& files) {
    if (files.empty()) return;
    // Entries normally go when their process execs or exits; without the
    // process connector only their window ends them.
    if (expected_.size() >= 4096) {
        const auto now = clock::now();
        std::erase_if(expected_, [now](const auto& item) { return item.second.until < now; });
    }
    expectation& entry = expected_[pid];
    entry.files.insert(entry.files.end(), files.begin(), files.end());
    entry.until = clock::now() + interpreterWindow;
    expectedSize_ = expected_.size();
}

void execGate::forgetProcess(uint32_t pid) {
    // Called for every exec and exit on the machine; most find nothing to
    // forget and must not contend with the workers for the lock. An entry for
    // this pid is always made before its start is answered, so before the
    // exec or exit that reports it.
    if (expectedSize_.load() == 0) return;
    std::lock_guard lock(mutex_);
    expected_.erase(pid);
    expectedSize_ = expected_.size();
}

bool execGate::allCallbacksStuckLocked(clock::time_point now) const {
    size_t stuck = 0;
    for (const auto since : busySince_)
        if (since != clock::time_point::max() && now - since >= settings_.callbackLimit) ++stuck;
    return stuck >= settings_.callbackThreads;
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
    std::vector<fileId> next;
    const std::string interpreter = interpreterOf([fd](void* buffer, size_t size, uint64_t offset) -> long {
        return static_cast<long>(::pread(fd, buffer, size, static_cast<off_t>(offset)));
    });
    // Relative "#!" names depend on the starting process's folder: such an
    // interpreter is reported as a program of its own.
    if (!interpreter.empty() && interpreter.front() == '/') {
        struct stat target {};
        if (::stat(interpreter.c_str(), &target) == 0) next.push_back({target.st_dev, target.st_ino});
    }

    lock.lock();
    const auto now = clock::now();
    if (known) {
        auto it = expected_.find(pid);
        if (it != expected_.end() && it->second.until >= now) {
            auto& files = it->second.files;
            auto match = std::find(files.begin(), files.end(), self);
            if (match != files.end()) {
                files.erase(match);
                if (files.empty()) {
                    expected_.erase(it);
                    expectedSize_ = expected_.size();
                }
                ++stats_.interpreters;
                expectLocked(pid, next);
                respondLocked(fd, true);
                return;
            }
        }
    }
    if (held_.size() >= settings_.maxHeld || allCallbacksStuckLocked(now)) {
        ++stats_.overflowAllowed;
        expectLocked(pid, next);
        respondLocked(fd, true);
        return;
    }
    const uint64_t id = nextId_++;
    heldStart start;
    start.fd = fd;
    start.pid = pid;
    start.path = utf16FromPathBytes(pathOfDescriptor(fd));
    start.interpreter = std::move(next);
    start.deadline = now + settings_.callbackLimit;
    armTimerLocked(start.deadline);
    held_.emplace(id, std::move(start));
    queue_.push_back(id);
}

execGate::clock::time_point execGate::nextDeadlineLocked() const {
    auto next = clock::time_point::max();
    for (const auto& [id, start] : held_) next = std::min(next, start.deadline);
    return next;
}

void execGate::expireLocked(clock::time_point now) {
    std::vector<std::pair<uint64_t, bool>> due;
    for (const auto& [id, start] : held_) {
        if (start.deadline > now) continue;
        if (start.state == heldState::pending) {
            // No decision came: refuse, and drop the code should it come late.
            ++stats_.decisionTimeouts;
            lateCodesExpected_.push_back(now);
            due.emplace_back(id, false);
        } else {
            ++stats_.callbackTimeouts;
            due.emplace_back(id, true);
        }
    }
    for (auto [id, allow] : due) answerLocked(id, allow);
    if (!due.empty()) std::erase_if(pendingOrder_, [this](uint64_t id) { return !held_.count(id); });
    std::erase_if(expected_, [now](const auto& entry) { return entry.second.until < now; });
    expectedSize_ = expected_.size();
    // A code later than one more decision limit is not waited for any more.
    while (!lateCodesExpected_.empty() && now - lateCodesExpected_.front() > settings_.decisionLimit)
        lateCodesExpected_.pop_front();
}

void execGate::rearm(int fd) {
    epoll_event entry{};
    entry.events = EPOLLIN | EPOLLONESHOT;
    entry.data.fd = fd;
    [[maybe_unused]] int result = ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &entry);
}

void execGate::armTimerLocked(clock::time_point deadline) {
    if (deadline >= armed_) return;
    armed_ = deadline;
    const auto since = deadline.time_since_epoch();
    itimerspec when{};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    when.it_value.tv_sec = static_cast<time_t>(seconds.count());
    when.it_value.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    // A zero time would disarm the timer.
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    [[maybe_unused]] int result = ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void execGate::readEvents(std::unique_lock<std::mutex>& lock, char* buffer, size_t size) {
    ++reading_;
    lock.unlock();
    const ssize_t n = ::read(fanotify_, buffer, size);
    // What this read left behind wakes the next idle worker.
    rearm(fanotify_);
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
            ::close(event->fd);
            continue;
        }
        handleEvent(event->fd, static_cast<uint32_t>(event->pid));
    }
    lock.lock();
    if (--reading_ == 0 && stopping_) readersDone_.notify_all();
}

void execGate::workerLoop(size_t slot) {
    alignas(fanotify_event_metadata) char buffer[16 * 1024];
    for (;;) {
        epoll_event ready[4];
        const int count = ::epoll_wait(epoll_, ready, 4, -1);
        if (count < 0 && errno != EINTR) {
            // Nothing but a broken epoll descriptor gets here; do not spin on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        for (int i = 0; i < std::max(count, 0); ++i) {
            const int fd = ready[i].data.fd;
            if (fd == timer_) {
                uint64_t expirations = 0;
                [[maybe_unused]] ssize_t n = ::read(timer_, &expirations, sizeof expirations);
                armed_ = clock::time_point::max();
                expireLocked(clock::now());
                armTimerLocked(nextDeadlineLocked());
                rearm(timer_);
            } else if (fd == queued_) {
                uint64_t one = 0;
                if (::read(queued_, &one, sizeof one) == sizeof one && signalled_ > 0) --signalled_;
                rearm(queued_);
            } else if (fd == fanotify_) {
                readEvents(lock, buffer, sizeof buffer);
                if (stopping_) return;
            }
        }
        // Queued starts this worker will not reach go to idle workers, as
        // many as there are free question slots.
        const size_t free = settings_.callbackThreads - std::min<size_t>(asking_, settings_.callbackThreads);
        const size_t others = std::min(queue_.size(), free);
        if (others > 1 + signalled_) {
            const uint64_t more = others - 1 - signalled_;
            signalled_ += more;
            [[maybe_unused]] ssize_t n = ::write(queued_, &more, sizeof more);
        }
        askQueued(lock, slot);
        if (stopping_) return;
    }
}

void execGate::askQueued(std::unique_lock<std::mutex>& lock, size_t slot) {
    while (!stopping_ && !queue_.empty() && asking_ < settings_.callbackThreads) askOne(lock, slot);
}

void execGate::askOne(std::unique_lock<std::mutex>& lock, size_t slot) {
    const uint64_t id = queue_.front();
    queue_.pop_front();
    auto it = held_.find(id);
    if (it == held_.end()) return;
    it->second.state = heldState::asking;
    const std::u16string path = it->second.path;
    const uint32_t pid = it->second.pid;
    busySince_[slot] = clock::now();
    ++asking_;
    ++stats_.reported;
    lock.unlock();

    int32_t pending = 0;
    const int result = question_ ? question_(path, pid, pending) : 1;

    lock.lock();
    busySince_[slot] = clock::time_point::max();
    --asking_;
    it = held_.find(id);
    if (it != held_.end()) {
        if (result == 1) {
            answerLocked(id, true);
        } else if (pending == 0) {
            answerLocked(id, false);
        } else if (!earlyCodes_.empty()) {
            const uint32_t code = earlyCodes_.front();
            earlyCodes_.pop_front();
            answerLocked(id, code == velDecisionAllowed || code == velDecisionAllowedClientStopped);
        } else {
            it->second.state = heldState::pending;
            it->second.deadline = clock::now() + settings_.decisionLimit;
            pendingOrder_.push_back(id);
            armTimerLocked(it->second.deadline);
        }
    }
    // Early codes belong to callbacks in flight; with none left they belong to nobody.
    if (asking_ == 0) {
        stats_.droppedDecisions += earlyCodes_.size();
        earlyCodes_.clear();
    }
}

void execGate::deliverDecision(uint32_t code) {
    std::lock_guard lock(mutex_);
    const auto now = clock::now();
    while (!lateCodesExpected_.empty() && now - lateCodesExpected_.front() > settings_.decisionLimit)
        lateCodesExpected_.pop_front();
    while (!pendingOrder_.empty() && !held_.count(pendingOrder_.front())) pendingOrder_.pop_front();
    if (!pendingOrder_.empty()) {
        const uint64_t id = pendingOrder_.front();
        pendingOrder_.pop_front();
        answerLocked(id, code == velDecisionAllowed || code == velDecisionAllowedClientStopped);
        return;
    }
    if (!lateCodesExpected_.empty()) {
        lateCodesExpected_.pop_front();
        ++stats_.droppedDecisions;
        return;
    }
    if (asking_ > 0) {
        earlyCodes_.push_back(code);
        return;
    }
    ++stats_.droppedDecisions;
}

}  // namespace vel::kservices
