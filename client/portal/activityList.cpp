/*
 * Collects activity records and reports them to the portal. add only touches the incoming queue
 * and checks capacity through listed_, so it never waits on lock_. An upload pass holds lock_,
 * moves the queue onto the list, reports node by node and lowers listed_ under incomingLock_ as
 * reported nodes go.
 */
#include "client/portal/activityList.h"

#include "client/portal/webConnection.h"
#include "client/rules/protectedEntry.h"

namespace vel {

bool activityList::add(urlActivity record) {
    std::lock_guard<std::mutex> guard(incomingLock_);
    // listed_ is read instead of list_.count() because a pass may hold lock_ for a long time; with
    // 4990 listed and 10 queued, the next add is refused.
    if (listed_ + incoming_.size() >= kCapacity) return false;
    incoming_.push_back(std::move(record));
    return true;
}

void activityList::takeIncoming() {
    std::vector<urlActivity> arrived;
    {
        std::lock_guard<std::mutex> guard(incomingLock_);
        arrived.swap(incoming_);
        // listed_ grows in the same critical section that empties the queue, so add counts every
        // record exactly once.
        listed_ += arrived.size();
    }
    // list_ is changed here without taking lock_: takeIncoming is only called from
    // uploadActivities, which already holds it.
    for (auto& record : arrived) list_.append(std::move(record));
}

std::vector<urlActivity> activityList::pending() const {
    std::vector<urlActivity> out;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The list comes first and the queue after it, so the result stays oldest first.
        for (auto* node = list_.first(); node; node = node->next) out.push_back(node->value);
    }
    std::lock_guard<std::mutex> guard(incomingLock_);
    out.insert(out.end(), incoming_.begin(), incoming_.end());
    return out;
}

size_t activityList::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Same lock order as an upload pass (lock_, then incomingLock_).
    std::lock_guard<std::mutex> incoming(incomingLock_);
    return list_.count() + incoming_.size();
}

size_t activityList::uploadActivities(const portalConfig& config) {
    std::lock_guard<std::mutex> guard(lock_);
    takeIncoming();
    if (list_.empty()) return 0;

    webConnection connection(config);
    size_t sent = 0;
    for (auto* node = list_.first(); node;) {
        // next is taken before the node can be removed and freed.
        auto* next = node->next;
        const urlActivity& record = node->value;
        bool reported;
        if (record.requestFlags & applicationEntry) {
            const versionInfo info = lookup_(record.path);
            reported =
                connection.reportApplication(info.description, info.publisher, record.pcId, record.name, record.mode);
        } else {
            reported = connection.reportSite(record.mode, record.name, record.pcId);
        }
        if (reported) {
            list_.remove(node);
            ++sent;
            std::lock_guard<std::mutex> counted(incomingLock_);
            --listed_;
        } else if (connection.portalUnreachable()) {
            break;
        }
        node = next;
    }
    return sent;
}

}  // namespace vel
