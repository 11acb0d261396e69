#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/SettingsCheck.h"

namespace brivanta::common {

// The problems --check-config finds beyond the keys and values: files a
// setting names that the program or its service user cannot use. Each adds
// its problems, at the line of the key that names the file.
class TConfigFileChecks {
  public:
    TConfigFileChecks(const TProfileFile& file, std::vector<TSettingsProblem>& problems)
        : file_(file), problems_(problems) {}

    // A server's certificate and key (section, the two keys).
    void ServerCertificate(const std::string& section, const std::string& certificate,
                           const std::string& key, const std::string& certificateKey,
                           const std::string& keyKey);
    // A connecting side's trust: its CA file (may be empty) and fingerprint.
    void ClientTrust(const std::string& section, const std::string& caFile,
                     const std::string& fingerprint);
    // Run as root where the packages' service user exists: a file that user
    // cannot read, judged by its ids against the file's owner and mode.
    void ServiceUserReads(const std::string& path, size_t line);

  private:
    size_t LineOf(const std::string& section, const std::string& key) const;

    const TProfileFile& file_;
    std::vector<TSettingsProblem>& problems_;
};

// The problems of the settings file at path: those of its keys and values
// against the program's layout, the file itself as the service user sees it,
// then those checkFiles adds for the files the settings name, given the
// file as a start would read it once the values out of range (problems of
// their own) are fixed.
std::vector<TSettingsProblem> CheckSettingsFile(
    const std::string& path, const TSettingsLayout& layout,
    const std::function<void(const TProfileFile& readable, TConfigFileChecks& files)>& checkFiles);

// Prints the problems of the settings file, one a line as "FILE:LINE: text"
// (without the line for the file as a whole), then a closing line; returns
// the exit code: 0 without a problem, kUsageError with any.
int ReportConfigCheck(const std::string& settingsPath, std::vector<TSettingsProblem> problems,
                      std::ostream& out);

}  // namespace brivanta::common
