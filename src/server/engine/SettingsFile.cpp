/*
 * Wraps ReadSettings for the engine: every read logs each key that the reader reported as unknown,
 * and a reload that fails keeps the running settings and logs why.
 */
#include "server/engine/SettingsFile.h"

#include "common/SettingsCheck.h"

namespace brivanta::server {

common::TSettingsReadStatus TSettingsFile::Read(TSetting& settings, bool& author) const {
    const common::TSettingsReadStatus status = server::ReadSettings(path_, settings, author);
    LogUnknownKeys(status);
    return status;
}

// Reads into a fresh TSetting, so the running settings are untouched on failure. On success the
// running Position is copied in, because ReadSettings reset it.
std::optional<TSetting> TSettingsFile::Reload(const TSetting& running) const {
    TSetting saved;
    bool author = false;
    const common::TSettingsReadStatus status =
        server::ReadSettings(path_, saved, author, common::TSettingsPurpose::Reload);
    // Runs before the ok check, so unknown keys are logged even when the reload fails.
    LogUnknownKeys(status);
    if (!status.ok) {
        log_("Settings not reloaded, the running ones stay: " + status.error);
        return std::nullopt;
    }
    log_("Settings changed");
    saved.Position = running.Position;
    return saved;
}

void TSettingsFile::LogUnknownKeys(const common::TSettingsReadStatus& status) const {
    for (const common::TSettingsProblem& unknown : status.unknownKeys) {
        log_(common::SettingsLogLine(unknown));
    }
}

}  // namespace brivanta::server
