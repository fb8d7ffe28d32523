#pragma once
// Where the gate's fanotify marks go: the folders it was told to watch, or
// every mounted filesystem that can hold programs.
#include <string>
#include <string_view>
#include <vector>

namespace vel::kservices {

class mountMarks {
public:
    struct mountPoint {
        std::string path;    // unescaped
        std::string device;  // "major:minor": one mark covers every mount of it
    };

    // The mounts worth marking, in the order of /proc/self/mountinfo (whose
    // text is `mountinfo`): pseudo filesystems, "noexec" mounts and FUSE
    // mounts served for an account other than root are left out; malformed
    // lines are skipped.
    static std::vector<mountPoint> candidates(std::string_view mountinfo);

    // Marks `group` for program starts: directly inside each of
    // `watchFolders`, or, when it is empty, on every candidate filesystem of
    // this process's mounts. Returns how many marks were placed; 0 with `why`
    // set when none could be.
    static size_t place(int group, const std::vector<std::string>& watchFolders, std::string& why);
};

}  // namespace vel::kservices
