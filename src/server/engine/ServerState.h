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
    std::string caption;  // the window caption
    std::string statusText = "Server down";
    TLabelColour statusColour = TLabelColour::Red;
    bool statusClickable = false;  // during the start-up delay: "Click for drop delay"

    std::string labDevice, labDriver, labCodec, labFreq, labChannel;
    bool deviceOk = true, driverOk = true, codecOk = true;  // caption labels black, else red

    bool runVisible = true, stopVisible = false, settingVisible = true, runEnabled = false;
    bool showLogConnect = false;  // the "LogConnect" page (setting Author)
    bool minimiseRequested = false;
    uint64_t minimiseRequests = 0;  // counts the requests: a window minimises at each new one

    bool online = false;  // the stream listener is active
    int listeners = 0;    // slots Online
    size_t queue = 0;     // blocks queued
    uint16_t seq = 0;     // the last sequence number
    bool capturing = false;
    double levelLeft = -100, levelRight = -100;
    // The connections view; shared between snapshots until it is built anew
    // (with thousands of listeners a copy per snapshot would cost more than
    // the rest of the snapshot).
    std::shared_ptr<const std::vector<TConnectionRow>> connections =
        std::make_shared<const std::vector<TConnectionRow>>();
    uint16_t streamPort = 0;    // the listener's port while online
    uint16_t httpPort = 0;      // the HTTP port's while it listens
    uint16_t externalPort = 0;  // the LAN port's while it listens

    std::vector<common::TAlarm> alarms;  // every alarm of the server (ServerAlarms), raised or not
    TSetting settings;                   // the settings in use
    std::vector<std::string> pluginsLoaded;  // file names of the plug-ins in the chain
    // The log view, newest first (at most 64), and how many entries have
    // entered it since the start.
    std::vector<TLogEntry> logRows;
    uint64_t logRowsAdded = 0;
    // The connection event list ("LogConnect"), oldest first; shared between
    // snapshots until it changes.
    std::shared_ptr<const std::vector<std::string>> helloLines =
        std::make_shared<const std::vector<std::string>>();
};

}  // namespace brivanta::server
