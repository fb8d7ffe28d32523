/*
 * Reads one top-level element of a poll response per call into a reused portalItem; readNext is
 * false only at end of input. The element name decides which fields are cleared and read. Fields
 * of other kinds keep values from earlier items, and only kind tells which fields count. Access
 * times, sites and applications are read by their own readers.
 */
#include "client/portal/portalItemReader.h"

#include <string_view>

namespace vel {
namespace {

// Collects the named attributes of an item into the given strings; the last
// occurrence of an attribute counts. False when the input ended inside it.
template <size_t N>
bool readAttributes(xmlStream& stream, const char* const (&names)[N], std::string* const (&values)[N]) {
    // readItemTokens walks the tokens of the current item and calls back for each; only attribute
    // tokens are used.
    return readItemTokens(stream, [&](int code) {
        if (code != xmlAttribute) return;
        for (size_t i = 0; i < N; ++i) {
            if (equalsIgnoreAsciiCase(stream.tagName(), names[i])) {
                // An attribute written without a value clears the string, so an update with a bare
                // file attribute gets an empty updateFile.
                if (stream.attributeHasValue())
                    values[i]->assign(stream.data());
                else
                    values[i]->clear();
            }
        }
    });
}

itemKind commandKind(std::string_view id) {
    if (id == kClearAccessTimesCommand) return itemKind::clearAccessTimes;
    if (id == kClearCategoriesCommand) return itemKind::clearCategories;
    if (id == kClearUserProtectedAppsCommand) return itemKind::clearUserProtectedApps;
    if (id == kClearUserProtectedSitesCommand) return itemKind::clearUserProtectedSites;
    if (id == kInstallCommand) return itemKind::install;
    return itemKind::none;
}

}  // namespace

bool portalItemReader::readNext(xmlStream& stream, portalItem& item) const {
    // kind is reset first, so any return below without a recognised item leaves kind as none.
    item.kind = itemKind::none;
    item.updateType.clear();
    item.updateFile.clear();

    const int code = stream.nextToken();
    if (code == xmlEndOfInput) return false;
    // Text, end tags and other tokens between items come back as a none item with true, so the
    // caller keeps reading.
    if (code != xmlStartTag) return true;

    const std::string_view element = stream.lastElement();
    item.elementName.assign(element);
    bool complete = true;
    itemKind kind = itemKind::none;

    if (element == kUpdateElement) {
        complete = readAttributes(stream, {kTypeAttribute, kFileAttribute}, {&item.updateType, &item.updateFile});
        kind = itemKind::update;
    } else if (element == kUninstallElement) {
        item.uninstallCode.clear();
        complete = readAttributes(stream, {kAuthorisationAttribute}, {&item.uninstallCode});
        kind = itemKind::uninstall;
    } else if (element == kAccessTimeElement) {
        item.record = accessTime{};
        complete = accessTimeReader_.readAccessTime(stream, item.record);
        kind = itemKind::accessTime;
    } else if (element == kSettingElement) {
        // Locals start empty for each setting, so a missing id or value attribute yields an empty
        // text rather than one from an earlier setting.
        std::string id, value;
        item.settingType.clear();
        complete =
            readAttributes(stream, {kIdAttribute, kValueAttribute, kTypeAttribute}, {&id, &value, &item.settingType});
        item.settingId = widen(id);
        item.settingValue = widen(value);
        kind = itemKind::setting;
    } else if (element == kSiteElement || element == kApplicationElement) {
        const bool site = element == kSiteElement;
        item.entry = protectedEntry{};
        complete = site ? protectionReader_.readSite(stream, item.entry)
                        : protectionReader_.readApplication(stream, item.entry);
        kind = site ? itemKind::site : itemKind::app;
    } else if (element == kCommandElement) {
        std::string id;
        complete = readAttributes(stream, {kIdAttribute}, {&id});
        // An unknown command id gives none, and applyItem ignores it.
        kind = commandKind(id);
    }

    // readSite/readApplication also refuse an over-long name; either way the
    // item is not applied.
    item.kind = complete ? kind : itemKind::none;
    return true;
}

}  // namespace vel
