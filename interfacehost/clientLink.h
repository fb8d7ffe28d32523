#pragma once
// The interface host's end of "velClientUI": one connection to the client,
// made again whenever the client comes back. The host talks only to a
// client that runs as root or the service account: a server of anybody
// else's could show a page of its own and read what a parent types.
#include <string>

#include "foundation/pipeConnection.h"
#include "foundation/uiMessage.h"

namespace vel {

class clientLink {
public:
    // One attempt, without waiting for a busy server; says hello when connected.
    bool connect(const wstr& pipeName = ui::kPipeClientUI);
    void close();
    bool connected() const { return pipe_.file().isOpen(); }
    // The socket, for the main loop to watch.
    int handle() const { return pipe_.file().handle(); }

    // Reads the next message; a message cut short fails after the read time limit.
    ui::readResult read(ui::uiMessage& message);
    bool send(const ui::uiMessage& message);
    const std::string& lastError() const { return lastError_; }

private:
    mutable pipeConnection pipe_;
    std::string lastError_;
};

}  // namespace vel
