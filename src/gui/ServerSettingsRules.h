#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "server/settings/ServerSetting.h"

namespace brivanta::gui {

// The address check of the LAN-port filter: the text read as four numbers
// (each after optional spaces and a sign, parted by one character each), none
// outside 0..255 and the last not 0; or an IPv6 address (brackets allowed).
// Returns the address in dotted decimal or compressed IPv6 form, or nothing
// when the check fails.
std::optional<std::string> CheckIpAddress(const std::string& text);

// True when a PCM stream's blocks of (blockSizePosition + 1) x 1024 bytes would
// be too short for the clients: below 23 by the measure
// blocks x 1024 x 8000 / (rate x bits).
bool NeedsBlockSizeAdvice(int formatTag, int blockSizePosition, int samplesPerSec,
                          int bitsPerSample);
extern const char* const kBlockSizeAdvice;

// Which controls of the settings dialog show (or are enabled) now.
struct TServerSettingsVisibility {
    bool delay = false;       // EDelay with LDelay: while "Autostart server" is checked
    bool lanGroup = false;    // GBExtLan with EExtPort: "From LAN port"
    bool extIp = false;       // EExtIP: "Only from IP" is checked
    bool extPid = false;      // EExtPID: "Interactive. PID"
    bool pluginPath = false;  // DEPlugins enabled: no plug-in in use
    bool operator==(const TServerSettingsVisibility&) const = default;
};
TServerSettingsVisibility VisibilityOf(bool autoStart, int extMode, bool extIpOnly,
                                       size_t pluginsInUse);

// The message of the first choice missing before a save, or empty.
std::string MissingChoice(bool device, bool rate, bool driver, bool format);

// The outputs page's values that Save checks.
struct TOutputChoices {
    int streamPort = 0;
    int extMode = 0;  // the LAN port counts only in mode 1
    int extPort = 0;
    int httpPort = 0;  // 0: off
    std::string httpMount;
    std::string icecastHost;  // empty: off
    std::string icecastMount;
    std::string icecastPassword;
};
// The message of the first output problem before a save, or empty. A mount
// holding a space or a control character is refused; one without the leading
// "/" is not (Save adds it).
std::string OutputProblem(const TOutputChoices& choices);

// The message of the relay section's problem before a save, or empty: a
// source set must read as host:port (an IPv6 address in brackets, a port of
// 1..65535), the buffer must lie within 0.1 to 65.5 seconds. An empty source
// (no relay) is no problem, whatever the buffer.
std::string RelayProblem(const std::string& source, double bufferSeconds);

// The message of the fallback's problem before a save, or empty: a file set
// must open and decode (its first samples are decoded now, so a file that
// cannot play is refused here rather than when the input fails); a source
// set must read as host:port. Empty (no fallback) is no problem.
std::string FallbackProblem(const server::TFallbackSetting& fallback);

// The message of the network page's problem before a save, or empty: a bind
// address set must be an IPv4 or IPv6 address; a status port set must differ
// from the HTTP port and the stream port (settings.Port); TLS or HTTPS needs
// both PEM files named.
std::string NetworkProblem(const server::TSetting& settings);

// The address a player opens for the HTTP output, or a note that it is off.
std::string PlayerUrl(int httpPort, const std::string& mount);

}  // namespace brivanta::gui
