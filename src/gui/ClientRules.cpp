/*
 * Turns client state and settings values into what the client window and settings dialog show, and
 * checks the values a settings save would write. The show bar helpers chain: ShowBarColour picks a
 * target colour, ShowBarFillColour blends it into the background through GetGradColor by how full
 * the bar is, and ShowBarPixels sizes the filled part. The layout, gauge and buffer-text helpers
 * depend only on their arguments. Each save check returns its first problem as a message, or an
 * empty string, so callers can run them in turn and stop at the first non-empty one.
 */
#include "gui/ClientRules.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "audio/FallbackSource.h"
#include "common/AlarmCommand.h"
#include "common/HostPort.h"
#include "common/NetAddress.h"
#include "common/TlsFingerprint.h"

namespace brivanta::gui {

namespace {

// Any format the player may ask for: the check is whether the file decodes.
constexpr common::TWaveFormatEx kFallbackCheckFormat = common::MakePcmFormat(44100, 2, 16);

// Takes the 8-bit channel that starts at bit shift: 16 for red, 8 for green, 0 for blue in
// 0xRRGGBB.
int Component(uint32_t colour, int shift) {
    return static_cast<int>((colour >> shift) & 0xFF);
}

}  // namespace

uint32_t GetGradColor(uint32_t color1, uint32_t color2, double fraction) {
    uint32_t blended = 0;
    for (const int shift : {16, 8, 0}) {
        const int c1 = Component(color1, shift);
        const int c2 = Component(color2, shift);
        // Fraction 1 gives c1 and fraction 0 gives c2; fractions outside 0..1 overshoot and are
        // clamped on the next line. Example: red 0xFF0000 over the background 0xE0E6DF at 0.5
        // gives red trunc(31 x 0.5 + 224) = 239, green trunc(-230 x 0.5 + 230) = 115 and blue
        // trunc(111.5) = 111, so 0xEF736F.
        const auto value = static_cast<int>(std::trunc((c1 - c2) * fraction + c2));
        blended |= static_cast<uint32_t>(std::clamp(value, 0, 255)) << shift;
    }
    return blended;
}

uint32_t ShowBarColour(client::TShowTarget target) {
    switch (target) {
        case client::stReturn:
            return kShowGreen;
        case client::stSilence:
            return kShowOlive;
        case client::stBreak:
            break;
    }
    // stBreak, and any value not listed above, ends here at red.
    return kShowRed;
}

uint32_t ShowBarFillColour(const client::TShowBar& bar) {
    return GetGradColor(ShowBarColour(bar.target), kShowBackground, bar.fill);
}

// The fill is clamped first, so 1.5 covers the whole width and a negative fill covers none; 200
// pixels at 0.333 give trunc(66.6) = 66.
int ShowBarPixels(int width, double fill) {
    return static_cast<int>(std::trunc(width * std::clamp(fill, 0.0, 1.0)));
}

QColor StateColor(const client::TClientStatus& status) {
    switch (status.state) {
        case client::csStop:
            return QColor(0, 0, 0);
        case client::csOffline:
        case client::csConnect:
            return QColor(255, 0, 0);
        case client::csLogin:
            return QColor(0, 128, 0);
        case client::csOnline:
            break;
    }
    // Only online states reach here; a correction or rebuild in progress wins over a silence, so
    // both at once show blue.
    if (status.correction != 0 || status.rebuild != 0) {
        return QColor(0, 0, 255);
    }
    if (status.stateText == "Silence") {
        return QColor(128, 128, 0);
    }
    return QColor(0, 128, 0);
}

// Example: 2.5 s buffered against a high level of 2 s gives maximum 200, a value of 250 clamped to
// 200 and the text "2.50 sec"; a high level below 0.01 s truncates to 0 and is raised to 1.
TBufferGauge BufferGaugeOf(double buffered, double highLevel) {
    TBufferGauge gauge;
    // A top of 0 would turn the gauge into a busy indicator.
    gauge.maximum = std::max(1, static_cast<int>(std::trunc(highLevel * 100)));
    gauge.value = std::clamp(static_cast<int>(std::trunc(buffered * 100)), 0, gauge.maximum);
    gauge.text = QString::asprintf("%4.2f sec", buffered);
    return gauge;
}

TClientLayout ClientLayoutOf(int width, int height, bool showBar) {
    TClientLayout layout;
    layout.led = QRect(2, 2, width - 4, 28);
    layout.status = QRect(4, 32, 100, 25);
    layout.setting = QRect(width - 25 - 4, 32, 25, 25);
    // The buffer gauge is placed leftwards from the setting button and the run area takes what is
    // left after the status label. With width 400 the setting button starts at 371, the gauge at
    // 267, and the run area at 106 with width 159. A narrower panel shrinks only the run area.
    layout.buffer = QRect(layout.setting.left() - 102 - 2, 32, 102, 25);
    layout.run = QRect(106, 32, layout.buffer.left() - 106 - 2, 25);
    layout.show = QRect(4, 60, width - 8, 17);

    const int valueLeft = 55;
    const int valueWidth = width - valueLeft - 4;
    int top = showBar ? 87 : 65;
    // Each value sits 3 pixels above its caption, and the next row starts 24 pixels lower. With
    // the show bar the five rows start at 87, 111, 135, 159 and 183, so the link lands at 207 and
    // the log at 231.
    auto row = [&](QRect& caption, QRect& value, int valueHeight) {
        caption = QRect(8, top, valueLeft - 8 - 2, 17);
        value = QRect(valueLeft, top - 3, valueWidth, valueHeight);
        top += 24;
    };
    row(layout.volumeCaption, layout.volume, 20);
    row(layout.deviceCaption, layout.device, 21);
    row(layout.serverCaption, layout.server, 21);
    row(layout.codecCaption, layout.codec, 21);
    row(layout.bitrateCaption, layout.bitrate, 21);
    // The information label is right-aligned over the free width, so that no
    // caption is cut.
    layout.link = QRect(8, top, width - 8 - 4, 20);
    const int logTop = top + 24;
    // The log's height stays at 0 or more when the panel is shorter than the rows above it.
    layout.log = QRect(1, logTop, width - 2, std::max(0, height - logTop - 1));
    return layout;
}

// Returns the text of the first band whose upper bound the value does not exceed: 25 gives "Middle
// traffic line" and 26 gives "Heavy traffic line". Negative values and values above 150 give "No
// define".
const char* BufferLineText(int tenths) {
    struct Band {
        int upTo;
        const char* text;
    };
    static constexpr Band kBands[] = {{10, "High speed cable line"},
                                      {25, "Middle traffic line"},
                                      {40, "Heavy traffic line"},
                                      {80, "Wireless or sometimes breaking line"},
                                      {100, "Slowly or fairly often breaking line"},
                                      {150, "Bad or often breaking line"}};
    if (tenths < 0) {
        return "No define";
    }
    for (const Band& band : kBands) {
        if (tenths <= band.upTo) {
            return band.text;
        }
    }
    return "No define";
}

QString BufferSecondsText(int tenths) {
    // Tenths become seconds: 25 prints as "2.50 s".
    return QString::asprintf("%4.2f s", tenths / 10.0);
}

TClientSettingsVisibility ClientVisibilityOf(int workMode, int externalMode, bool showExtPassword,
                                             size_t pluginsInUse) {
    TClientSettingsVisibility visible;
    // Only work mode 2, the interactive mode with a PID, shows the interactive controls.
    visible.interactive = workMode == 2;
    // Hidden choices count as "Ignore".
    visible.lanPort = visible.interactive && externalMode == 2;
    // While the LAN port shows, exactly one of the two password flags is set, chosen by the show
    // box; otherwise both are false.
    visible.passwordPlain = visible.lanPort && showExtPassword;
    visible.passwordMasked = visible.lanPort && !showExtPassword;
    // The plug-in folder can be changed only while no plug-in is in use.
    visible.pluginPath = pluginsInUse == 0;
    return visible;
}

std::string ClientSaveError(bool deviceSelected, const std::string& serverIp) {
    if (!deviceSelected) {
        return "Select output device";
    }
    // Whitespace alone counts as no address; the address is trimmed only for this test.
    if (QString::fromStdString(serverIp).trimmed().isEmpty()) {
        return "Enter Server IP";
    }
    return {};
}

std::string ServerFingerprintError(bool tls, const std::string& fingerprint) {
    // Without TLS the fingerprint is not checked at all.
    return tls ? common::TlsFingerprintProblem("The server fingerprint", fingerprint) : "";
}

std::string BackupSaveError(const TBackupChoices& choices) {
    // Backups are checked first, then bind addresses, the fallback file and the alarm command. The
    // first failure is returned with a 1-based index, e.g. "Backup server 2: " followed by the
    // parser's message.
    for (size_t i = 0; i < std::size(choices.backups); ++i) {
        std::string error;
        if (!choices.backups[i].empty() && !common::ParseHostPort(choices.backups[i], error)) {
            return "Backup server " + std::to_string(i + 1) + ": " + error;
        }
    }
    for (size_t i = 0; i < std::size(choices.bindAddresses); ++i) {
        const std::string& address = choices.bindAddresses[i];
        if (!address.empty() && !common::TNetAddress::Parse(address)) {
            return "Bind address " + std::to_string(i + 1) + ": \"" + address +
                   "\" is not an IPv4 or IPv6 address";
        }
    }
    if (!choices.fallbackFile.empty()) {
        // Opening decodes the file's first samples, so a file that cannot play
        // is refused now rather than when the stream is down.
        audio::TFallbackSource source;
        std::string error;
        if (!source.Open(choices.fallbackFile, kFallbackCheckFormat, error)) {
            return "Fallback file: " + error;
        }
    }
    // The alarm command is checked last, and its message, empty or not, is the result.
    return common::AlarmCommandProblem(choices.alarmCommand);
}

}  // namespace brivanta::gui
