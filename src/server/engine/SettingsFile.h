#pragma once

#include <optional>
#include <string>

#include "common/ProfileSettings.h"
#include "server/net/LogFunction.h"
#include "server/settings/ServerSetting.h"

namespace brivanta::server {

// The server's settings file as the engine reads it: at start-up, and again
// on a reload; the keys the server does not read are logged, one line each.
//
// Threads: the engine's loop thread: every call.
class TSettingsFile {
  public:
    TSettingsFile(std::string path, LogFn log) : path_(std::move(path)), log_(std::move(log)) {}

    common::TSettingsReadStatus Read(TSetting& settings, bool& author) const;
    // The file read again, keeping the running window's position; nothing
    // (logged: the running settings stay) when it does not read, since a
    // broken file must not take a running server off the air.
    std::optional<TSetting> Reload(const TSetting& running) const;

  private:
    void LogUnknownKeys(const common::TSettingsReadStatus& status) const;

    const std::string path_;
    const LogFn log_;
};

}  // namespace brivanta::server
