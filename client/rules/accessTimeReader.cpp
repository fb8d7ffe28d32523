/*
 * Fills an accessTime through readItemTokens: text sets the name, and any other token whose tag
 * name matches a numeric attribute, ignoring case, sets that field through a member pointer.
 */
#include "client/rules/accessTimeReader.h"

#include "foundation/readNumber.h"

namespace vel {

bool accessTimeReader::readAccessTime(xmlStream& stream, accessTime& record) const {
    const struct {
        std::string_view name;
        int32_t accessTime::*field;
    } numbers[] = {
        {kIdAttribute, &accessTime::id},
        {kStartHourAttribute, &accessTime::startHour},
        {kStartMinuteAttribute, &accessTime::startMinute},
        {kEndHourAttribute, &accessTime::endHour},
        {kEndMinuteAttribute, &accessTime::endMinute},
        {kActiveDaysAttribute, &accessTime::activeDays},
        {kProtectionTokenAttribute, &accessTime::protectionToken},
    };
    return readItemTokens(stream, [&](int code) {
        if (code == xmlText) {
            std::string_view text = stream.data();
            // The cut is 259 bytes, made before widening; a later text token replaces the name.
            record.name = widen(text.substr(0, kAccessTimeTextCapacity - 1));
            return;
        }
        // A token without a value passes an empty view to readNumber; names that match no entry
        // are ignored.
        std::string_view value = stream.attributeHasValue() ? stream.data() : std::string_view();
        for (const auto& number : numbers) {
            if (equalsIgnoreAsciiCase(stream.tagName(), number.name)) {
                record.*number.field = readNumber(value);
                return;
            }
        }
    });
}

}  // namespace vel
