/*
 * Checks the settings dialog's entries before a save and works out what the dialog shows. Each
 * Problem function returns the message of the first failing check in its own order, or an empty
 * string when all pass. CheckIpAddress and NeedsBlockSizeAdvice work on raw numbers and text. The
 * relay, fallback and network checks use the shared host:port and address parsers. FallbackProblem
 * also opens the file once to try it.
 */
#include "gui/ServerSettingsRules.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "audio/FallbackSource.h"
#include "common/HostPort.h"
#include "common/NetAddress.h"
#include "server/settings/ServerSetting.h"

namespace brivanta::gui {

namespace {

// Reads an integer from the start of text: optional spaces, an optional sign,
// decimal digits. stop is the index of the first character not used, or
// text.size() when all was used.
int64_t ReadInteger(const std::string& text, size_t& stop) {
    // Leading spaces are skipped, but no other whitespace is; on empty text the result is 0 with
    // stop 0.
    size_t at = 0;
    while (at < text.size() && text[at] == ' ') {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    int64_t value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        // Beyond any byte value already; stop growing so it cannot overflow.
        if (value < 100000) {
            value = value * 10 + (text[at] - '0');
        }
        ++at;
    }
    stop = at;
    return negative ? -value : value;
}

bool IsCleanMount(const std::string& mount) {
    return std::none_of(mount.begin(), mount.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Everything up to and including the space, plus DEL, counts as unclean; bytes from 0x80
        // up pass.
        return byte <= ' ' || byte == 0x7F;
    });
}

}  // namespace

const char* const kBlockSizeAdvice =
    "Increase the size of block. This PCM compression requires middle or large block sizes\n"
    "Ignoring of this advice can result in incorrect work of clients. Choose \"Yes\"!";

std::optional<std::string> CheckIpAddress(const std::string& text) {
    // IPv6 is tried first because the dotted reader below would read "::1" as numbers and
    // separators.
    if (const auto address = common::TNetAddress::Parse(text); address && address->IsIPv6()) {
        return address->Text();
    }
    std::string rest = text;
    int64_t numbers[4] = {};
    for (int i = 0; i < 4; ++i) {
        size_t stop = 0;
        numbers[i] = ReadInteger(rest, stop);
        if (numbers[i] < 0 || numbers[i] > 255) {
            return std::nullopt;
        }
        if (stop < rest.size()) {
            rest.erase(0, stop + 1);
        } else if (i < 3) {
            return std::nullopt;
        }
    }
    if (numbers[3] == 0) {
        return std::nullopt;
    }
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
           std::to_string(numbers[2]) + "." + std::to_string(numbers[3]);
}

bool NeedsBlockSizeAdvice(int formatTag, int blockSizePosition, int samplesPerSec,
                          int bitsPerSample) {
    // Only format tag 1 is checked; a zero or negative rate or bit depth returns false and so
    // never divides by zero.
    if (formatTag != 1 || samplesPerSec <= 0 || bitsPerSample <= 0) {
        return false;
    }
    // For example, position 0 at 44100 Hz and 16 bits gives 1024 x 8000 / 705600 ≈ 11.6, so the
    // advice shows. Position 1 gives ≈ 23.2, so it does not.
    const double measure = (blockSizePosition + 1) * 1024.0 * 8000.0 /
                           (static_cast<double>(samplesPerSec) * bitsPerSample);
    return measure < 23;
}

TServerSettingsVisibility VisibilityOf(bool autoStart, int extMode, bool extIpOnly,
                                       size_t pluginsInUse) {
    TServerSettingsVisibility visible;
    visible.delay = autoStart;
    visible.lanGroup = extMode == 1;
    visible.extIp = extIpOnly;
    visible.extPid = extMode == 2;
    visible.pluginPath = pluginsInUse == 0;
    return visible;
}

std::string MissingChoice(bool device, bool rate, bool driver, bool format) {
    if (!device) {
        return "Select input device!";
    }
    if (!rate) {
        return "Select frequence!";
    }
    if (!driver) {
        return "Select driver!";
    }
    if (!format) {
        return "Select codec/bitrate!";
    }
    return {};
}

std::string RelayProblem(const std::string& source, double bufferSeconds) {
    if (source.empty()) {
        return {};
    }
    std::string error;
    if (!common::ParseHostPort(source, error)) {
        return "Enter the relay's source as host:port: " + error;
    }
    // Written as a negated range so that a NaN buffer also fails.
    if (!(bufferSeconds >= server::kRelayBufferMin && bufferSeconds <= server::kRelayBufferMax)) {
        return "The relay's buffer must lie within 0.1 to 65.5 seconds!";
    }
    return {};
}

std::string FallbackProblem(const server::TFallbackSetting& fallback) {
    std::string error;
    if (!fallback.Source.empty() && !common::ParseHostPort(fallback.Source, error)) {
        return "Enter the fallback's source as host:port: " + error;
    }
    if (fallback.File.empty()) {
        return {};
    }
    // The stream's rate is not known here; any rate shows whether it decodes.
    audio::TFallbackSource source;
    // The decoder lives only for this check and is released on return; the file is opened again
    // when the fallback is used.
    if (!source.Open(fallback.File, common::MakePcmFormat(44100, 2, 16), error)) {
        return "Fallback file: " + error;
    }
    return {};
}

std::string OutputProblem(const TOutputChoices& choices) {
    // Port 0 turns the HTTP output off, so neither port comparison applies then; the LAN port
    // counts only in mode 1.
    if (choices.httpPort != 0 && choices.httpPort == choices.streamPort) {
        return "The HTTP port must differ from the stream port!";
    }
    if (choices.httpPort != 0 && choices.extMode == 1 && choices.httpPort == choices.extPort) {
        return "The HTTP port must differ from the LAN port for external data!";
    }
    if (!IsCleanMount(choices.httpMount)) {
        return "The HTTP mount must not contain spaces or control characters!";
    }
    if (!IsCleanMount(choices.icecastMount)) {
        return "The Icecast mount must not contain spaces or control characters!";
    }
    if (!choices.icecastHost.empty() && choices.icecastPassword.empty()) {
        return "Enter the Icecast source password: Icecast refuses a source without one!";
    }
    return {};
}

std::string NetworkProblem(const server::TSetting& settings) {
    const server::THttpSetting& http = settings.Http;
    // The pointers refer into settings, which outlives the loop.
    const std::pair<const char*, const std::string*> addresses[] = {
        {"HTTP bind address", &http.Bind}, {"Status bind address", &http.StatusBind}};
    for (const auto& [name, address] : addresses) {
        if (!address->empty() && !common::TNetAddress::Parse(*address)) {
            return std::string(name) + ": \"" + *address + "\" is not an IPv4 or IPv6 address";
        }
    }
    // A status port of 0 is not compared.
    if (http.StatusPort != 0 &&
        (http.StatusPort == http.Port || http.StatusPort == settings.Port)) {
        return "The status port must differ from the HTTP port and the stream port!";
    }
    // Either TLS flag alone needs both files named.
    if ((settings.Tls || http.Tls) &&
        (settings.TlsCertificate.empty() || settings.TlsKey.empty())) {
        return "TLS needs the certificate's file and its key's file!";
    }
    return {};
}

std::string PlayerUrl(int httpPort, const std::string& mount) {
    // Port 0 is reported as off instead of giving an address that would never answer.
    if (httpPort == 0) {
        return "HTTP output off (port 0)";
    }
    return "http://<this host>:" + std::to_string(httpPort) + server::NormalisedMount(mount);
}

}  // namespace brivanta::gui
