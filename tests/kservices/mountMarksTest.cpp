#include "kservices/mountMarks.h"

#include <gtest/gtest.h>

namespace {

using vel::kservices::mountMarks;

TEST(mountMarks, candidatesLeaveOutWhatCannotHoldPrograms) {
    const std::string mountinfo =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        // optional fields of any number before the separator
        "23 22 0:5 / /proc rw,nosuid,nodev,noexec shared:12 master:3 - proc proc rw\n"
        "24 22 0:21 / /tmp rw,nosuid,nodev,noexec - tmpfs tmpfs rw\n"
        "25 22 0:22 / /run/user/1000 rw,nosuid,nodev - tmpfs tmpfs rw\n"
        // blanks and backslashes in mount points are escaped
        "26 22 8:2 / /media/my\\040disk\\134x rw - vfat /dev/sdb1 rw\n"
        "27 22 8:1 /home /home rw - ext4 /dev/sda1 rw\n"
        "28 22 0:30 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
        // malformed: no separator, no type, truncated escape
        "29 22 8:3 / /broken rw shared:5\n"
        "garbage\n"
        "\n"
        "30 22 8:4 / /odd\\04 rw - xfs /dev/sdc rw\n"
        // FUSE: an account's own mounts are left out, root's kept
        "31 25 0:40 / /run/user/1000/gvfs rw,nosuid,nodev - fuse.gvfsd-fuse gvfsd-fuse rw,user_id=1000,group_id=1000\n"
        "32 22 0:41 / /home/kid/mnt rw - fuse.sshfs kid@host: rw,user_id=1001,group_id=1001\n"
        "33 22 0:42 / /mnt/win rw - fuseblk /dev/sdd1 rw,user_id=0,group_id=0,allow_other\n"
        "34 22 0:43 / /mnt/odd rw - fuse odd rw\n";
    const auto found = mountMarks::candidates(mountinfo);
    ASSERT_EQ(found.size(), 6u);
    EXPECT_EQ(found[0].path, "/");
    EXPECT_EQ(found[0].device, "8:1");
    EXPECT_EQ(found[1].path, "/run/user/1000");
    EXPECT_EQ(found[2].path, "/media/my disk\\x");
    // Same device as "/": placing keeps one mark per device, but a second mount is a fallback.
    EXPECT_EQ(found[3].path, "/home");
    EXPECT_EQ(found[4].path, "/odd\\04");
    EXPECT_EQ(found[5].path, "/mnt/win");
}

}  // namespace
