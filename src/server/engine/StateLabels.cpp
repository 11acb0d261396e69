#include "server/engine/StateLabels.h"

#include <cstdio>

#include "Version.h"

namespace brivanta::server::labels {

std::string TitleText() {
    char text[64];
    std::snprintf(text, sizeof text, "Brivanta (ver.%d.%d.%d.%d)", kVersionMajor, kVersionMinor,
                  kVersionPatch, kVersionBuild);
    return text;
}

void Caption(TServerState& s, const std::string& stationName) {
    static const std::string title = TitleText();
    s.Caption = stationName.empty() ? title : stationName + " : " + title;
}

void Status(TServerState& s, const std::string& text, TLabelColour colour) {
    s.StatusText = text;
    s.StatusColour = colour;
}

void DelayStarted(TServerState& s) {
    s.RunVisible = s.StopVisible = s.SettingVisible = false;
    s.StatusClickable = true;
}

void DelayLeft(TServerState& s, int64_t leftMs) {
    char text[48];
    std::snprintf(text, sizeof text, "Delay %3.1f s", leftMs / 1000.0);
    s.StatusText = text;
}

void DelayOver(TServerState& s) {
    s.StatusText.clear();
    s.RunVisible = s.SettingVisible = true;
    s.StopVisible = false;
    s.StatusClickable = false;
}

void Chain(TServerState& s, const ChainLabels& chain) {
    s.LabDevice = chain.device;
    s.LabFreq = chain.freq;
    s.LabChannel = chain.channel;
    s.LabDriver = chain.driver;
    s.LabCodec = chain.codec;
    s.DeviceOk = chain.deviceOk;
    s.DriverOk = chain.driverOk;
    s.CodecOk = chain.codecOk;
}

void ServerOnline(TServerState& s, const ChainLabels& chain, bool toTray) {
    Chain(s, chain);
    s.StopVisible = true;
    s.RunVisible = false;
    Status(s, "Server online", TLabelColour::Navy);
    if (toTray) {
        s.MinimiseRequested = true;
        ++s.MinimiseRequests;
    }
}

ChainLabels RelayChain(const std::string& origin, const protocol::TStreamParams* stream) {
    ChainLabels chain;
    chain.device = "Relay of " + origin;
    if (stream) {
        chain.freq = std::to_string(stream->format.nSamplesPerSec) + " Hz";
        chain.channel = stream->format.nChannels == 1 ? "Mono" : "Stereo";
        chain.driver = stream->driverName;
        chain.codec = stream->formatName;
    }
    return chain;
}

void RelayWaiting(TServerState& s) {
    s.StopVisible = true;
    s.RunVisible = false;
    Status(s, "Waiting for origin", TLabelColour::Red);
}

void EncoderClosed(TServerState& s) {
    s.StopVisible = false;
    s.RunVisible = true;
}

void ServerDown(TServerState& s) {
    Status(s, "Server down", TLabelColour::Red);
}

void Ports(TServerState& s, uint16_t stream, uint16_t http, uint16_t external) {
    s.StreamPort = stream;
    s.HttpPort = http;
    s.ExternalPort = external;
}

std::string OnlineLine(const ChainLabels& chain, uint16_t streamPort, uint16_t httpPort) {
    std::string line = "Streaming on port " + std::to_string(streamPort) + ": " + chain.driver +
                       ", " + chain.codec;
    if (httpPort != 0) {
        line += "; HTTP port " + std::to_string(httpPort);
    }
    return line;
}

}  // namespace brivanta::server::labels
