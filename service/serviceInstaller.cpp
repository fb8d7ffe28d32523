/*
 * Installs the program as a systemd service. It creates a system account, prepares the folders it
 * owns, installs the browser policy, writes the unit file, then reloads, enables and starts the
 * unit when a service manager is present. installService drives that sequence, and unitText builds
 * the unit from the running program's path and the current VEL_* variables, escaping each value
 * through unitValue. The account must exist before prepareFolders reads its uid and gid. The unit
 * file only appears under its real name once it is fully written. An existing unit file makes
 * installService return 0 without touching anything.
 */
#include "service/serviceInstaller.h"

#include <unistd.h>

#include "platform/AccountProcess.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "platform/OwnedFolder.h"
#include "platform/ServiceControl.h"
#include "service/browserPolicy.h"
#include "service/serviceNames.h"

namespace vel {
namespace {

// An unset or empty VEL_SYSTEMCTL falls back to "systemctl", which is then found by the usual
// program search of runProgramToEnd.
std::string systemctlProgram() {
    const std::string named = platform::environmentValue("VEL_SYSTEMCTL");
    return named.empty() ? std::string("systemctl") : named;
}

// A unit value carries no line breaks; "%" is doubled and "\" and '"' are
// escaped so systemd reads them as they stand inside double quotes.
std::string unitValue(const std::string& text) {
    std::string out;
    // For example, the text a%b"c becomes a%%b\"c, and a line break inside the text is dropped
    // rather than escaped.
    for (char c : text) {
        if (c == '\n' || c == '\r') continue;
        if (c == '%') out += '%';
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// Falls back to EIO when the error carries no code, so the printed "(%d)" is never 0.
int errorCode(const platform::Error& error) { return error.code != 0 ? error.code : EIO; }

platform::Status createServiceAccount() {
    // An account that already exists is kept as it is, so useradd runs only on the first install.
    if (platform::serviceAccount()) return platform::Ok{};
    const std::string home = platform::commonAppDataDir() + "/velmora";
    auto ran = platform::runProgramToEnd(
        "useradd", {"--system", "--user-group", "--home-dir", home, "--no-create-home", "--shell", "/usr/sbin/nologin",
                    "--comment", kServiceDescription, platform::serviceAccountName()});
    if (!ran) return ran.error();
    if (ran.value() != 0) return platform::Error{EIO, "useradd exited with " + std::to_string(ran.value())};
    // Looks the account up again to confirm that useradd created the name serviceAccount()
    // searches for.
    if (!platform::serviceAccount()) return platform::Error{ENOENT, "no service account after useradd"};
    return platform::Ok{};
}

platform::Status systemctl(const std::vector<std::string>& arguments) {
    auto ran = platform::runProgramToEnd(systemctlProgram(), arguments);
    if (!ran) return ran.error();
    // A nonzero exit status is reported as EIO, with the status in the text.
    if (ran.value() != 0) return platform::Error{EIO, "systemctl exited with " + std::to_string(ran.value())};
    return platform::Ok{};
}

}  // namespace

std::string unitFolder() {
    const std::string named = platform::environmentValue("VEL_SYSTEMD_UNIT_DIR");
    return named.empty() ? std::string("/etc/systemd/system") : named;
}

std::string unitText(const std::string& programPath) {
    std::string text;
    text += "[Unit]\n";
    text += "Description=" + std::string(kServiceDescription) + "\n";
    // Only a shutdown stops the service; the client ends it by its stop message.
    text += "RefuseManualStop=yes\n";
    text += "\n[Service]\n";
    text += "Type=notify\n";
    // A path with a blank or a quote is quoted whole; for example, /opt/my app/velService gives
    // ExecStart="/opt/my app/velService", while a plain path stays unquoted.
    const bool blanks = programPath.find_first_of(" \t\"") != std::string::npos;
    text += "ExecStart=" + (blanks ? "\"" + unitValue(programPath) + "\"" : unitValue(programPath)) + "\n";
    text += "Restart=always\n";
    // The settings the installing shell moved the stack's folders with.
    for (const auto& entry : platform::environmentWithPrefix("VEL_")) {
        // Only these two variables are left out. Every other VEL_ variable of the installing shell
        // is copied as an Environment line.
        if (entry.rfind("VEL_SYSTEMD_UNIT_DIR=", 0) == 0 || entry.rfind("VEL_SYSTEMCTL=", 0) == 0) continue;
        text += "Environment=\"" + unitValue(entry) + "\"\n";
    }
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

platform::Status prepareFolders(const platform::Account& account) {
    struct folder {
        std::string path;
        unsigned mode;
        bool ownedByAccount;
    };
    const std::string vendor = platform::commonAppDataDir() + "/velmora";
    // Order matters: each parent comes before its child folders. Entries not owned by the account
    // get uid 0 and gid 0.
    const folder folders[] = {
        {platform::runtimeDir(), 0755, false},
        {platform::runtimeDir() + "/pipe", 0755, true},
        {platform::mutexDir(), 0700, true},
        {platform::runtimeDir() + "/event", 0700, true},
        {vendor, 0755, true},
        {vendor + "/tamberly", 0700, true},
        {platform::machineConfigDir(), 0755, false},
    };
    for (const auto& f : folders) {
        auto made = platform::ensureOwnedFolder(f.path, f.mode, f.ownedByAccount ? account.uid : 0,
                                                f.ownedByAccount ? account.gid : 0);
        // The first failure stops the loop, and folders already made are left in place.
        if (!made) return made;
    }
    return platform::Ok{};
}

int installService(std::FILE* out) {
    auto program = platform::runningProgramPath();
    if (!program) {
        std::fprintf(out, kCannotInstallMessage, errorCode(program.error()));
        return 1;
    }
    const std::string folder = unitFolder();
    // The unit folder must be writable and searchable. The errno left by access is what gets
    // printed.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        std::fprintf(out, kOpenManagerFailedMessage, errno);
        return 1;
    }
    const std::string unitPath = folder + "/" + kServiceUnitName + ".service";
    // An installed unit returns success silently, without a message and without repairing the
    // account or folders.
    if (::access(unitPath.c_str(), F_OK) == 0) return 0;

    auto fail = [out](const platform::Error& error) {
        std::fprintf(out, kCreateFailedMessage, errorCode(error));
        return 1;
    };
    if (auto made = createServiceAccount(); !made) return fail(made.error());
    // The dereference relies on createServiceAccount, which returns Ok only once serviceAccount()
    // finds the account.
    if (auto made = prepareFolders(*platform::serviceAccount()); !made) return fail(made.error());
    // The browser must stay behind its helper from the first boot on.
    if (auto policy = installBrowserPolicy(); !policy) return fail(policy.error());

    const std::string text = unitText(program.value());
    // The temporary file is created next to the unit, so the rename stays on one filesystem and
    // the unit name never shows a half-written file.
    auto temporary = platform::createTemporaryBeside(unitPath, 0644);
    if (!temporary) return fail(temporary.error());
    if (auto written = platform::writeAll(temporary.value().fd.get(), text.data(), text.size()); !written) {
        platform::removeFile(temporary.value().path);
        return fail(written.error());
    }
    // Flushes the text to disk before the name appears. Its result is not checked.
    platform::syncFile(temporary.value().fd.get());
    if (auto renamed = platform::renameFile(temporary.value().path, unitPath); !renamed) {
        platform::removeFile(temporary.value().path);
        return fail(renamed.error());
    }
    // When no service manager is available, the unit is only written and the install still reports
    // success.
    if (platform::serviceManagerAvailable()) {
        // daemon-reload must come first, so that systemd knows the new file before enable refers
        // to it.
        if (auto done = systemctl({"daemon-reload"}); !done) return fail(done.error());
        if (auto done = systemctl({"enable", std::string(kServiceUnitName) + ".service"}); !done)
            return fail(done.error());
        // A failed first start is systemd's to retry (Restart=always); the install stands.
        systemctl({"start", "--no-block", std::string(kServiceUnitName) + ".service"});
    }
    std::fputs(kInstalledMessage, out);
    return 0;
}

}  // namespace vel
