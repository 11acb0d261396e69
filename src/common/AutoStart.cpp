/*
 * Finds out, turns on or turns off starting an executable at login, by reading and writing desktop
 * entry files in the autostart folders. The folders come from the XDG environment variables, with
 * their usual defaults when these are unset. An entry matches when the first word of its Exec
 * value, unquoted, equals the executable path ignoring case. SetAutoStart writes and removes only
 * in the user's folder; IsAutoStartEnabled also reads the machine folders. QuoteExec writes the
 * Exec value that ExecProgram reads back.
 */
#include "common/AutoStart.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/ProfileFile.h"
#include "common/Utils.h"

namespace brivanta::common {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEntrySection = "Desktop Entry";

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The program of a desktop entry file, or empty when it has none.
std::string EntryProgram(const fs::path& file) {
    TProfileFile entry;
    if (entry.Load(file.string())) {
        return {};
    }
    return ExecProgram(entry.ReadString(kEntrySection, "Exec", ""));
}

bool StartsExecutable(const fs::path& file, const std::string& executablePath) {
    return UpperText(EntryProgram(file)) == UpperText(executablePath);
}

// The desktop entry files of a folder; none when it cannot be read.
std::vector<fs::path> EntriesOf(const std::string& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    // A folder that does not exist or cannot be opened sets ec at once and gives no entries; an
    // error partway ends the scan with the entries found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".desktop") {
            entries.push_back(it->path());
        }
    }
    return entries;
}

std::string FreeEntryName(const std::string& folder, const std::string& entryName) {
    std::string name = entryName;
    // Example: with player.desktop and player1.desktop present, the name becomes player2.
    for (int n = 1; fs::exists(fs::path(folder) / (name + ".desktop")); ++n) {
        name = entryName + std::to_string(n);
    }
    return name;
}

std::optional<std::string> WriteEntry(const std::string& folder, const std::string& name,
                                      const std::string& executablePath) {
    std::error_code ec;
    // create_directories reports no error when the folder already exists.
    fs::create_directories(folder, ec);
    if (ec) {
        return "Cannot create " + folder + ": " + ec.message();
    }
    TProfileFile entry;
    entry.WriteString(kEntrySection, "Type", "Application");
    entry.WriteString(kEntrySection, "Name", name);
    entry.WriteString(kEntrySection, "Exec", QuoteExec(executablePath));
    entry.WriteString(kEntrySection, "X-GNOME-Autostart-enabled", "true");
    return entry.Save((fs::path(folder) / (name + ".desktop")).string());
}

}  // namespace

TAutoStartFolders TAutoStartFolders::FromEnvironment() {
    TAutoStartFolders folders;
    std::string configHome = Env("XDG_CONFIG_HOME");
    if (configHome.empty()) {
        configHome = Env("HOME") + "/.config";
    }
    folders.user = configHome + "/autostart";
    std::string dirs = Env("XDG_CONFIG_DIRS");
    if (dirs.empty()) {
        dirs = "/etc/xdg";
    }
    std::istringstream list(dirs);
    // The list is split on ':' with empty pieces skipped: /a::/b gives /a/autostart and
    // /b/autostart.
    for (std::string dir; std::getline(list, dir, ':');) {
        if (!dir.empty()) {
            folders.machine.push_back(dir + "/autostart");
        }
    }
    return folders;
}

std::string ExecProgram(const std::string& execValue) {
    const size_t start = execValue.find_first_not_of(" \t");
    if (start == std::string::npos) {
        return {};
    }
    // Only a leading double quote makes the program quoted. A quoted program runs to the closing
    // quote, spaces included; an unquoted one ends at the first space or tab.
    const bool quoted = execValue[start] == '"';
    std::string program;
    for (size_t i = start + (quoted ? 1 : 0); i < execValue.size(); ++i) {
        const char c = execValue[i];
        if (quoted ? c == '"' : (c == ' ' || c == '\t')) {
            break;
        }
        // Inside quotes a backslash takes the next character literally, and %% becomes % in both
        // forms. Example: "/opt/my app/run" %U gives /opt/my app/run, and /bin/x%%y -q gives
        // /bin/x%y.
        const bool escaped = (quoted && c == '\\') || (c == '%' && execValue[i + 1] == '%');
        if (escaped && i + 1 < execValue.size()) {
            ++i;
        }
        program.push_back(execValue[i]);
    }
    return program;
}

std::string QuoteExec(const std::string& executablePath) {
    std::string quoted = "\"";
    for (const char c : executablePath) {
        // This is the inverse of ExecProgram's quoted form: /a$b%c becomes "/a\$b%%c".
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted.push_back('\\');
        } else if (c == '%') {
            quoted.push_back('%');  // field codes: a literal percent is doubled
        }
        quoted.push_back(c);
    }
    return quoted + "\"";
}

bool IsAutoStartEnabled(const TAutoStartFolders& folders, const std::string& executablePath) {
    // Machine folders are searched before the user's, and the first matching entry ends the
    // search.
    std::vector<std::string> all = folders.machine;
    all.push_back(folders.user);
    for (const std::string& folder : all) {
        for (const fs::path& entry : EntriesOf(folder)) {
            if (StartsExecutable(entry, executablePath)) {
                return true;
            }
        }
    }
    return false;
}

std::optional<std::string> SetAutoStart(const TAutoStartFolders& folders,
                                        const std::string& executablePath, bool on,
                                        const std::string& entryName) {
    // Finding a matching entry while turning on means one is already there, so nothing is written.
    for (const fs::path& entry : EntriesOf(folders.user)) {
        if (!StartsExecutable(entry, executablePath)) {
            continue;
        }
        if (on) {
            return std::nullopt;
        }
        std::error_code ec;
        // The first removal that fails returns its error; entries removed before it stay removed.
        fs::remove(entry, ec);
        if (ec) {
            return "Cannot remove " + entry.string() + ": " + ec.message();
        }
    }
    if (!on) {
        return std::nullopt;
    }
    return WriteEntry(folders.user, FreeEntryName(folders.user, entryName), executablePath);
}

}  // namespace brivanta::common
