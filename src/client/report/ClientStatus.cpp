/*
 * Turns a TClientStatus snapshot into the texts the window and the status port show: the caption,
 * the status label, the server row, one line per path, and a JSON object. StateName gives each
 * state's label, and StateWord lowers it so the JSON carries the same words in lower case.
 * StatusText picks the label from the state, the steering and a reported silence. StatusJson joins
 * the fields by string concatenation in a fixed key order, formatting fractional values with
 * Fixed. No function here keeps state; each reads only its arguments and the version constants.
 */
#include "client/report/ClientStatus.h"

#include "Version.h"
#include "common/Utils.h"

#include <cctype>
#include <cstdio>

namespace brivanta::client {

namespace {

// A fixed count of decimals: Fixed(1.23456, 3) is "1.235" and Fixed(-100, 1) is "-100.0"; snprintf
// cuts anything past 63 characters rather than writing beyond text.
std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

}  // namespace

std::string ProgramCaption(const std::string& name) {
    char caption[96];
    std::snprintf(caption, sizeof caption, "Brivanta Client (ver.%d.%d.%d.%d)", kVersionMajor,
                  kVersionMinor, kVersionPatch, kVersionBuild);
    return name.empty() ? std::string(caption) : name + " : " + caption;
}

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
    // Reached only by a value outside the enum, which the uint8_t base type allows; such a value
    // is labelled "Stop".
    return "Stop";
}

std::string StateWord(std::string_view label) {
    std::string word(label);
    for (char& c : word) {
        // tolower needs a value representable as unsigned char, so the cast keeps bytes above 127
        // from arriving as negative ints.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return word;
}

std::string StatusText(TClientState state, int32_t steering, bool silenceReported) {
    // Steering outranks silence: online with steering -3 and a reported silence gives "Overtake".
    // Silence shows only while steering is 0, and a state other than csOnline ignores both.
    if (state == csOnline && steering < 0) {
        return "Overtake";
    }
    if (state == csOnline && steering > 0) {
        return "Increase";
    }
    if (state == csOnline && silenceReported) {
        return "Silence";
    }
    return StateName(state);
}

std::string ServerRowText(const TClientStatus& status) {
    std::string text;
    // An empty paths vector also takes this branch and shows status.server.
    if (status.paths.size() < 2) {
        text = status.server;
    } else {
        for (const TPathStatus& path : status.paths) {
            text += (text.empty() ? "" : ", ") + path.server + " (" + StateName(path.state) + ")";
        }
    }
    return status.fallback ? text + " (fallback file playing)" : text;
}

std::string PathLines(const TClientStatus& status) {
    if (status.paths.size() < 2) {
        return {};
    }
    std::string lines;
    for (size_t i = 0; i < status.paths.size(); ++i) {
        const TPathStatus& path = status.paths[i];
        // Lines are numbered from 1 although i starts at 0, and a newline goes only between lines,
        // none after the last.
        lines += (i > 0 ? "\n" : "") + std::string("Path ") + std::to_string(i + 1) + ": " +
                 path.server + ", " + StateName(path.state) + ", " + std::to_string(path.first) +
                 " first, " + std::to_string(path.duplicates) + " duplicates, " +
                 std::to_string(path.reconnects) + " reconnects";
    }
    return lines;
}

std::string StatusJson(const TClientStatus& s) {
    std::string json = "{";
    // Uses stateText, not state, so the key reads whatever label the engine set, lower-cased, e.g.
    // "overtake" while the queue is steered down.
    json += "\"state\":" + common::JsonText(StateWord(s.stateText));
    json += ",\"buffered\":" + Fixed(s.buffered, 3);
    json += ",\"correction\":" + std::to_string(s.correction);
    json += ",\"next_seq\":" + std::to_string(s.nextSeq);
    json += ",\"connects\":" + std::to_string(s.connects);
    json += ",\"high_level\":" + Fixed(s.highLevel, 3);
    json += ",\"buffer_target\":" + Fixed(s.bufferTarget, 3);
    json += ",\"prefill\":" + Fixed(s.prefill, 3);
    // No estimate yet is written as JSON null, not 0, so a reader can tell an unknown drift from
    // zero drift.
    json += ",\"drift_ppm\":" + (s.driftPpm ? Fixed(*s.driftPpm, 1) : std::string("null"));
    json += ",\"blocks_lost\":" + std::to_string(s.blocksLost);
    json += std::string(",\"overflow\":") + (s.overflow ? "true" : "false");
    json += ",\"rebuild\":" + std::to_string(s.rebuild);
    json += ",\"corrected_chunks\":" + std::to_string(s.correctedChunks);
    json += ",\"dropped_bytes\":" + std::to_string(s.droppedBytes);
    // Only dsOpen counts as open; dsNone and dsMissing both give false.
    json += std::string(",\"device_open\":") + (s.deviceState == dsOpen ? "true" : "false");
    json += ",\"left_db\":" + Fixed(s.leftDb, 1);
    json += ",\"right_db\":" + Fixed(s.rightDb, 1);
    json += ",\"device\":" + common::JsonText(s.device);
    json += ",\"server\":" + common::JsonText(s.server);
    json += ",\"codec\":" + common::JsonText(s.codec);
    json += ",\"bitrate\":" + common::JsonText(s.bitrate);
    json += ",\"volume\":" + std::to_string(s.volume);
    json += std::string(",\"fallback\":") + (s.fallback ? "true" : "false");
    json += ",\"alarms\":" + common::RaisedAlarmsJson(s.alarms);
    json += ",\"paths\":[";
    for (size_t i = 0; i < s.paths.size(); ++i) {
        const TPathStatus& path = s.paths[i];
        // A comma goes before every object but the first, so no paths gives "paths":[].
        json += i > 0 ? ",{" : "{";
        json += "\"server\":" + common::JsonText(path.server);
        // The path's state goes through StateName and then StateWord, so it reads as "online",
        // "connect" and so on.
        json += ",\"state\":" + common::JsonText(StateWord(StateName(path.state)));
        json += ",\"first\":" + std::to_string(path.first);
        json += ",\"duplicates\":" + std::to_string(path.duplicates);
        json += ",\"reconnects\":" + std::to_string(path.reconnects);
        json += ",\"standby\":" + std::to_string(path.standby);
        json += "}";
    }
    json += "]}";
    return json;
}

}  // namespace brivanta::client
