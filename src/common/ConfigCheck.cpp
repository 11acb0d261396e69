/*
 * Checks the files that settings name, for --check-config, and prints the result.
 * CheckSettingsFile loads the file and collects key and value problems, checks whether the service
 * user can read the settings file itself, then passes a range-corrected copy to the caller's
 * checkFiles. checkFiles adds its own findings through TConfigFileChecks, which shares the same
 * problem list. ReportConfigCheck sorts that list by line, prints it and picks the exit code.
 */
#include "common/ConfigCheck.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/ClientTlsContext.h"
#include "common/FileAccess.h"
#include "common/ProgramMain.h"
#include "common/TlsFileCheck.h"

namespace brivanta::common {

size_t TConfigFileChecks::LineOf(const std::string& section, const std::string& key) const {
    // 0 when the key is absent from the file, which ReportConfigCheck prints as a problem of the
    // whole file.
    return file_.LineOf(section, key).value_or(0);
}

void TConfigFileChecks::ServerCertificate(const std::string& section,
                                          const std::string& certificate, const std::string& key,
                                          const std::string& certificateKey,
                                          const std::string& keyKey) {
    if (certificate.empty() || key.empty()) {
        // The problem is placed at the certificate's key when the certificate is empty, and
        // otherwise at the key's key.
        problems_.push_back({LineOf(section, certificate.empty() ? certificateKey : keyKey),
                             "TLS is on, but [" + section + "] " + certificateKey + " and " +
                                 keyKey + " do not both name a file"});
        return;
    }
    if (const std::string problem = ServerCertificateProblem(certificate, key); !problem.empty()) {
        // A problem whose text mentions " key " followed by the key path is placed at the key's
        // line, and any other at the certificate's line.
        const bool aboutKey = problem.find(" key " + key) != std::string::npos;
        problems_.push_back({LineOf(section, aboutKey ? keyKey : certificateKey), problem});
    }
    // The reads by the service user are checked even when a problem was found above.
    ServiceUserReads(certificate, LineOf(section, certificateKey));
    ServiceUserReads(key, LineOf(section, keyKey));
}

void TConfigFileChecks::ClientTrust(const std::string& section, const std::string& caFile,
                                    const std::string& fingerprint) {
    std::string error;
    // A failure with no error text adds nothing.
    if (!MakeClientTlsContext(true, caFile, fingerprint, error) && !error.empty()) {
        // An error that names the CA file is placed at TlsCa, and any other at ServerFingerprint.
        const bool aboutCa = !caFile.empty() && error.find(caFile) != std::string::npos;
        problems_.push_back({LineOf(section, aboutCa ? "TlsCa" : "ServerFingerprint"),
                             "[" + section + "] " + error});
    }
    if (!caFile.empty()) {
        ServiceUserReads(caFile, LineOf(section, "TlsCa"));
    }
}

void TConfigFileChecks::ServiceUserReads(const std::string& path, size_t line) {
    if (geteuid() != 0 || access(path.c_str(), F_OK) != 0) {
        return;  // the check's own reads stand for the user it runs as, and tell a missing file
    }
    // Without that account there is no one else to check for, so nothing is added.
    const auto service = FindUserAccount(kServiceUserName);
    if (!service) {
        return;
    }
    if (const auto denial = ReadDenialFor(*service, path)) {
        problems_.push_back({line, "user " + service->name + " (the service) cannot read " + path +
                                       " (" + denial->reason + ")" +
                                       (denial->fix.empty() ? "" : "; fix: " + denial->fix)});
    }
}

std::vector<TSettingsProblem> CheckSettingsFile(
    const std::string& path, const TSettingsLayout& layout,
    const std::function<void(const TProfileFile& readable, TConfigFileChecks& files)>& checkFiles) {
    TProfileFile file;
    if (const auto error = file.Load(path)) {
        return {{0, *error}};
    }
    std::vector<TSettingsProblem> problems = SettingsFileProblems(file, layout);
    TConfigFileChecks files(file, problems);
    files.ServiceUserReads(path, 0);
    // checkFiles sees the values it would get at a start, while problems still holds the range
    // problems found in the file as it is.
    checkFiles(WithoutOutOfRangeValues(file, layout), files);
    return problems;
}

int ReportConfigCheck(const std::string& settingsPath, std::vector<TSettingsProblem> problems,
                      std::ostream& out) {
    std::stable_sort(
        problems.begin(), problems.end(),
        [](const TSettingsProblem& a, const TSettingsProblem& b) { return a.line < b.line; });
    for (const TSettingsProblem& problem : problems) {
        out << settingsPath;
        if (problem.line != 0) {
            out << ':' << problem.line;
        }
        out << ": " << problem.text << '\n';
    }
    // The closing line tells a missing file apart from one that exists, since both pass with no
    // problem.
    if (problems.empty()) {
        std::error_code ec;
        out << settingsPath
            << (std::filesystem::exists(settingsPath, ec)
                    ? ": no problems found\n"
                    : ": no such file, so a start takes the defaults; no problems found\n");
        return 0;
    }
    out << settingsPath << ": " << problems.size()
        << (problems.size() == 1 ? " problem\n" : " problems\n");
    return kUsageError;
}

}  // namespace brivanta::common
