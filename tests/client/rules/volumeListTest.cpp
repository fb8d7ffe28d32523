/*
 * Tests volumeList, which asks a device query for each drive letter and maps device names back to
 * drive names. translate rewrites a path in place only when it begins with a known device name
 * that is followed by a backslash or ends the path. Paths and device names over the length limit
 * are skipped. translateWithRefresh queries the volumes again first. Here the query is passed in
 * as a function that fake() answers from a std::map.
 */
#include "client/rules/volumeList.h"

#include <gtest/gtest.h>

#include <map>

namespace vel {
namespace {

// Answers from the map and counts calls when a counter is given; the map is captured by reference,
// so entries added later are seen when the list is refreshed.
volumeList::deviceQuery fake(std::map<wstr, wstr>& devices, int* calls = nullptr) {
    return [&devices, calls](const wstr& drive) -> std::optional<wstr> {
        if (calls) ++*calls;
        auto it = devices.find(drive);
        if (it == devices.end()) return std::nullopt;
        return it->second;
    };
}

TEST(volumeList, asksForDrivesAToYAndLowerCasesBoth) {
    std::map<wstr, wstr> devices{{u"c:", u"\\Device\\HarddiskVolume1"}, {u"z:", u"\\device\\z"}};
    int calls = 0;
    volumeList list(fake(devices, &calls));
    // 25 calls, one per drive from a: to y:; z: is never asked, so its device never enters the
    // list.
    EXPECT_EQ(calls, 25);
    EXPECT_EQ(list.size(), 1u);
    // The device name is stored in lower case and maps to its drive.
    EXPECT_EQ(list.find(u"\\device\\harddiskvolume1").value, u"c:");
}

TEST(volumeList, translatesDevicePathsToDrivePaths) {
    std::map<wstr, wstr> devices{{u"c:", u"\\device\\harddiskvolume1"}, {u"d:", u"\\device\\harddiskvolume10"}};
    volumeList list(fake(devices));
    const struct {
        wstr path;
        bool translated;
        wstr expected;
    } cases[] = {
        {u"\\device\\harddiskvolume1\\windows\\notepad.exe", true, u"c:\\windows\\notepad.exe"},
        {u"\\device\\harddiskvolume10\\game.exe", true, u"d:\\game.exe"},  // not taken by volume1
        {u"\\device\\harddiskvolume1", true, u"c:"},
        {u"\\device\\harddiskvolume2\\x.exe", false, u"\\device\\harddiskvolume2\\x.exe"},
        {u"x\\device\\harddiskvolume1\\y.exe", false, u"x\\device\\harddiskvolume1\\y.exe"},  // not at the start
        {u"/usr/bin/firefox", false, u"/usr/bin/firefox"},
        {u"", false, u""},
    };
    // Each case starts from a fresh copy, because translate changes the path only when it returns
    // true.
    for (const auto& c : cases) {
        wstr path = c.path;
        EXPECT_EQ(list.translate(path), c.translated) << toUtf8(c.path);
        EXPECT_EQ(path, c.expected);
    }
}

TEST(volumeList, overlongPathsAndDeviceNamesAreLeftAlone) {
    std::map<wstr, wstr> devices{{u"c:", u"\\device\\v1"}, {u"e:", u"\\device\\" + wstr(300, u'x')}};
    volumeList list(fake(devices));
    EXPECT_EQ(list.size(), 1u);                           // the 308-unit device name is not used
    wstr fits = u"\\device\\v1\\" + wstr(257 - 1, u'a');  // gives exactly 259
    EXPECT_TRUE(list.translate(fits));
    // The translated path is exactly kMaxPathLength units long and is still accepted.
    EXPECT_EQ(fits.size(), kMaxPathLength);
    const wstr longPath = u"\\device\\v1\\" + wstr(400, u'a');
    wstr path = longPath;
    // 400 units would exceed that limit, so translate refuses and leaves the path untouched.
    EXPECT_FALSE(list.translate(path));
    EXPECT_EQ(path, longPath);
}

TEST(volumeList, translateWithRefreshPicksUpNewVolumes) {
    std::map<wstr, wstr> devices;
    volumeList list(fake(devices));
    devices[u"f:"] = u"\\device\\usb";
    wstr path = u"\\device\\usb\\tool.exe";
    // Plain translate uses the list built when the list was constructed, which had no f: yet.
    EXPECT_FALSE(list.translate(path));
    EXPECT_TRUE(list.translateWithRefresh(path));
    EXPECT_EQ(path, u"f:\\tool.exe");
}

TEST(volumeList, theLinuxQueryKnowsNoDevices) {
    // The default query on Linux finds no devices, so even a refresh translates nothing.
    volumeList list;
    EXPECT_TRUE(list.empty());
    wstr path = u"/usr/bin/true";
    EXPECT_FALSE(list.translateWithRefresh(path));
}

}  // namespace
}  // namespace vel
