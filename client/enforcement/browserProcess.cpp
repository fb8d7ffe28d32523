#include "client/enforcement/browserProcess.h"

#include <optional>

#include "platform/ServiceAccount.h"
#include "platform/SystemFolder.h"

namespace vel {
namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The value of the last occurrence of switch `name`; nullopt when it is absent.
std::optional<std::string> lastSwitch(const std::vector<std::string>& arguments, std::string_view name) {
    std::optional<std::string> value;
    for (size_t i = 1; i < arguments.size(); ++i) {
        std::string_view word = arguments[i];
        if (word == "--") break;  // everything after it is a page to open
        if (word.starts_with("--"))
            word.remove_prefix(2);
        else if (word.starts_with("-"))
            word.remove_prefix(1);
        else
            continue;
        const size_t equals = word.find('=');
        if (!sameIgnoringCase(word.substr(0, equals), name)) continue;
        value = equals == std::string_view::npos ? std::string() : std::string(word.substr(equals + 1));
    }
    return value;
}

// Chromium's helper processes overwrite their command line with one title
// line, the words joined by blanks; the switches are read from it all the same.
std::vector<std::string> browserWords(const std::vector<std::string>& arguments) {
    if (arguments.size() != 1 || arguments[0].find(' ') == std::string::npos) return arguments;
    std::vector<std::string> words;
    std::string_view rest = arguments[0];
    while (!rest.empty()) {
        const size_t blank = rest.find(' ');
        if (blank != 0) words.emplace_back(rest.substr(0, blank));
        if (blank == std::string_view::npos) break;
        rest.remove_prefix(blank + 1);
    }
    return words;
}

}  // namespace

bool hasBrowserSwitch(const std::vector<std::string>& arguments, std::string_view name) {
    return lastSwitch(arguments, name).has_value();
}

std::string browserSwitchValue(const std::vector<std::string>& arguments, std::string_view name) {
    return lastSwitch(arguments, name).value_or(std::string());
}

bool hasPrivateSwitch(const std::vector<std::string>& arguments) {
    return hasBrowserSwitch(arguments, "incognito") || hasBrowserSwitch(arguments, "guest");
}

bool isDynamicLoader(std::string_view executablePath) {
    const std::string_view name = executablePath.substr(executablePath.rfind('/') + 1);
    return (name.starts_with("ld-") || name.starts_with("ld64")) && name.find(".so") != std::string_view::npos;
}

namespace {

bool runsBrowser(const processView& process, const browserPrograms& programs) {
    if (programs.browser.empty()) return false;
    if (process.executablePath == programs.browser) return true;
    for (const std::string& file : process.executableFiles)
        if (file == programs.browser) return true;
    return false;
}

}  // namespace

bool isBrowserHelper(const processView* parent, const browserPrograms& programs) {
    if (!parent || programs.helper.empty() || parent->executablePath != programs.helper || parent->traced) return false;
    if (!programs.trustedFile) return true;
    if (parent->executableFiles.empty()) return false;  // an unreadable map proves nothing
    for (const std::string& file : parent->executableFiles)
        if (!programs.trustedFile(file)) return false;
    return true;
}

browserPrograms installedBrowserPrograms(const std::string& helperFolder, const std::string& browser) {
    browserPrograms programs;
    programs.browser = browser;
    std::string folder = helperFolder;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    programs.helper = folder + kBrowserHelperProgram;
    programs.trustedFile = [](const std::string& path) {
        // Only root or the service account may have written the file, and
        // nobody else may swap another in beside it.
        auto trusted = [](const std::string& name) {
            const auto owned = platform::fileOwnership(name);
            return owned && platform::isSystemPart(owned.value().owner) && !(owned.value().mode & 022);
        };
        const size_t slash = path.rfind('/');
        return slash != std::string::npos && trusted(path) && trusted(slash == 0 ? "/" : path.substr(0, slash));
    };
    return programs;
}

browserJudgement judgeBrowserProcess(const processView& process, const processView* parent,
                                     const browserPrograms& programs) {
    if (!runsBrowser(process, programs)) return browserJudgement::notBrowser;
    const bool parentIsBrowser = parent && runsBrowser(*parent, programs);
    const std::vector<std::string> words = browserWords(process.arguments);
    // An empty type is the browser process itself for Chromium too.
    if (!browserSwitchValue(words, "type").empty())
        return parentIsBrowser ? browserJudgement::helperProcess : browserJudgement::orphanedHelper;
    if (hasPrivateSwitch(words)) return browserJudgement::privateMode;
    // A browser under a debugger can be made to do anything.
    if (!process.traced && isBrowserHelper(parent, programs)) return browserJudgement::withHelper;
    return browserJudgement::withoutHelper;
}

}  // namespace vel
