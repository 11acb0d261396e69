#pragma once

#include <functional>
#include <memory>
#include <string>

#include "audio/ACM.h"
#include "audio/WaveDevice.h"
#include "client/report/ClientLink.h"
#include "client/report/ClientLog.h"
#include "common/Clock.h"

namespace brivanta::client {

// What the client engine works with; everything outlives the engine.
struct TClientEnvironment {
    common::IClock& clock;
    audio::IWaveBackend& devices;
    IClientLink& link;
    TClientLog& log;
    std::shared_ptr<audio::msacm::IAcm> codecs = audio::msacm::CreateCodecLayer();
    std::string settingsPath;
    // Sets the computer's UTC clock (the SynhroTime key); failures are silent.
    std::function<void(common::DayCount)> setSystemTime;
    // How a step that lacks bytes from the server may wait for them (socket,
    // poll events): not at all in the programs, where the loop's watch on the
    // socket brings them. Tests that drive the engine on a virtual clock let
    // the real network catch up here.
    std::function<void(int, short)> awaitNetwork;
    // The folder of the local control link's socket; empty: no link.
    std::string linkFolder;
};

}  // namespace brivanta::client
