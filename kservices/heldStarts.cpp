#include "kservices/heldStarts.h"

#include <algorithm>

#include "kservices/velkservices.h"

namespace vel::kservices {
namespace {

bool allows(uint32_t code) { return code == velDecisionAllowed || code == velDecisionAllowedClientStopped; }

}  // namespace

void heldStarts::configure(const heldLimits& limits, size_t workers) {
    limits_ = limits;
    if (limits_.questionSlots == 0) limits_.questionSlots = 1;
    busySince_.assign(workers, time_point::max());
    asking_ = 0;
}

bool heldStarts::everySlotStuck(time_point now) const {
    size_t stuck = 0;
    for (const auto since : busySince_)
        if (since != time_point::max() && now - since >= limits_.callbackLimit) ++stuck;
    return stuck >= limits_.questionSlots;
}

std::optional<heldStarts::time_point> heldStarts::hold(heldStart& start) {
    const auto now = clock_.now();
    if (full() || everySlotStuck(now)) {
        ++stats_.turnedAway;
        return std::nullopt;
    }
    const uint64_t id = nextId_++;
    entry& added = held_[id];
    added.start = std::move(start);
    added.deadline = now + limits_.callbackLimit;
    queue_.push_back(id);
    return added.deadline;
}

std::optional<heldStarts::question> heldStarts::nextQuestion(size_t worker) {
    while (canAsk()) {
        const uint64_t id = queue_.front();
        queue_.pop_front();
        auto it = held_.find(id);
        if (it == held_.end()) continue;  // answered at its deadline while queued
        it->second.state = stage::asking;
        if (worker < busySince_.size()) busySince_[worker] = clock_.now();
        ++asking_;
        ++stats_.reported;
        return question{id, it->second.start.path, it->second.start.pid};
    }
    return std::nullopt;
}

std::optional<heldStarts::time_point> heldStarts::answerQuestion(size_t worker, uint64_t id, int result,
                                                                 int32_t pending) {
    if (worker < busySince_.size()) busySince_[worker] = time_point::max();
    if (asking_ > 0) --asking_;
    std::optional<time_point> waitsUntil;
    auto it = held_.find(id);
    if (it != held_.end()) {
        if (result == 1) {
            answer(id, true);
        } else if (pending == 0) {
            answer(id, false);
        } else if (!earlyCodes_.empty()) {
            const uint32_t code = earlyCodes_.front();
            earlyCodes_.pop_front();
            answer(id, allows(code));
        } else {
            it->second.state = stage::pending;
            it->second.deadline = clock_.now() + limits_.decisionLimit;
            pendingOrder_.push_back(id);
            waitsUntil = it->second.deadline;
        }
    }
    // Early codes belong to questions in flight; with none left they belong to nobody.
    if (asking_ == 0) {
        stats_.droppedDecisions += earlyCodes_.size();
        earlyCodes_.clear();
    }
    return waitsUntil;
}

void heldStarts::forgetLateCodes(time_point now) {
    // A code later than one more decision limit is not waited for any more.
    while (!lateCodesExpected_.empty() && now - lateCodesExpected_.front() > limits_.decisionLimit)
        lateCodesExpected_.pop_front();
}

void heldStarts::deliverDecision(uint32_t code) {
    forgetLateCodes(clock_.now());
    // Codes come in the order the starts were left pending, so the code of a
    // start refused at its decision limit comes before those of starts left
    // pending after it. Taken by the oldest pending start instead, it would
    // answer a start the parent never saw (and shift every code after it).
    if (!lateCodesExpected_.empty()) {
        lateCodesExpected_.pop_front();
        ++stats_.droppedDecisions;
        return;
    }
    while (!pendingOrder_.empty() && !held_.count(pendingOrder_.front())) pendingOrder_.pop_front();
    if (!pendingOrder_.empty()) {
        const uint64_t id = pendingOrder_.front();
        pendingOrder_.pop_front();
        answer(id, allows(code));
        return;
    }
    if (asking_ > 0) {
        earlyCodes_.push_back(code);
        return;
    }
    ++stats_.droppedDecisions;
}

void heldStarts::expire() {
    const auto now = clock_.now();
    std::vector<std::pair<uint64_t, bool>> due;
    for (const auto& [id, held] : held_) {
        if (held.deadline > now) continue;
        if (held.state == stage::pending) {
            // No decision came: refuse, and drop the code should it come late.
            ++stats_.decisionTimeouts;
            lateCodesExpected_.push_back(now);
            due.emplace_back(id, false);
        } else {
            ++stats_.callbackTimeouts;
            due.emplace_back(id, true);
        }
    }
    for (auto [id, allow] : due) answer(id, allow);
    if (!due.empty()) std::erase_if(pendingOrder_, [this](uint64_t id) { return !held_.count(id); });
    forgetLateCodes(now);
}

heldStarts::time_point heldStarts::nextDeadline() const {
    auto next = time_point::max();
    for (const auto& [id, held] : held_) next = std::min(next, held.deadline);
    return next;
}

void heldStarts::releaseAll() {
    std::vector<uint64_t> ids;
    ids.reserve(held_.size());
    for (const auto& [id, held] : held_) ids.push_back(id);
    for (uint64_t id : ids) answer(id, true);
    queue_.clear();
    pendingOrder_.clear();
    earlyCodes_.clear();
    lateCodesExpected_.clear();
}

void heldStarts::answer(uint64_t id, bool allow) {
    auto it = held_.find(id);
    if (it == held_.end()) return;
    heldStart start = std::move(it->second.start);
    held_.erase(it);
    answer_(start, allow);
}

}  // namespace vel::kservices
