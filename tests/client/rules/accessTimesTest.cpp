/*
 * Tests the access-time rules: the record's text form of '@'-separated fields closed by '$', the
 * parsing of damaged texts, the token and day descriptions, and the store's decision whether a
 * window is open at the clock's time. A fixture pins the zone to Europe/Berlin and gives each case
 * a manual clock that the store reads, so instants are built with localInstant in that zone. Store
 * cases add windows, set the clock, then call isActive or anyActive; current() then holds the
 * window found open, or nothing. The save case writes the store into the runtime's data folder and
 * reads it back into a fresh store.
 */
#include <gtest/gtest.h>

#include "client/rules/accessTimesDB.h"
#include "foundation/slEncryptedFileObject.h"
#include "platform/Clock.h"
#include "tests/support/TempDir.h"

namespace vel {
namespace {

using platform::localInstant;

// Every case runs in a named zone; the fixture puts the old zone back.
class AccessTimesTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setTimeZoneForTest("Europe/Berlin"); }
    void TearDown() override { platform::setTimeZoneForTest(nullptr); }

    platform::ManualClock clock;
    // The store is given the clock at construction, so clock must be declared first; members are
    // initialised in declaration order.
    accessTimesDB store{clock};
};

TEST(AccessTimeText, FormatsAndParsesTheRecordText) {
    // Field order is id, start hour and minute, end hour and minute, days mask, token and name;
    // the text writes them in that order.
    const accessTime school{7, 8, 30, 17, 0, 62, 5, u"school"};
    EXPECT_EQ(accessTimeText(school), u"7@8@30@17@0@62@5@school$");
    EXPECT_EQ(parseAccessTime(u"7@8@30@17@0@62@5@school$"), school);
}

TEST(AccessTimeText, ParsesDamagedAndUnusualTexts) {
    using namespace std::literals;
    // Fields are read left to right: a field closed by '$' becomes the name wherever it falls, an
    // unterminated last field is dropped, numbers after the seventh are ignored, and a field whose
    // text is not a plain number reads oddly, e.g. "ab12" gives 12 while "12a" gives 0.
    struct Case {
        wstr_view text;
        accessTime expected;
    } cases[] = {
        {u""sv, {}},
        {u"7@8", {7}},                                           // no name, last field unterminated
        {u"7@8$", {7, 0, 0, 0, 0, 0, 0, u"8"}},                  // a name before all numbers
        {u"1@2@3@4@5@6@7@8@9@n$", {1, 2, 3, 4, 5, 6, 7, u"n"}},  // extra numbers are ignored
        {u"x@-3@31@@+4@ab12@12a@a$rest$", {0, -3, 31, 0, 4, 12, 0, u"a"}},
        {u"1@2\0@3@x$"sv, {1}},                                // text ends at its NUL
        {u"1@\u0131@\u0100n$", {1, 0, 0, 0, 0, 0, 0, u"?n"}},  // units above 0xFF read as '?'
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.text));
        EXPECT_EQ(parseAccessTime(c.text), c.expected);
    }
}

TEST(AccessTimeText, LongAndAwkwardNamesStillReadBackAsOneRecord) {
    // Extreme numbers and a 259-character name must still fit kAccessTimeTextCapacity with its
    // terminator; the expected name length is what lies between the last '@' and the closing '$',
    // since the name may be cut to make room.
    accessTime record{-2147483647 - 1, 2147483647, -1, 99, 59, 127, 31, wstr(259, u'n')};
    const wstr text = accessTimeText(record);
    EXPECT_LE(text.size(), kAccessTimeTextCapacity - 1);
    EXPECT_EQ(text.back(), u'$');
    const accessTime back = parseAccessTime(text);
    EXPECT_EQ(back.id, record.id);
    EXPECT_EQ(back.protectionToken, 31);
    EXPECT_EQ(back.name, wstr(text.size() - (text.find_last_of(u'@') + 2), u'n'));

    // '@', '$' and a newline inside a name are each written as '_', so the text still parses as
    // one record with the same name.
    const accessTime odd{1, 0, 0, 1, 0, 1, 1, u"a@b$c\nd"};
    EXPECT_EQ(parseAccessTime(accessTimeText(odd)).name, u"a_b_c_d");

    // An overlong field keeps its first 260 characters and the fields after it.
    const wstr longField = wstr(300, u'1') + u"@5@" + wstr(300, u'z') + u"$";
    // The 300-digit first field is cut, yet parsing resumes at the next '@', so 5 lands in
    // startHour and the 300 z's come back as 259.
    const accessTime parsed = parseAccessTime(longField);
    EXPECT_EQ(parsed.startHour, 5);
    EXPECT_EQ(parsed.name, wstr(259, u'z'));
}

