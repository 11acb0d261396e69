#pragma once

#include <string>
#include <vector>

#include "common/SettingsCheck.h"

namespace brivanta::server {

// Every problem of a server's settings file that --check-config reports: a
// file that cannot be read, unknown keys and misspelt sections, values out
// of range or no number, and the TLS files in use (the ports' certificate
// and key, the CA files and fingerprints of the Icecast output and the
// relay) that cannot be used, or that the service user cannot read.
std::vector<common::TSettingsProblem> CheckSettingsFile(const std::string& path);

}  // namespace brivanta::server
