/*
 * Turns the client's state into a status word and its full status into a one-line JSON object.
 * StatusText narrows the online state by the rate correction and the silence flag, and otherwise
 * falls back on StateName. StatusJson joins the fields by string concatenation. Text fields are
 * quoted through JsonText, and fractions are formatted through Fixed with a set number of
 * decimals.
 */
#include "client/ClientStatus.h"

#include <cstdio>

namespace brivanta::client {

namespace {

std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            // Eight bytes hold the six characters of the escape plus the terminator.
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// %.*f rounds to the given number of decimals: Fixed(1.23456, 3) gives "1.235" and Fixed(-100, 1)
// gives "-100.0".
std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

}  // namespace

const char* StateName(TClientState state) {
    switch (state) {
        case csStop:
            return "Stop";
        case csOffline:
            return "Offline";
        case csConnect:
            return "Connect";
        case csLogin:
            return "Login";
        case csOnline:
            return "Online";
    }
    // Reached only for a value outside the listed cases.
    return "Stop";
}

// The checks run in order, so the sign of the correction wins over silence. Online with correction
// -1 and silence reported gives "Overtake". Any state other than online ignores both and gives its
// StateName.
std::string StatusText(TClientState state, int32_t correction, bool silenceReported) {
    if (state == csOnline && correction < 0) {
        return "Overtake";
    }
    if (state == csOnline && correction > 0) {
        return "Increase";
    }
    if (state == csOnline && silenceReported) {
        return "Silence";
    }
    return StateName(state);
}

std::string StatusJson(const TClientStatus& s) {
    std::string json = "{";
    json += "\"state\":" + JsonText(s.stateText);
    json += ",\"buffered\":" + Fixed(s.buffered, 3);
    json += ",\"correction\":" + std::to_string(s.correction);
    json += ",\"next_seq\":" + std::to_string(s.nextSeq);
    json += ",\"connects\":" + std::to_string(s.connects);
    json += ",\"high_level\":" + Fixed(s.highLevel, 3);
    json += std::string(",\"overflow\":") + (s.overflow ? "true" : "false");
    json += ",\"corrected_chunks\":" + std::to_string(s.correctedChunks);
    json += ",\"dropped_bytes\":" + std::to_string(s.droppedBytes);
    // Only dsOpen counts as open; every other device state writes false.
    json += std::string(",\"device_open\":") + (s.deviceState == dsOpen ? "true" : "false");
    json += ",\"left_db\":" + Fixed(s.leftDb, 1);
    json += ",\"right_db\":" + Fixed(s.rightDb, 1);
    json += ",\"device\":" + JsonText(s.device);
    json += ",\"server\":" + JsonText(s.server);
    json += ",\"codec\":" + JsonText(s.codec);
    json += ",\"bitrate\":" + JsonText(s.bitrate);
    json += ",\"volume\":" + std::to_string(s.volume);
    json += "}";
    return json;
}

}  // namespace brivanta::client
