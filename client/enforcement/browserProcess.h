#pragma once
// Which Chromium processes run without the browser helper. The helper
// (`velBHO`) starts Chromium as its own child and filters every tab; a
// Chromium started any other way, or in a private mode, escapes the filter.
//
// "Started by the helper" means: the browser's main process has as parent a
// process whose program (/proc/PPID/exe) is the helper's program file in the
// stack's own program folder. A copied or renamed helper runs from another
// path and does not count; the parent and its program are the kernel's facts,
// not anything the browser's own command line claims. The helper must also
// run as it was installed: not under a debugger, and with every piece of code
// it has mapped coming from a file only the system may change (no library
// slipped in with LD_PRELOAD or LD_AUDIT, no program swapped in its folder).
//
// The browser run through the dynamic loader ("ld.so chromium", or a copy of
// the loader under another name) shows the loader as its program; it is
// recognised by the browser program it maps.
//
// Chromium's helper processes (zygote, renderers, GPU, utilities) carry a
// non-empty "--type=" switch and have a Chromium process as parent; they
// belong to their main process and are judged through it. A process that only
// claims a type, without a Chromium parent, is no browser (Chromium runs such
// a process as that type): it is an orphan whose main process was ended.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

// The browser's program as /proc/PID/exe shows it (/usr/bin/chromium is a
// shell script that execs this file).
inline constexpr char kBrowserProgramPath[] = "/usr/lib/chromium/chromium";
// The helper's program file name in the stack's program folder.
inline constexpr char kBrowserHelperProgram[] = "velBHO";

enum class browserJudgement {
    notBrowser,      // another program
    helperProcess,   // a zygote, renderer, ... of a main process: judged by that one
    orphanedHelper,  // a helper process whose main process is gone (or a fake one)
    withHelper,      // a main process the helper started, not private
    privateMode,     // a main process with "--incognito" or "--guest"
    withoutHelper,   // a main process the helper did not start
};

struct browserPrograms {
    std::string browser = kBrowserProgramPath;
    std::string helper;  // full path of the helper's program
    // Whether a file of code is one only the system may change; none: every file is.
    std::function<bool(const std::string& path)> trustedFile;
};

// What the judgement reads of a process: its program and its words.
struct processView {
    std::string executablePath;
    std::vector<std::string> arguments;  // arguments[0] is the program's own name
    bool traced = false;
    // Files mapped executable; read for the helper, the dynamic loader and
    // programs the system does not own, where a loader may hide.
    std::vector<std::string> executableFiles;
};

// The browser and the helper as installed: the helper in `helperFolder`, and
// trusted files those that only root or the service account own, in a
// folder nobody else may write to.
browserPrograms installedBrowserPrograms(const std::string& helperFolder,
                                         const std::string& browser = kBrowserProgramPath);

// Whether `parent` is the helper as installed, running as installed.
bool isBrowserHelper(const processView* parent, const browserPrograms& programs);

// Whether a program path is the dynamic loader (ld-linux-x86-64.so.2 and its kin).
bool isDynamicLoader(std::string_view executablePath);

// `parent` is null when the parent is unknown (gone, or not readable).
browserJudgement judgeBrowserProcess(const processView& process, const processView* parent,
                                     const browserPrograms& programs);

// Whether Chromium would see the switch `name` in `arguments` (after the
// program's own word): "--name" or "-name", alone or with "=value", until a
// lone "--" ends the switches. Names are compared without regard to case,
// which can only find more than Chromium does.
bool hasBrowserSwitch(const std::vector<std::string>& arguments, std::string_view name);
// The value of a switch (the last one given wins, as in Chromium); empty when absent.
std::string browserSwitchValue(const std::vector<std::string>& arguments, std::string_view name);
// "--incognito" or "--guest".
bool hasPrivateSwitch(const std::vector<std::string>& arguments);

}  // namespace vel
