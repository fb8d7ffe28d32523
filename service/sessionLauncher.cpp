#include "service/sessionLauncher.h"

#include <linux/capability.h>
#include <unistd.h>

#include "foundation/pipeMessages.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "platform/GraphicalSession.h"
#include "platform/NamedMutex.h"
#include "platform/ServiceAccount.h"
#include "service/serviceNames.h"

namespace vel {
namespace {

bool executableExists(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

sessionLauncher::sessionLauncher(sessionLauncherOptions options) : options_(std::move(options)) {
    const std::string named = platform::environmentValue("VEL_SERVICE_ACCOUNT");
    const auto self = platform::findAccount(::geteuid());
    sandbox_ = ::geteuid() != 0 || (!named.empty() && self && self->name == named);
}

sessionLauncher::~sessionLauncher() { stop(); }

void sessionLauncher::stop() {
    {
        std::lock_guard guard(stopLock_);
        stopping_ = true;
    }
    stopChanged_.notify_all();
    if (follower_.joinable()) follower_.join();
    // The window of a session belongs to the service that started it: a
    // foreground run (tests, the demo) must not leave it behind, and systemd
    // ends it with the service's group anyway.
    std::lock_guard guard(launchLock_);
    if (interfaceHost_ && !interfaceHost_->ended()) interfaceHost_->kill();
}

bool sessionLauncher::clientRunning() { return platform::NamedMutex::exists(msg::kClientMutexName); }

bool sessionLauncher::takeOwnLaunch(pid_t pid) {
    std::lock_guard guard(ownLock_);
    return ownLaunches_.erase(pid) > 0;
}

std::vector<std::string> sessionLauncher::baseEnvironment(const platform::Account* account) const {
    std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"};
    if (account) {
        env.push_back("HOME=" + account->home);
        env.push_back("USER=" + account->name);
        env.push_back("LOGNAME=" + account->name);
    } else {
        for (const char* name : {"HOME", "USER", "LOGNAME", "XDG_CONFIG_HOME"}) {
            const std::string value = platform::environmentValue(name);
            if (!value.empty()) env.push_back(std::string(name) + "=" + value);
        }
    }
    for (auto& entry : platform::environmentWithPrefix("VEL_")) env.push_back(entry);
    return env;
}

std::optional<platform::LaunchedProcess> sessionLauncher::launch(const std::string& program,
                                                                 const std::optional<platform::Account>& account,
                                                                 std::vector<std::string> environment,
                                                                 std::vector<int> capabilities) {
    platform::LaunchRequest request;
    request.program = program;
    request.workingDir = options_.programDir;
    request.account = account;
    request.environment = std::move(environment);
    if (account && account->uid != ::geteuid()) request.capabilities = std::move(capabilities);
    pid_t launched = -1;
    request.beforeExec = [this, &launched](pid_t pid) {
        launched = pid;
        std::lock_guard guard(ownLock_);
        ownLaunches_.insert(pid);
    };
    auto started = platform::launchProcess(request);
    // The exec is done (or failed) by now, and with it the gate's report of
    // it: a mark left behind would let a later process with the same id pass.
    {
        std::lock_guard guard(ownLock_);
        ownLaunches_.erase(launched);
    }
    if (!started) return std::nullopt;
    return started.release();
}

bool sessionLauncher::launchClient() {
    std::lock_guard guard(launchLock_);
    {
        std::lock_guard stopGuard(stopLock_);
        if (stopping_) return false;
    }
    if (clientRunning()) return true;
    std::optional<platform::Account> account;
    if (!sandbox_) {
        account = platform::serviceAccount();
        if (!account) return false;  // not installed
    }
    // The client watches every account's programs and browsers: it reads
    // their program files' names and maps (ptrace-read) and ends refused ones
    // (kill), which its own account may not do to other accounts' processes.
    client_ = launch(options_.programDir + kClientProgram, account, baseEnvironment(account ? &*account : nullptr),
                     {CAP_KILL, CAP_SYS_PTRACE});
    if (!client_) return false;
    const auto deadline = std::chrono::steady_clock::now() + options_.clientStartLimit;
    for (;;) {
        if (clientRunning()) break;
        if (client_->ended()) return false;
        if (std::chrono::steady_clock::now() > deadline) {
            client_->kill();
            return false;
        }
        std::unique_lock stopGuard(stopLock_);
        if (stopChanged_.wait_for(stopGuard, options_.pollInterval, [this] { return stopping_; })) return false;
    }
    // In a sandbox there is no login manager to ask: the interface host
    // joins the invoking user's own display.
    if (sandbox_) startInterfaceHostLocked();
    return true;
}

void sessionLauncher::endClient() {
    std::lock_guard guard(launchLock_);
    if (client_ && !client_->ended()) client_->kill();
}

bool sessionLauncher::startInterfaceHostLocked() {
    const std::string program = options_.programDir + kInterfaceHostProgram;
    if (!executableExists(program)) return false;
    if (interfaceHost_ && !interfaceHost_->ended()) return true;
    std::vector<std::string> env = baseEnvironment(nullptr);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
        const std::string value = platform::environmentValue(name);
        if (!value.empty()) env.push_back(std::string(name) + "=" + value);
    }
    interfaceHost_ = launch(program, std::nullopt, std::move(env));
    return interfaceHost_.has_value();
}

void sessionLauncher::startFollowingSessions() {
    if (sandbox_ || !platform::loginManagerAvailable() || follower_.joinable()) return;
    follower_ = std::thread([this] { followSessions(); });
}

void sessionLauncher::followSessions() {
    platform::SessionMonitor monitor;
    for (;;) {
        {
            std::lock_guard stopGuard(stopLock_);
            if (stopping_) return;
        }
        const auto session = platform::activeGraphicalSession("seat0");
        const std::string program = options_.programDir + kInterfaceHostProgram;
        {
            std::lock_guard guard(launchLock_);
            const bool alive = interfaceHost_ && !interfaceHost_->ended();
            if (!session) {
                interfaceHostSession_.clear();
            } else if (executableExists(program) && (!alive || session->id != interfaceHostSession_)) {
                // The host of a session that is no longer active has nobody to show to.
                if (alive) interfaceHost_->kill();
                auto account = platform::findAccount(session->uid);
                if (account) {
                    std::vector<std::string> env = baseEnvironment(&*account);
                    for (auto& entry : session->environment()) env.push_back(entry);
                    interfaceHost_ = launch(program, account, std::move(env));
                    interfaceHostSession_ = interfaceHost_ ? session->id : std::string();
                }
            }
        }
        // The monitor wakes on a change; the timeout also notices a host that ended.
        if (!monitor.waitForChange(std::chrono::seconds(2))) {
            std::unique_lock stopGuard(stopLock_);
            stopChanged_.wait_for(stopGuard, std::chrono::milliseconds(monitor.valid() ? 0 : 2000),
                                  [this] { return stopping_; });
        }
    }
}

}  // namespace vel
