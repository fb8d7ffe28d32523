#include "kservices/interpreterExpectations.h"

#include <algorithm>
#include <chrono>

namespace vel::kservices {
namespace {

// How long an allowed start's interpreter open is awaited from the same process.
constexpr auto interpreterWindow = std::chrono::seconds(5);
// Entries normally go when their process execs or exits; past this many,
// expired ones are swept on the way in.
constexpr size_t sweepAbove = 4096;

}  // namespace

void interpreterExpectations::expect(uint32_t pid, const std::vector<fileId>& files) {
    if (files.empty()) return;
    const auto now = clock_.now();
    if (expected_.size() >= sweepAbove)
        std::erase_if(expected_, [now](const auto& item) { return item.second.until < now; });
    expectation& entry = expected_[pid];
    entry.files.insert(entry.files.end(), files.begin(), files.end());
    entry.until = now + interpreterWindow;
    count_ = expected_.size();
}

bool interpreterExpectations::take(uint32_t pid, const fileId& file) {
    auto it = expected_.find(pid);
    if (it == expected_.end() || it->second.until < clock_.now()) return false;
    auto& files = it->second.files;
    auto match = std::find(files.begin(), files.end(), file);
    if (match == files.end()) return false;
    files.erase(match);
    if (files.empty()) {
        expected_.erase(it);
        count_ = expected_.size();
    }
    return true;
}

void interpreterExpectations::forget(uint32_t pid) {
    expected_.erase(pid);
    count_ = expected_.size();
}

void interpreterExpectations::expire() {
    const auto now = clock_.now();
    std::erase_if(expected_, [now](const auto& entry) { return entry.second.until < now; });
    count_ = expected_.size();
}

void interpreterExpectations::clear() {
    expected_.clear();
    count_ = 0;
}

}  // namespace vel::kservices