TEST(AccessTimeText, TokenAndDaysTexts) {
    // Phrases are joined with " and ", and a credit-card phrase always ends the text, even for 0.
    EXPECT_EQ(accessTimeTokenText(21), u"Allow All Applications and Allow All Websites and Allow Credit Card Entry");
    EXPECT_EQ(accessTimeTokenText(0), u"Prevent Credit Card Entry");
    EXPECT_EQ(accessTimeTokenText(2 | 8),
              u"Allow Only Protected Applications and Allow Only Protected Websites and Prevent Credit Card Entry");
    EXPECT_EQ(accessTimeTokenText(3), u"Allow All Applications and Prevent Credit Card Entry");
    // Each day name is followed by a space, so any non-empty text ends with one; 62 is Monday to
    // Friday and 1|64 is Saturday and Sunday.
    EXPECT_EQ(accessTimeDaysText(62), u"Monday Tuesday Wednesday Thursday Friday ");
    EXPECT_EQ(accessTimeDaysText(1 | 64), u"Saturday Sunday ");
    EXPECT_EQ(accessTimeDaysText(0), u"");
}

TEST_F(AccessTimesTest, SchoolWindowAtItsEdges) {
    // Window 08:30 to 17:00 on mask 62: the start minute opens at :00 and the end minute stays
    // open through its 59th second.
    const accessTime school = parseAccessTime(u"7@8@30@17@0@62@5@school$");
    struct Case {
        std::time_t at;
        bool active;
    } cases[] = {
        {localInstant(2024, 5, 15, 17, 0, 59), true},  // Wednesday, last second of the end minute
        {localInstant(2024, 5, 15, 17, 1, 0), false},  {localInstant(2024, 5, 15, 8, 30, 0), true},
        {localInstant(2024, 5, 15, 8, 29, 59), false}, {localInstant(2024, 5, 19, 12, 0, 0), false},  // Sunday
        {localInstant(2024, 5, 18, 12, 0, 0), false},                                                 // Saturday
        {localInstant(2024, 5, 17, 12, 0, 0), true},                                                  // Friday
    };
    for (const Case& c : cases) {
        clock.set(c.at);
        int32_t token = -1;
        EXPECT_EQ(store.isActive(school, token), c.active) << c.at;
        EXPECT_EQ(store.current().has_value(), c.active);
        // The token is checked only for open windows; current() has a value exactly when isActive
        // returned true.
        if (c.active) {
            EXPECT_EQ(token, 5);
        }
    }
}

TEST_F(AccessTimesTest, WindowsAcrossMidnightAndIntoTheNextDay) {
    // A night window whose end hour precedes its start never opens, not even at 23:30 or 03:30, so
    // such an end does not wrap past midnight.
    const accessTime night = parseAccessTime(u"1@22@0@6@0@127@5@night$");
    int32_t token = 0;
    for (int hour : {0, 3, 6, 21, 22, 23}) {
        clock.set(localInstant(2024, 5, 15, hour, 30, 0));
        EXPECT_FALSE(store.isActive(night, token)) << hour;
    }
    // Hours above 23 reach past midnight on the window's own day.
    const accessTime late = parseAccessTime(u"2@22@0@25@0@8@5@late$");  // Wednesdays only
    // Thursday 00:30 is judged by Thursday's weekday, which mask 8 does not include, while
    // Wednesday 23:59 lies inside 22:00 to 25:00.
    clock.set(localInstant(2024, 5, 16, 0, 30, 0));                     // Thursday 00:30
    EXPECT_FALSE(store.isActive(late, token));
    clock.set(localInstant(2024, 5, 15, 23, 59, 0));
    EXPECT_TRUE(store.isActive(late, token));
}

