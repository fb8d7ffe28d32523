#pragma once
// The activity records waiting for the portal, and the upload pass that
// reports them.
//
// The list has its own lock, held by an upload pass for the whole pass,
// network included. Adding never waits for a pass: new records go into a
// short incoming queue under a lock of their own, and each pass first moves
// them, in order, to the end of the list. So the pipe threads that create
// records need no helper thread to keep them from blocking.
//
// The list holds at most kCapacity records, queued and waiting together:
// while the portal cannot be reached, a flood of blocked requests must not
// grow the client without end. A record beyond that is refused (add is
// false); the records already waiting are older and as much the parent's.
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "client/portal/portalConfig.h"
#include "client/portal/urlActivity.h"
#include "client/portal/versionInfo.h"
#include "foundation/LinkList.h"

namespace vel {

class activityList {
public:
    using versionLookup = std::function<versionInfo(wstr_view executablePath)>;

    explicit activityList(versionLookup lookup = readVersionInfo) : lookup_(std::move(lookup)) {}

    static constexpr size_t kCapacity = 5000;

    // False when the list is full and the record was dropped.
    bool add(urlActivity record);

    // Records not yet reported, oldest first.
    std::vector<urlActivity> pending() const;
    size_t size() const;

    // One upload pass: each record is reported (an application record with
    // its executable's version texts, any other as a website) and removed
    // once its report was sent; a record whose report failed stays, in its
    // place. When the portal cannot be reached at all the pass ends there:
    // the remaining records would only wait out the same retries.
    // Returns how many records were sent.
    size_t uploadActivities(const portalConfig& config = portalConfig::fromEnvironment());

private:
    void takeIncoming();

    versionLookup lookup_;
    mutable std::mutex lock_;  // the activity list lock
    LinkList<urlActivity> list_;
    mutable std::mutex incomingLock_;
    std::vector<urlActivity> incoming_;
    size_t listed_ = 0;  // list_'s count, guarded by incomingLock_ (an upload pass holds lock_)
};

}  // namespace vel
