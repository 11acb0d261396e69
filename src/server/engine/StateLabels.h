#pragma once

#include <string>

#include "server/chain/SendChainBuilder.h"
#include "server/engine/ServerState.h"

namespace brivanta::server {

// The window's labels: every text, colour and button the engine shows,
// composed here from what the engine knows, so that the engine states what
// happened and this unit says how it looks. Each function changes the working
// copy of the state; the engine publishes it. Loop thread, no state of its own.
namespace labels {

// "Brivanta (ver.a.b.c.d)", the program's title with its version.
std::string TitleText();
// The caption: the station's name before the title, when it has one.
void Caption(TServerState& s, const std::string& stationName);
void Status(TServerState& s, const std::string& text, TLabelColour colour);

// The start-up delay: only the status shows, as a count-down one may click.
void DelayStarted(TServerState& s);
void DelayLeft(TServerState& s, int64_t leftMs);
void DelayOver(TServerState& s);

void Chain(TServerState& s, const TChainLabels& chain);
// The stream is on the air: the chain as it runs, Stop instead of Run, the
// status, and a request to minimise when the settings ask for the tray.
void ServerOnline(TServerState& s, const TChainLabels& chain, bool toTray);
// A relay's chain: the origin in place of the device, the origin's stream
// in place of the codec (nothing of it before the origin has answered).
TChainLabels RelayChain(const std::string& origin, const protocol::TStreamParams* stream);
// A relay runs and waits for its origin's stream: Stop instead of Run.
void RelayWaiting(TServerState& s);
// The encoder closed: Run comes back.
void EncoderClosed(TServerState& s);
void ServerDown(TServerState& s);
void Ports(TServerState& s, uint16_t stream, uint16_t http, uint16_t external);

// The log line that follows "Server online": where listeners connect and
// what they receive, e.g. "Streaming on port 2102: MPEG Layer-3 (LAME),
// 128 kbit/s, 44100 Hz, Stereo; HTTP port 8000". No HTTP part without one.
std::string OnlineLine(const TChainLabels& chain, uint16_t streamPort, uint16_t httpPort);

}  // namespace labels
}  // namespace brivanta::server
