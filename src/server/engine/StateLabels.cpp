/*
 * Sets the display fields of a TServerState for each stage of the server's life and builds the
 * caption and the online log line. Each function changes only the fields it touches, so callers
 * combine them; ServerOnline, for example, applies Chain before setting the online status.
 */
#include "server/engine/StateLabels.h"

#include <cstdio>

#include "Version.h"

namespace brivanta::server::labels {

std::string TitleText() {
    // snprintf cuts the title to 64 bytes rather than writing past the buffer.
    char text[64];
    std::snprintf(text, sizeof text, "Brivanta (ver.%d.%d.%d.%d)", kVersionMajor, kVersionMinor,
                  kVersionPatch, kVersionBuild);
    return text;
}

void Caption(TServerState& s, const std::string& stationName) {
    // Built once, on the first call, because a function-local static is initialised only once.
    static const std::string title = TitleText();
    // A station named "Radio" gives "Radio : " followed by the title, and an empty name gives the
    // title alone.
    s.caption = stationName.empty() ? title : stationName + " : " + title;
}

void Status(TServerState& s, const std::string& text, TLabelColour colour) {
    s.statusText = text;
    s.statusColour = colour;
}

void DelayStarted(TServerState& s) {
    s.runVisible = s.stopVisible = s.settingVisible = false;
    s.statusClickable = true;
}

void DelayLeft(TServerState& s, int64_t leftMs) {
    char text[48];
    // Prints one decimal place, at least three characters wide: 2500 ms shows "Delay 2.5 s".
    std::snprintf(text, sizeof text, "Delay %3.1f s", leftMs / 1000.0);
    s.statusText = text;
}

void DelayOver(TServerState& s) {
    // Clears the countdown text; Stop stays hidden because the server is not online yet.
    s.statusText.clear();
    s.runVisible = s.settingVisible = true;
    s.stopVisible = false;
    s.statusClickable = false;
}

void Chain(TServerState& s, const TChainLabels& chain) {
    s.labDevice = chain.device;
    s.labFreq = chain.freq;
    s.labChannel = chain.channel;
    s.labDriver = chain.driver;
    s.labCodec = chain.codec;
    s.deviceOk = chain.deviceOk;
    s.driverOk = chain.driverOk;
    s.codecOk = chain.codecOk;
}

void ServerOnline(TServerState& s, const TChainLabels& chain, bool toTray) {
    Chain(s, chain);
    s.stopVisible = true;
    s.runVisible = false;
    Status(s, "Server online", TLabelColour::Navy);
    if (toTray) {
        // minimiseRequested is never cleared in this file, so a window can only spot a new request
        // by the counter rising.
        s.minimiseRequested = true;
        ++s.minimiseRequests;
    }
}

TChainLabels RelayChain(const std::string& origin, const protocol::TStreamParams* stream) {
    TChainLabels chain;
    chain.device = "Relay of " + origin;
    // Without stream parameters only the device label is set, and the other labels stay empty.
    if (stream) {
        chain.freq = std::to_string(stream->format.nSamplesPerSec) + " Hz";
        // Any channel count other than 1 shows as "Stereo".
        chain.channel = stream->format.nChannels == 1 ? "Mono" : "Stereo";
        chain.driver = stream->driverName;
        chain.codec = stream->formatName;
    }
    return chain;
}

void RelayWaiting(TServerState& s) {
    s.stopVisible = true;
    s.runVisible = false;
    Status(s, "Waiting for origin", TLabelColour::Red);
}

void EncoderClosed(TServerState& s) {
    s.stopVisible = false;
    s.runVisible = true;
}

void ServerDown(TServerState& s) {
    Status(s, "Server down", TLabelColour::Red);
}

void Ports(TServerState& s, uint16_t stream, uint16_t http, uint16_t external) {
    s.streamPort = stream;
    s.httpPort = http;
    s.externalPort = external;
}

std::string OnlineLine(const TChainLabels& chain, uint16_t streamPort, uint16_t httpPort) {
    std::string line = "Streaming on port " + std::to_string(streamPort) + ": " + chain.driver +
                       ", " + chain.codec;
    // An HTTP port of 0 leaves out the HTTP part: stream port 2102 with HTTP port 0 gives
    // "Streaming on port 2102: " followed by the driver and the codec.
    if (httpPort != 0) {
        line += "; HTTP port " + std::to_string(httpPort);
    }
    return line;
}

}  // namespace brivanta::server::labels
