#pragma once
// Interpreter opens the gate lets pass without a question: once a start is
// allowed, the kernel opens that program's interpreter for execution inside
// the same start, from the same process. Pure logic over an injectable clock;
// its owner serialises every call.
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kservices/gateClock.h"
#include "kservices/heldStarts.h"

namespace vel::kservices {

class interpreterExpectations {
public:
    explicit interpreterExpectations(const gateClock& clock) : clock_(clock) {}

    // `pid` will open `files` for execution within the next few seconds.
    void expect(uint32_t pid, const std::vector<fileId>& files);
    // True, and the expectation is used up, when `pid` was expected to open `file`.
    bool take(uint32_t pid, const fileId& file);
    // The process completed an exec or exited: its interpreter opens are over.
    void forget(uint32_t pid);
    // Drops expectations whose window has passed.
    void expire();
    void clear();
    // Readable without the owner's lock, so the exec and exit reports of
    // every process on the machine need not take it when nothing is expected.
    bool empty() const { return count_.load() == 0; }

private:
    struct expectation {
        std::vector<fileId> files;
        gateClock::time_point until;
    };

    const gateClock& clock_;
    std::unordered_map<uint32_t, expectation> expected_;
    std::atomic<size_t> count_{0};
};

}  // namespace vel::kservices
