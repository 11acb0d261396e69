#include "server/engine/SettingsFile.h"

#include "common/SettingsCheck.h"

namespace brivanta::server {

common::SettingsReadStatus SettingsFile::Read(TSetting& settings, bool& author) const {
    const common::SettingsReadStatus status = server::ReadSettings(path_, settings, author);
    LogUnknownKeys(status);
    return status;
}

std::optional<TSetting> SettingsFile::Reload(const TSetting& running) const {
    TSetting saved;
    bool author = false;
    const common::SettingsReadStatus status =
        server::ReadSettings(path_, saved, author, common::SettingsPurpose::Reload);
    LogUnknownKeys(status);
    if (!status.ok) {
        log_("Settings not reloaded, the running ones stay: " + status.error);
        return std::nullopt;
    }
    log_("Settings changed");
    saved.Position = running.Position;
    return saved;
}

void SettingsFile::LogUnknownKeys(const common::SettingsReadStatus& status) const {
    for (const common::SettingsProblem& unknown : status.unknownKeys) {
        log_(common::SettingsLogLine(unknown));
    }
}

}  // namespace brivanta::server
