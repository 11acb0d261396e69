#pragma once

#include <string>
#include <vector>

#include "common/SettingsCheck.h"

namespace brivanta::client {

// Every problem of a client's settings file that --check-config reports: a
// file that cannot be read, unknown keys and misspelt sections, values out
// of range or no number, and with Tls=1 a CA file or fingerprint that cannot
// be used, or a CA file the service user cannot read.
std::vector<common::TSettingsProblem> CheckSettingsFile(const std::string& path);

}  // namespace brivanta::client