TEST_F(AccessTimesTest, DaylightSavingDaysKeepWallClockTimes) {
    // Sundays on which Berlin moves its clocks: forward on 31 March, back on 27 October 2024.
    const accessTime sunday = parseAccessTime(u"3@8@30@17@0@1@5@sunday$");
    struct Case {
        int month, day, hour, minute, second;
        bool active;
    } cases[] = {
        {3, 31, 8, 29, 59, false},  {3, 31, 8, 30, 0, true},  {3, 31, 17, 0, 59, true},  {3, 31, 17, 1, 0, false},
        {10, 27, 8, 29, 59, false}, {10, 27, 8, 30, 0, true}, {10, 27, 17, 0, 59, true}, {10, 27, 17, 1, 0, false},
    };
    int32_t token = 0;
    for (const Case& c : cases) {
        clock.set(localInstant(2024, c.month, c.day, c.hour, c.minute, c.second));
        EXPECT_EQ(store.isActive(sunday, token), c.active)
            << c.month << "-" << c.day << " " << c.hour << ":" << c.minute;
    }
    // A window that starts inside the skipped hour opens when the clock jumps.
    const accessTime skipped = parseAccessTime(u"4@2@30@4@0@1@5@skip$");
    // 01:59:59 is the last second before the jump and lies outside 02:30 to 04:00.
    clock.set(localInstant(2024, 3, 31, 1, 59, 59));
    EXPECT_FALSE(store.isActive(skipped, token));
    clock.set(localInstant(2024, 3, 31, 3, 0, 0));
    EXPECT_TRUE(store.isActive(skipped, token));
}

TEST_F(AccessTimesTest, ZoneDecidesTheWeekday) {
    // 2024-05-15 23:30 UTC is Wednesday in London, Thursday in Tokyo.
    const accessTime wednesday = parseAccessTime(u"5@0@0@23@59@8@4@wed$");
    // The instant is fixed; only the process zone changes between the three calls, so the same
    // store must apply the current zone on each call rather than once at construction.
    const std::time_t instant = 1715815800;
    clock.set(instant);
    int32_t token = 0;
    platform::setTimeZoneForTest("Europe/London");
    EXPECT_FALSE(store.isActive(wednesday, token));  // 00:30 Thursday in summer time
    platform::setTimeZoneForTest("UTC");
    EXPECT_TRUE(store.isActive(wednesday, token));
    platform::setTimeZoneForTest("Asia/Tokyo");
    EXPECT_FALSE(store.isActive(wednesday, token));
}

TEST_F(AccessTimesTest, AnyActiveReportsTheSmallestOpenIdentifier) {
    int32_t token = 0;
    // An empty store answers false without reading the clock, as clock.reads() confirms.
    EXPECT_FALSE(store.anyActive(token));
    EXPECT_EQ(clock.reads(), 0u);  // an empty store reads no clock

    store.addAccessTime(30, 8, 0, 18, 0, 127, 1, u"thirty");
    store.addAccessTime(12, 9, 0, 17, 0, 127, 4, u"twelve");
    store.addAccessTime(5, 20, 0, 21, 0, 127, 16, u"closed");
    // At 10:00 windows 30 and 12 are both open and the smaller id wins, giving token 4; window 5
    // runs 20:00 to 21:00 and stays closed.
    clock.set(localInstant(2024, 5, 15, 10, 0, 0));
    ASSERT_TRUE(store.anyActive(token));
    EXPECT_EQ(token, 4);
    EXPECT_EQ(store.current()->id, 12);

    // At 17:30 window 12 has closed, since it ends with 17:00:59, so only window 30 remains and
    // its token 1 is reported.
    clock.set(localInstant(2024, 5, 15, 17, 30, 0));
    ASSERT_TRUE(store.anyActive(token));
    EXPECT_EQ(token, 1);
    clock.set(localInstant(2024, 5, 15, 19, 0, 0));
    EXPECT_FALSE(store.anyActive(token));
    EXPECT_FALSE(store.current().has_value());

    // Adding id 12 again replaces the record, so the count stays 3; the new record covers 00:00 to
    // 23:59 and is open at 19:00 with token 8.
    store.addAccessTime(12, 0, 0, 23, 59, 127, 8, u"replaced");
    EXPECT_EQ(store.size(), 3u);
    ASSERT_TRUE(store.anyActive(token));
    EXPECT_EQ(token, 8);
    store.clear();
    EXPECT_TRUE(store.empty());
    EXPECT_FALSE(store.current().has_value());
}

