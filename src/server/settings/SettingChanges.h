#pragma once

#include <cstdint>

#include "server/settings/ServerSetting.h"

namespace brivanta::server {

// What a saved settings change asks the running server to restart.
enum TSettingChange : uint32_t {
    scStream = 1,
    scDevice = 2,
    scExternal = 8,
    scBlockSize = 16,
    scMaxConnections = 32,
    scIcecast = 64,  // the Icecast output, the stream's name or the title's block type
    scHttp = 128,
    scRelay = 256,     // the relay's section: the input changes, the stream restarts
    scFallback = 512,  // the fallback input: loaded anew beside the running stream
};

// The change flags between the settings in use and newly saved ones.
uint32_t SettingChanges(const TSetting& before, const TSetting& after);

}  // namespace brivanta::server
