#pragma once
// One poll of the portal: read the response item by item, apply each item to
// the rule stores, then save what changed, tell the service, hand on the new
// intervals, notify the window and acknowledge.
//
// Changes that the request threads may read at the same time take the client
// lock, one item at a time, so a decision never sees half an item.
//
// Outcomes decided here:
// - A downloaded rule file replaces the one in the data folder only when it
//   loads: a file that arrives whole but cannot be read (damaged, or not a
//   rule file) leaves the old file and the loaded store as they were.
// - The batch is acknowledged only when the response was read to its end:
//   after a cut-off response the portal must send the lost items again.
//   Whatever was handled before the cut is saved all the same.
// - A settings file download also hands on the intervals it carries.
#include <cstdint>
#include <string>

#include "client/portal/portalConfig.h"
#include "client/portal/portalIntervals.h"
#include "client/portal/webConnection.h"
#include "client/rules/clientContext.h"

namespace vel {

// The trace line of a completed download, followed by the path.
inline constexpr char kFileDownloadedTrace[] = "file downloaded : ";
// Outcome of a batch with a valid uninstall item; the window reacts to it.
inline constexpr uint32_t kUninstallPermitted = 512;

struct batchFlags {
    bool accessTimesChanged = false;
    bool userProtectionChanged = false;
    bool settingsChanged = false;
    bool updateApplied = false;
    bool itemHandled = false;
};

class portalBatch {
public:
    portalBatch(clientContext& context, portalIntervals& intervals,
                portalConfig config = portalConfig::fromEnvironment());

    // The whole poll: clear the flags, read and apply every item, finish.
    void run();

    void clearFlags();
    // Reads the next item with the context's pcId; false at the end.
    bool readNextItem();
    // Applies the item just read.
    void applyItem() { applyItem(connection_.item()); }
    void applyItem(const portalItem& item);
    void finishBatch();

    const batchFlags& flags() const { return flags_; }
    uint32_t outcome() const { return outcome_; }
    webConnection& connection() { return connection_; }
    // Rules-changed messages that reached the service in this batch.
    int rulesChangedSent() const { return rulesChangedSent_; }

private:
    bool applyUpdate(const portalItem& item);
    bool sendRulesChanged();

    clientContext& context_;
    portalIntervals& intervals_;
    webConnection connection_;
    std::string dataFolder_;
    batchFlags flags_;
    uint32_t outcome_ = 0;
    bool settingsReloaded_ = false;
    int rulesChangedSent_ = 0;
};

}  // namespace vel