TEST_F(AccessTimesTest, WriteLogListsWindowsInIdentifierOrder) {
    // writeLog lists windows by ascending id whatever the order they were added, with the name
    // HTML-escaped and times written as zero-padded HH:MM.
    store.addAccessTime(12, 8, 5, 17, 0, 62, 21, u"<b>school</b>");
    store.addAccessTime(3, 0, 0, 23, 59, 1, 2, u"sun");
    wstr log;
    store.writeLog(log);
    EXPECT_EQ(log,
              u"<div><span class='logText'>3, Allow Only Protected Applications and Prevent Credit Card Entry, sun, "
              u"From 00:00, To 23:59 on {Sunday }</span></div>"
              u"<div><span class='logText'>12, Allow All Applications and Allow All Websites and Allow Credit Card "
              u"Entry, &lt;b&gt;school&lt;/b&gt;, From 08:05, To 17:00 on {Monday Tuesday Wednesday Thursday "
              u"Friday }</span></div>");

    accessTimesDB wide{clock};
    // 259 '<' characters escape to "&lt;" each; the line must stay within kAccessTimeLogCapacity
    // and still end with its closing tags.
    wide.addAccessTime(1, 0, 0, 1, 0, 127, 31, wstr(259, u'<'));
    wstr line;
    wide.writeLog(line);
    EXPECT_LE(line.size(), kAccessTimeLogCapacity - 1);
    EXPECT_TRUE(line.ends_with(u"</span></div>"));
}

TEST_F(AccessTimesTest, SaveAndLoadKeepsIdentifiersAndRecords) {
    // ScopedRuntime provides the data folder that dataFolder() returns.
    test::ScopedRuntime runtime;
    const std::string folder = dataFolder();
    ASSERT_FALSE(folder.empty());

    accessTimesDB missing{clock};
    missing.addAccessTime(1, 1, 1, 2, 2, 3, 4, u"kept");
    // load returns false when no file exists yet and leaves records already in the store.
    EXPECT_FALSE(missing.load(folder));  // no file yet: content stays
    EXPECT_EQ(missing.size(), 1u);

    // The store is loaded from the folder before records are added, its result unused; save()
    // itself takes no folder.
    store.load(folder);
    store.addAccessTime(12, 8, 30, 17, 0, 62, 5, u"school");
    store.addAccessTime(7, 0, 0, 23, 59, 127, 21, u"all day");
    store.addAccessTime(123456, 1, 2, 3, 4, 5, 6, u"");
    ASSERT_TRUE(store.save());

    accessTimesDB loaded{clock};
    ASSERT_TRUE(loaded.load(folder));
    EXPECT_EQ(loaded.size(), 3u);
    for (int32_t id : {7, 12, 123456}) {
        // lookup returns null for an absent id, otherwise a pointer to the stored record pointer,
        // so records are compared through two dereferences.
        const accessTime* const* record = loaded.lookup(id);
        ASSERT_NE(record, nullptr) << id;
        EXPECT_EQ(**record, **store.lookup(id));
    }
}

}  // namespace
}  // namespace vel
