#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Alarms.h"
#include "server/engine/ConnectionsView.h"
#include "server/engine/ServerLog.h"
#include "server/settings/ServerSetting.h"

namespace brivanta::server {

enum class TLabelColour { Black, Red, Navy };

// What the server shows: published by the engine on its loop thread as an
// immutable snapshot, read by the window, the local link or the console.
struct TServerState {
    std::string Caption;  // the window caption
    std::string StatusText = "Server down";
    TLabelColour StatusColour = TLabelColour::Red;
    bool StatusClickable = false;  // during the start-up delay: "Click for drop delay"

    std::string LabDevice, LabDriver, LabCodec, LabFreq, LabChannel;
    bool DeviceOk = true, DriverOk = true, CodecOk = true;  // caption labels black, else red

    bool RunVisible = true, StopVisible = false, SettingVisible = true, RunEnabled = false;
    bool ShowLogConnect = false;  // the "LogConnect" page (setting Author)
    bool MinimiseRequested = false;
    uint64_t MinimiseRequests = 0;  // counts the requests: a window minimises at each new one

    bool Online = false;  // the stream listener is active
    int Listeners = 0;    // slots Online
    size_t Queue = 0;     // blocks queued
    uint16_t Seq = 0;     // the last sequence number
    bool Capturing = false;
    double LevelLeft = -100, LevelRight = -100;
    // The connections view; shared between snapshots until it is built anew
    // (with thousands of listeners a copy per snapshot would cost more than
    // the rest of the snapshot).
    std::shared_ptr<const std::vector<TConnectionRow>> Connections =
        std::make_shared<const std::vector<TConnectionRow>>();
    uint16_t StreamPort = 0;    // the listener's port while online
    uint16_t HttpPort = 0;      // the HTTP port's while it listens
    uint16_t ExternalPort = 0;  // the LAN port's while it listens

    std::vector<common::TAlarm> Alarms;  // every alarm of the server (ServerAlarms), raised or not
    TSetting Settings;                   // the settings in use
    std::vector<std::string> PluginsLoaded;  // file names of the plug-ins in the chain
    // The log view, newest first (at most 64), and how many entries have
    // entered it since the start.
    std::vector<TLogEntry> LogRows;
    uint64_t LogRowsAdded = 0;
    // The connection event list ("LogConnect"), oldest first; shared between
    // snapshots until it changes.
    std::shared_ptr<const std::vector<std::string>> HelloLines =
        std::make_shared<const std::vector<std::string>>();
};

}  // namespace brivanta::server
