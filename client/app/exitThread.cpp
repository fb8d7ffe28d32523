#include "client/app/exitThread.h"

#include "client/app/clientNames.h"
#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/standardRequest.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "platform/Registry.h"

namespace vel {

exitThread::exitThread(platform::NamedEvent& event, std::function<void()> close)
    : event_(event), close_(std::move(close)) {}

exitThread::~exitThread() { stop(); }

void exitThread::start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void exitThread::stop() {
    stopping_ = true;
    event_.set();
    if (thread_.joinable()) thread_.join();
}

bool exitThread::tellServiceClientStops() {
    // No socket at all means no service: its connection retries are for a
    // busy service and would only hold up the exit.
    if (!platform::fileMode(platform::pipePath(toUtf8(msg::kPipeService))).ok()) return false;
    pipeConnection connection;
    if (connection.connect(msg::kPipeService) != 0) return false;
    platform::registrySetValue(platform::RegistryRoot::clientShared, kClientRegistryKey, kShutdownValue,
                               kShutdownMarker);
    writeMessageId(connection.file(), msg::kStop);
    connection.close();
    return true;
}

void exitThread::run() {
    // The long wait only guards against a signal that could not be given:
    // stop() then still ends the thread within it.
    while (!event_.wait(std::chrono::seconds(1)) && !stopping_) {
    }
    tellServiceClientStops();
    if (close_) close_();
}

}  // namespace vel
