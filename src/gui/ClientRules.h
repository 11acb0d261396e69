#pragma once

#include <QColor>
#include <QRect>
#include <QString>
#include <cstdint>
#include <string>

#include "client/report/ClientStatus.h"

namespace brivanta::gui {

// The show bar's background and its colours.
inline constexpr uint32_t kShowBackground = 0xE0E6DF;
inline constexpr uint32_t kShowRed = 0xFF0000;
inline constexpr uint32_t kShowGreen = 0x008000;
inline constexpr uint32_t kShowOlive = 0x808000;

// The show bar's colour for what it counts towards: red towards a break,
// green towards the return of the connection or the sound, olive towards a
// silence.
uint32_t ShowBarColour(client::TShowTarget target);
// The colour the filled part of the show bar is drawn in: its colour blended
// with the background by how far it is filled.
uint32_t ShowBarFillColour(const client::TShowBar& bar);

// Blends two 0xRRGGBB colours component by component:
// trunc((c1 - c2) x fraction + c2), each kept within 0..255.
uint32_t GetGradColor(uint32_t color1, uint32_t color2, double fraction);

// How many of width pixels a show bar filled to fill (0..1) covers.
int ShowBarPixels(int width, double fill);

// The status label's colour: blue while the rate is corrected or the buffer
// rebuilt, olive while a silence waits for the sound, else the state's colour.
QColor StateColor(const client::TClientStatus& status);

// The buffer gauge: its top, value (never above the top) and text.
struct TBufferGauge {
    int maximum = 1;
    int value = 0;
    QString text;
};
TBufferGauge BufferGaugeOf(double buffered, double highLevel);

// Where the client window's parts sit in a player panel of width x height
// pixels: rows 24 pixels apart, starting lower when the show bar shows; the
// meter, the show bar, the value column and the log take the free width, the
// log the free height below the information label.
struct TClientLayout {
    QRect led, status, run, buffer, setting, show;
    QRect volumeCaption, volume;
    QRect deviceCaption, device;
    QRect serverCaption, server;
    QRect codecCaption, codec;
    QRect bitrateCaption, bitrate;
    QRect link, log;
};
TClientLayout ClientLayoutOf(int width, int height, bool showBar);

// The caption of the buffer slider's line kind, by tenths of a second.
const char* BufferLineText(int tenths);
// The buffer slider's value in seconds: "%4.2f s".
QString BufferSecondsText(int tenths);

// Which controls of the client settings dialog show now.
struct TClientSettingsVisibility {
    bool interactive =
        false;             // EPID, page "Interactive", GBSilence, RGExternalMode, CBOriginalLevel
    bool lanPort = false;  // the LAN-port address, port, labels and "Show" box
    bool passwordMasked = false;  // EExtPass
    bool passwordPlain = false;   // EExtPassV
    bool pluginPath = false;      // DEPlugins enabled: no plug-in in use
    bool operator==(const TClientSettingsVisibility&) const = default;
};
TClientSettingsVisibility ClientVisibilityOf(int workMode, int externalMode, bool showExtPassword,
                                             size_t pluginsInUse);

// The message of the first check a save fails, or empty.
std::string ClientSaveError(bool deviceSelected, const std::string& serverIp);

// The message when TLS is on and the server fingerprint is set but does not
// read as a SHA-256 fingerprint, or empty.
std::string ServerFingerprintError(bool tls, const std::string& fingerprint);

// The backup page's values that Save checks, trimmed; empty ones are unset.
struct TBackupChoices {
    std::string backups[3];        // host:port
    std::string bindAddresses[2];  // address literals
    std::string fallbackFile;
    std::string alarmCommand;
};
// The message of the first backup value a save refuses, or empty: a backup
// that does not read as host:port, a bind address that is no IPv4 or IPv6
// address, a fallback file that cannot be opened and decoded, an alarm
// command that is no executable file.
std::string BackupSaveError(const TBackupChoices& choices);

}  // namespace brivanta::gui
