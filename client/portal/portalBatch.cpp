/*
 * Drives one portal poll. run clears the per-batch flags, reads items from the web connection
 * under the context's pcId and applies each one. finishBatch then saves the stores the flags mark,
 * notifies the service over its pipe, passes the intervals on and acknowledges. A rule file update
 * is first downloaded under incoming/ in the data folder and checked by a trial load. Only then is
 * it renamed over the live file and reloaded into the context. Changes to the protection, user and
 * access-time stores take the context lock; the settings calls here take none.
 */
#include "client/portal/portalBatch.h"

#include <iostream>
#include <memory>

#include "client/rules/accessTimesDB.h"
#include "client/rules/protectionDB.h"
#include "client/rules/settingBucket.h"
#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/readNumber.h"
#include "foundation/slEncryptedFileObject.h"
#include "foundation/standardRequest.h"
#include "platform/Environment.h"
#include "platform/File.h"

namespace vel {
namespace {

// Downloads wait here, beside the rule files (same file system, so the
// move into place is a rename), until they have been read successfully.
constexpr char kIncomingFolder[] = "incoming/";
// A downloaded store becomes a rule file: private to the client's account.
constexpr unsigned kRuleFileMode = 0600;

// Null for any other type, patch included, so applyUpdate refuses it unless it handled it first.
const char* updateFileName(const std::string& type) {
    if (type == kSettingsUpdate) return kSettingsFileName;
    if (type == kProtectionUpdate) return kPortalProtectionFile;
    if (type == kAccessUpdate) return kAccessTimesFileName;
    return nullptr;
}

// Whether the staged file reads whole as the store it is meant for.
bool loadsAs(const std::string& type, const std::string& folder) {
    // Each check loads into a fresh, throwaway store from the incoming folder, so the loaded
    // stores are untouched by it.
    if (type == kSettingsUpdate) return settingBucket().load(folder);
    if (type == kProtectionUpdate) return protectionDB().load(folder, kPortalProtectionFile);
    if (type == kAccessUpdate) return accessTimesDB().load(folder);
    return false;
}

}  // namespace

// The data folder is read once here; an empty one makes applyUpdate refuse every file update.
portalBatch::portalBatch(clientContext& context, portalIntervals& intervals, portalConfig config)
    : context_(context), intervals_(intervals), connection_(std::move(config)), dataFolder_(dataFolder()) {}

// Reset before each batch, so flags from a previous run cannot trigger saves or an event.
void portalBatch::clearFlags() {
    flags_ = batchFlags{};
    outcome_ = 0;
    settingsReloaded_ = false;
}

bool portalBatch::readNextItem() { return connection_.readNextItem(context_.settings().pcId()); }

// finishBatch runs even when reading stopped early, so items handled before a cut-off are still
// saved; closeHandles comes after it.
void portalBatch::run() {
    clearFlags();
    while (readNextItem()) applyItem();
    finishBatch();
    connection_.closeHandles();
}

bool portalBatch::applyUpdate(const portalItem& item) {
    if (item.updateType == kPatchUpdate) {
        // A patch item only prints its address and counts as not applied, so it sets no flag.
        std::cout << item.updateFile << std::endl;
        return false;
    }
    const char* fileName = updateFileName(item.updateType);
    if (!fileName || dataFolder_.empty()) return false;

    const std::string incoming = dataFolder_ + kIncomingFolder;
    const std::string staged = incoming + fileName;
    const std::string target = dataFolder_ + fileName;
    if (!platform::makeDirectories(incoming, 0700)) return false;  // the rules' own account only
    if (connection_.download(item.updateFile, staged, kRuleFileMode) != kDownloadOk) return false;
    // A staged file that fails the trial load or the rename is deleted, so the next download
    // starts clean; the target is left as it was.
    if (!loadsAs(item.updateType, incoming) || !platform::renameFile(staged, target)) {
        platform::removeFile(staged);
        return false;
    }
    std::cout << kFileDownloadedTrace << target << std::endl;

    // settingsReloaded_ makes finishBatch hand on the intervals even when no setting item arrived
    // in this batch.
    if (item.updateType == kSettingsUpdate) {
        context_.settings().load(dataFolder_);
        settingsReloaded_ = true;
    } else if (item.updateType == kProtectionUpdate) {
        std::lock_guard<std::mutex> guard(context_.lock());
        context_.protectionDatabase().load(dataFolder_, kPortalProtectionFile);
    } else {
        std::lock_guard<std::mutex> guard(context_.lock());
        context_.accessTimes().load(dataFolder_);
    }
    return true;
}

// Items that return early (none, a failed update, a wrong uninstall code) set no flag; every kind
// that breaks out of the switch is marked handled.
void portalBatch::applyItem(const portalItem& item) {
    switch (item.kind) {
    case itemKind::none:
        return;
    case itemKind::update:
        if (applyUpdate(item)) {
            flags_.updateApplied = true;
            flags_.itemHandled = true;
        }
        return;
    case itemKind::uninstall:
        // Only an exact match of the authorisation text permits; outcome_ then reaches the window
        // as the argument of the status event.
        if (item.uninstallCode == kUninstallCode) {
            outcome_ = kUninstallPermitted;
            flags_.itemHandled = true;
        }
        return;
    case itemKind::accessTime: {
        std::lock_guard<std::mutex> guard(context_.lock());
        context_.accessTimes().addAccessTime(item.record);
        flags_.accessTimesChanged = true;
        break;
    }
    case itemKind::setting:
        // An "int" setting is stored as the number readNumber reads from the text; any other type
        // keeps the text.
        if (item.settingType == kIntSettingType)
            context_.settings().setNumber(item.settingId, readNumber(item.settingValue));
        else
            context_.settings().setString(item.settingId, item.settingValue);
        flags_.settingsChanged = true;
        break;
    case itemKind::site:
    case itemKind::app: {
        // The entry is built before the lock is taken; release hands it to the database only after
        // replace has returned, so if replace throws, the unique_ptr still frees it.
        auto entry = std::make_unique<protectedEntry>(item.entry);
        const wstr key = entry->name();
        std::lock_guard<std::mutex> guard(context_.lock());
        context_.userDatabase().replace(key, entry.get());  // an older rule under the key goes
        entry.release();
        flags_.userProtectionChanged = true;
        break;
    }
    case itemKind::clearAccessTimes: {
        std::lock_guard<std::mutex> guard(context_.lock());
        context_.accessTimes().clear();
        flags_.accessTimesChanged = true;
        break;
    }
    case itemKind::clearCategories:
        context_.settings().clearCategories();
        flags_.settingsChanged = true;
        break;
    case itemKind::clearUserProtectedApps:
    case itemKind::clearUserProtectedSites: {
        // The clear command picks the mask: clearUserProtectedApps removes entries with
        // applicationEntry, clearUserProtectedSites those with siteEntry.
        const int32_t mask = item.kind == itemKind::clearUserProtectedApps ? applicationEntry : siteEntry;
        std::lock_guard<std::mutex> guard(context_.lock());
        context_.userDatabase().removeByMask(mask);
        flags_.userProtectionChanged = true;
        break;
    }
    case itemKind::install:
        // install only adds the mode bit and marks the item handled; it sets no save flag.
        context_.settings().addModeBits(kModeUpdateWaiting);
        break;
    }
    flags_.itemHandled = true;
}

bool portalBatch::sendRulesChanged() {
    pipeConnection pipe;
    const portalConfig& config = connection_.config();
    // The cancel callback lets shutdown end the wait for the pipe; any non-zero result counts as
    // not connected.
    if (pipe.connect(msg::kPipeService, [&config] { return config.isCancelled(); }) != 0) return false;
    const bool sent = writeMessageId(pipe.file(), msg::kRulesChanged);
    pipe.close();
    // Only messages actually written are counted.
    if (sent) ++rulesChangedSent_;
    return sent;
}

void portalBatch::finishBatch() {
    if (flags_.accessTimesChanged) {
        std::lock_guard<std::mutex> guard(context_.lock());
        context_.accessTimes().save();
    }
    if (flags_.userProtectionChanged) {
        std::lock_guard<std::mutex> guard(context_.lock());
        context_.userDatabase().save();
    }
    // The service hears only of file updates and user rule changes; access-time and setting
    // changes send no pipe message here.
    if (flags_.updateApplied || flags_.userProtectionChanged) sendRulesChanged();
    if (flags_.settingsChanged) context_.settings().save();
    if (flags_.settingsChanged || settingsReloaded_) intervals_.takeFromSettings(context_.settings());
    // A batch that handled nothing raises no event and is not acknowledged, even when the response
    // was complete.
    if (flags_.itemHandled) {
        context_.setLastBatchChanges(
            {flags_.settingsChanged, flags_.accessTimesChanged, flags_.userProtectionChanged, flags_.updateApplied});
        if (clientEventSink* sink = context_.eventSink()) sink->onClientEvent(event::kStatusChanged, outcome_);
        if (connection_.responseComplete()) connection_.acknowledgeItems(context_.settings().pcId());
    }
}

}  // namespace vel
