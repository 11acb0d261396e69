// The server settings dialog on the offscreen platform: what it fills in,
// what it shows, what Save checks and what it writes.

#include "gui/ServerSettingsDialog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <fstream>

#include "GuiTest.h"
#include "TempDir.h"
#include "server/FallbackFile.h"

namespace {

using namespace brivanta;
using gui::TServerSettingsDialog;

// Each test gets its own temporary folder and settings file. The dialog reports through callbacks
// that only record what happens: errors are kept in order, warnings are counted and answered with
// warningAnswer, and plug-in actions are kept as text. This lets tests compare the whole sequence.
struct ServerSettingsDialogTest : test::WithGuiApp, ::testing::Test {
    test::TempDir dir;
    std::string path = dir.Path("BrivantaServer.ini");
    std::vector<QString> errors;
    std::vector<std::string> pluginCalls;
    int warnings = 0;
    // This is what every warning returns; tests set it before Save to pick the answer to the
    // question the dialog asks.
    bool warningAnswer = true;
    std::unique_ptr<TServerSettingsDialog> dialog;

    // The settings as the server holds them: PCM 16 bit at 48 kHz.
    server::TSetting Settings() {
        // The file is rewritten so it holds only a device. Every other field therefore comes from
        // ReadSettings' defaults, and a later Stored() shows exactly what Save wrote.
        server::TSetting s;
        std::ofstream(path) << "[setting]\nDevice=Virtual tone\n";
        bool author = false;
        EXPECT_TRUE(server::ReadSettings(path, s, author).ok);
        s.SampleRate = 48000;
        s.Channels = 2;
        s.Driver = "PCM";
        s.Tag = 1;
        s.FormatIndex = 0;
        // The plug-in folder is the path that a load call reports, and the visibility test checks
        // for it.
        s.PluginPath = dir.Path("plugins");
        return s;
    }
    // Each call replaces the dialog. The unique_ptr destroys the previous one, so a test can open
    // the dialog again with new settings; the recorded errors and calls are kept.
    void Open(const server::TSetting& settings) {
        gui::TServerSettingsContext context;
        context.settingsPath = path;
        context.executablePath = "/opt/brivanta/BrivantaServer";
        context.autoStart.user = dir.Path("autostart");
        context.deviceNames = {"Virtual tone", "Virtual silence"};
        // The scan returns two names whatever the folder is, so the plug-in list always has two
        // rows.
        context.scanPlugins = [](const std::string&) {
            return std::vector<std::string>{"dsp_a.so", "dsp_b.so"};
        };
        context.loadPlugin = [this](const std::string& folder, const std::string& name) {
            pluginCalls.push_back("load " + folder + " " + name);
        };
        context.unloadPlugin = [this](const std::string& name) {
            pluginCalls.push_back("unload " + name);
        };
        context.configPlugin = [this](const std::string& name) {
            pluginCalls.push_back("config " + name);
        };
        // Errors and warnings are kept instead of shown, so nothing modal blocks the offscreen
        // test.
        context.messages.error = [this](QWidget*, const QString& text) { errors.push_back(text); };
        context.messages.warning = [this](QWidget*, const QString&) {
            ++warnings;
            return warningAnswer;
        };
        dialog = std::make_unique<TServerSettingsDialog>(settings, context);
        dialog->show();
    }
    // A missing widget fails the test with its object name but returns null, so the next use of it
    // crashes. The object names are part of what is tested.
    template <typename T>
    T* Find(const char* name) {
        T* widget = dialog->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // This reads back whatever is in the file now: either what Settings() wrote, or what the last
    // successful Save stored.
    server::TSetting Stored() {
        server::TSetting s;
        bool author = false;
        EXPECT_TRUE(server::ReadSettings(path, s, author).ok);
        return s;
    }
};

TEST_F(ServerSettingsDialogTest, FillsTheControlsFromTheSettings) {
    server::TSetting s = Settings();
    // The stored name differs from the offered "Virtual silence" only in case, and the combo box
    // still selects that entry.
    s.Device = "VIRTUAL SILENCE";  // selected ignoring case
    Open(s);
    EXPECT_EQ(Find<QComboBox>("CBDevice")->currentText(), "Virtual silence");
    EXPECT_EQ(Find<QComboBox>("CBFreq")->currentText(), "48000 Hz");
    EXPECT_EQ(Find<QComboBox>("CBChannel")->currentText(), "Stereo");
    EXPECT_EQ(Find<QComboBox>("CBDriver")->currentText(), "PCM");
    // The PCM entry's rate is 48000 samples × 2 channels × 16 bits = 1,536,000 bit/s, shown as
    // 1536 kbit/s.
    EXPECT_EQ(Find<QComboBox>("CBBitrate")->currentText(), "1536 kbit/s, 48000 Hz, Stereo, 16 bit");
    // The file written by Settings() sets no port, so 2102 is the default from ReadSettings.
    EXPECT_EQ(Find<QSpinBox>("EPort")->value(), 2102);
    EXPECT_EQ(Find<QSpinBox>("EPort")->toolTip(), "Port for connect Brivanta Clients");
    EXPECT_EQ(Find<QLineEdit>("EPassword")->echoMode(), QLineEdit::Password);
    Find<QCheckBox>("CBShow")->setChecked(true);
    EXPECT_EQ(Find<QLineEdit>("EPassword")->echoMode(), QLineEdit::Normal);
    // The autostart folder is empty, so the box starts unchecked.
    EXPECT_FALSE(Find<QCheckBox>("CBAutoStart")->isChecked());
    EXPECT_EQ(Find<QListWidget>("LBPlugin")->count(), 2);
}

TEST_F(ServerSettingsDialogTest, VisibilityRulesFollowTheControls) {
    Open(Settings());
    auto* autoStart = Find<QCheckBox>("CBAuto");
    auto* delay = Find<QSpinBox>("EDelay");
    auto* lan = Find<QGroupBox>("GBExtLan");
    auto* ip = Find<QLineEdit>("EExtIP");
    auto* pid = Find<QSpinBox>("EExtPID");
    // The box is unchecked first so that checking it afterwards is a real change, whatever its
    // starting state.
    autoStart->setChecked(false);
    EXPECT_FALSE(delay->isVisible());
    autoStart->setChecked(true);
    EXPECT_TRUE(delay->isVisible());

    // These are the external-data modes: 0 hides both the LAN group and the PID, 1 shows the LAN
    // group, and 2 shows the PID. The IP field appears only when IP-only is checked inside mode 1.
    EXPECT_TRUE(Find<QRadioButton>("RGExternal0")->isChecked());
    EXPECT_FALSE(lan->isVisible());
    EXPECT_FALSE(pid->isVisible());
    Find<QRadioButton>("RGExternal1")->setChecked(true);
    EXPECT_TRUE(lan->isVisible());
    EXPECT_FALSE(ip->isVisible());
    Find<QCheckBox>("RBExtIPOnly")->setChecked(true);
    EXPECT_TRUE(ip->isVisible());
    Find<QRadioButton>("RGExternal2")->setChecked(true);
    EXPECT_FALSE(lan->isVisible());
    EXPECT_TRUE(pid->isVisible());

    // The plug-in folder can change only while no plug-in is in use.
    auto* folder = Find<QLineEdit>("DEPlugins");
    EXPECT_TRUE(folder->isEnabled());
    // The second row is dsp_b.so; adding it moves it to the in-use list and calls loadPlugin.
    Find<QListWidget>("LBPlugin")->setCurrentRow(1);
    Find<QPushButton>("SBFilterAdd")->click();
    Find<QPushButton>("SBFilterAdd")->click();  // already in use: not twice
    EXPECT_EQ(Find<QListWidget>("LBUsePlugin")->count(), 1);
    EXPECT_FALSE(folder->isEnabled());
    auto* inUse = Find<QListWidget>("LBUsePlugin");
    // A double-click on an in-use row calls configPlugin with its name.
    emit inUse->itemDoubleClicked(inUse->item(0));
    inUse->setCurrentRow(0);
    Find<QPushButton>("SBFilterDel")->click();
    EXPECT_TRUE(folder->isEnabled());
    // Each acts at once on the running chain.
    EXPECT_EQ(pluginCalls, (std::vector<std::string>{"load " + dir.Path("plugins") + " dsp_b.so",
                                                     "config dsp_b.so", "unload dsp_b.so"}));
}

TEST_F(ServerSettingsDialogTest, BadExternalValuesFallBackToNone) {
    server::TSetting s = Settings();
    // A mode of 7 and a port of 80 are both out of range. The dialog shows mode 0 and the port
    // 2105 in their place, and the PID shows 1.
    s.ExtMode = 7;
    s.ExtPort = 80;
    Open(s);
    EXPECT_TRUE(Find<QRadioButton>("RGExternal0")->isChecked());
    EXPECT_EQ(Find<QSpinBox>("EExtPort")->value(), 2105);
    EXPECT_EQ(Find<QSpinBox>("EExtPID")->value(), 1);
}

// Save keeps the typed delay only while autostart is checked; here it stores 0. The name is stored
// without its outer spaces, and block size index 2 is stored as 2.
TEST_F(ServerSettingsDialogTest, SaveStoresDelay0WithoutAutoAndTrimsTheName) {
    Open(Settings());
    Find<QLineEdit>("bsName")->setText("  Morning FM ");
    Find<QCheckBox>("CBAuto")->setChecked(false);
    Find<QSpinBox>("EDelay")->setValue(30);
    Find<QComboBox>("CBBlockSize")->setCurrentIndex(2);
    ASSERT_TRUE(dialog->Save());
    EXPECT_TRUE(errors.empty());
    const server::TSetting stored = Stored();
    EXPECT_EQ(stored.Delay, 0);
    EXPECT_FALSE(stored.Auto);
    EXPECT_EQ(stored.Name, "Morning FM");
    EXPECT_EQ(stored.SampleRate, 48000);
    EXPECT_EQ(stored.Driver, "PCM");
    EXPECT_EQ(stored.BlockSize, 2);
    // Saved() returns what was just written, trimmed name included.
    EXPECT_EQ(dialog->Saved().Name, "Morning FM");

    // The same delay with autostart checked is stored as typed.
    Open(Settings());
    Find<QCheckBox>("CBAuto")->setChecked(true);
    Find<QSpinBox>("EDelay")->setValue(30);
    ASSERT_TRUE(dialog->Save());
    EXPECT_EQ(Stored().Delay, 30);
}

// The relay's rows: filled from the settings, saved with the password
// scrambled in the file, and a relay saves without a device or a codec.
TEST_F(ServerSettingsDialogTest, TheRelayRowsFillAndSaveAndNeedNoDeviceNorCodec) {
    server::TSetting settings = Settings();
    // The fields are: source, password, buffer in seconds, TLS, CA file and fingerprint.
    settings.Relay = {"hub.example:2102", "hub-pw", 4.5, false, "", ""};
    Open(settings);
    EXPECT_EQ(Find<QLineEdit>("ERelaySource")->text(), "hub.example:2102");
    EXPECT_EQ(Find<QLineEdit>("ERelayPassword")->text(), "hub-pw");
    EXPECT_EQ(Find<QLineEdit>("ERelayPassword")->echoMode(), QLineEdit::Password);
    EXPECT_DOUBLE_EQ(Find<QDoubleSpinBox>("ERelayBuffer")->value(), 4.5);

    Find<QLineEdit>("ERelaySource")->setText(" [2001:db8::1]:2200 ");
    Find<QLineEdit>("ERelayPassword")->setText("origin-pw");
    Find<QDoubleSpinBox>("ERelayBuffer")->setValue(6);
    // Index -1 clears the device and the codec. A relay Save must still pass.
    Find<QComboBox>("CBDevice")->setCurrentIndex(-1);
    Find<QComboBox>("CBBitrate")->setCurrentIndex(-1);
    ASSERT_TRUE(dialog->Save());
    EXPECT_TRUE(errors.empty());
    const server::TSetting stored = Stored();
    EXPECT_EQ(stored.Relay,
              (server::TRelaySetting{"[2001:db8::1]:2200", "origin-pw", 6.0, false, "", ""}));
    // The cleared choices do not overwrite the stored device and codec.
    EXPECT_EQ(stored.Device, "Virtual tone");  // the choices a relay lacks keep their values
    EXPECT_EQ(stored.Driver, "PCM");
    // The file holds the password, scrambled; the plain text never appears in it.
    EXPECT_EQ(test::ReadFileText(path).find("origin-pw"), std::string::npos);

    // Without a source the device and the codec are needed again.
    Open(Settings());
    Find<QComboBox>("CBDevice")->setCurrentIndex(-1);
    EXPECT_FALSE(dialog->Save());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Select input device!");
}

TEST_F(ServerSettingsDialogTest, ASourceThatIsNotHostAndPortStopsTheSave) {
    // Each source fails for a different reason: no port; port 0; an IPv6 address without brackets,
    // so the port cannot be split off; and a port above 65535.
    for (const char* source : {"hub.example", "hub.example:0", "2001:db8::1:2102", "hub:70000"}) {
        SCOPED_TRACE(source);
        errors.clear();
        Open(Settings());
        Find<QLineEdit>("ERelaySource")->setText(source);
        EXPECT_FALSE(dialog->Save());
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].startsWith("Enter the relay's source as host:port: "))
            << errors[0].toStdString();
    }
}

// The relay's TLS rows: filled, enabled with TLS only, saved; Save refuses a
// fingerprint that is none.
TEST_F(ServerSettingsDialogTest, TheRelayTlsRowsFillEnableAndSave) {
    // 64 characters of 'a' make 64 hex digits, which passes as a SHA-256 fingerprint.
    const std::string fingerprint(64, 'a');
    server::TSetting s = Settings();
    s.Relay = {"hub.example:2102", "hub-pw", 4.5, true, "/etc/hub-ca.pem", fingerprint};
    Open(s);
    EXPECT_TRUE(Find<QCheckBox>("CBRelayTls")->isChecked());
    EXPECT_EQ(Find<QLineEdit>("ERelayTlsCa")->text(), "/etc/hub-ca.pem");
    EXPECT_TRUE(Find<QLineEdit>("ERelayTlsCa")->isEnabled());
    EXPECT_EQ(Find<QLineEdit>("ERelayFingerprint")->text(), QString::fromStdString(fingerprint));
    // Four hex digits are too few, so Save stops with one error.
    Find<QLineEdit>("ERelayFingerprint")->setText("AB:CD");
    EXPECT_FALSE(dialog->Save());
    EXPECT_EQ(errors, (std::vector<QString>{
                          "The origin's server fingerprint is not a SHA-256 fingerprint: 64 hex "
                          "digits, as openssl x509 -noout -fingerprint -sha256 prints them."}));
    // The spaces around the fingerprint are trimmed, so it is stored exactly as in s.Relay.
    Find<QLineEdit>("ERelayFingerprint")->setText(" " + QString::fromStdString(fingerprint) + " ");
    ASSERT_TRUE(dialog->Save());
    EXPECT_EQ(Stored().Relay, s.Relay);

    // Unchecked, the trust rows are off and a stale text no longer stops the save.
    Find<QCheckBox>("CBRelayTls")->setChecked(false);
    EXPECT_FALSE(Find<QLineEdit>("ERelayTlsCa")->isEnabled());
    EXPECT_FALSE(Find<QLineEdit>("ERelayFingerprint")->isEnabled());
    Find<QLineEdit>("ERelayFingerprint")->setText("AB:CD");
    ASSERT_TRUE(dialog->Save());
    EXPECT_FALSE(Stored().Relay.Tls);
}

// The alarm command is saved trimmed; a path that is no executable file
// stops the save with its reason, and nothing is written.
TEST_F(ServerSettingsDialogTest, TheFallbackPageFillsAndSaves) {
    // The name contains a space, so the path must survive as written, without being split.
    const std::string wav = dir.Path("night loop.wav");
    server::test::WriteFallbackWav(wav);
    server::TSetting settings = Settings();
    settings.Fallback = {wav, -60, 5, "", ""};
    Open(settings);
    EXPECT_EQ(Find<QLineEdit>("EFallbackFile")->text().toStdString(), wav);
    EXPECT_EQ(Find<QSpinBox>("EFallbackSilenceLevel")->value(), -60);
    EXPECT_EQ(Find<QSpinBox>("EFallbackSilenceSeconds")->value(), 5);
    // The rule text names a 3 s span above the level.
    EXPECT_TRUE(Find<QLabel>("LFallbackRule")->text().contains("above the level for 3 s"));

    Find<QLineEdit>("EFallbackFile")->setText(QString::fromStdString("  " + wav + " "));
    // Zero seconds passes the check and is stored.
    Find<QSpinBox>("EFallbackSilenceSeconds")->setValue(0);
    ASSERT_TRUE(dialog->Save());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(Stored().Fallback, (server::TFallbackSetting{wav, -60, 0, "", ""}));
    EXPECT_EQ(dialog->Saved().Fallback, Stored().Fallback);

    // An empty file turns the fallback off.
    Open(Stored());
    // Clearing the file and saving stores a fallback that is not enabled.
    Find<QLineEdit>("EFallbackFile")->clear();
    ASSERT_TRUE(dialog->Save());
    EXPECT_FALSE(Stored().Fallback.Enabled());
}

// The network page: the stream port's TLS with its files (enabled while TLS
// or HTTPS is checked) and the HTTP port's access, filled, checked and saved.
TEST_F(ServerSettingsDialogTest, TheNetworkPageFillsChecksAndSaves) {
    server::TSetting settings = Settings();
    settings.Http.Port = 8000;
    settings.Http.ListenPassword = "listen";
    Open(settings);
    EXPECT_FALSE(Find<QCheckBox>("CBTls")->isChecked());
    EXPECT_FALSE(Find<QLineEdit>("ETlsCertificate")->isEnabled());
    EXPECT_EQ(Find<QLineEdit>("EHttpListenPassword")->text(), "listen");
    EXPECT_EQ(Find<QLineEdit>("EHttpListenPassword")->echoMode(), QLineEdit::Password);
    // The status port's special text stands for the box's lowest value, which means the status
    // page is served on the HTTP port.
    EXPECT_EQ(Find<QSpinBox>("EHttpStatusPort")->text(), "on the HTTP port");

    // HTTPS alone enables the TLS file rows; the rows also stay enabled while CBTls is checked.
    Find<QCheckBox>("CBHttps")->setChecked(true);
    EXPECT_TRUE(Find<QLineEdit>("ETlsKey")->isEnabled());
    Find<QCheckBox>("CBHttps")->setChecked(false);
    Find<QCheckBox>("CBTls")->setChecked(true);
    EXPECT_TRUE(Find<QLineEdit>("ETlsCertificate")->isEnabled());
    // A host name is refused. Once the address is valid, the next Save stops at the missing TLS
    // files instead. The errors list shows both reasons in that order.
    Find<QLineEdit>("EHttpBind")->setText(" localhost ");
    EXPECT_FALSE(dialog->Save());
    Find<QLineEdit>("EHttpBind")->setText(" 127.0.0.1 ");
    EXPECT_FALSE(dialog->Save());
    EXPECT_EQ(errors, (std::vector<QString>{
                          "HTTP bind address: \"localhost\" is not an IPv4 or IPv6 address",
                          "TLS needs the certificate's file and its key's file!"}));

    Find<QLineEdit>("ETlsCertificate")->setText("/etc/brivanta/cert.pem");
    // The trailing space is trimmed before the key path is stored.
    Find<QLineEdit>("ETlsKey")->setText("/etc/brivanta/key.pem ");
    Find<QLineEdit>("EHttpStatusBind")->setText("::1");
    Find<QSpinBox>("EHttpStatusPort")->setValue(9100);
    Find<QCheckBox>("CBHttps")->setChecked(true);
    ASSERT_TRUE(dialog->Save());
    const server::TSetting stored = Stored();
    EXPECT_TRUE(stored.Tls);
    EXPECT_EQ(stored.TlsCertificate, "/etc/brivanta/cert.pem");
    EXPECT_EQ(stored.TlsKey, "/etc/brivanta/key.pem");
    EXPECT_EQ(stored.Http.Bind, "127.0.0.1");
    EXPECT_EQ(stored.Http.ListenPassword, "listen");
    EXPECT_EQ(stored.Http.StatusBind, "::1");
    EXPECT_EQ(stored.Http.StatusPort, 9100);
    EXPECT_TRUE(stored.Http.Tls);
    // The whole stored setting equals Saved(), so no field differs between the file and what the
    // dialog hands back.
    EXPECT_EQ(dialog->Saved(), stored);
}

// A file that cannot play is refused with the reason, and nothing is written.
TEST_F(ServerSettingsDialogTest, AFallbackFileThatDoesNotPlayStopsTheSave) {
    const std::string text = dir.Path("notes.mp3");
    // 4000 'x' characters followed by text make a file that does not decode as sound, although its
    // name ends in .mp3.
    test::WriteFileText(text, std::string(4000, 'x') + "\nnot a sound\n");
    const std::string missing = dir.Path("gone.wav");
    struct Case {
        std::string file;
        std::string reason;
    } cases[] = {{missing, "Fallback file: " + missing + ": "}, {text, "Fallback file: " + text}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        errors.clear();
        Open(Settings());
        Find<QLineEdit>("EFallbackFile")->setText(QString::fromStdString(c.file));
        EXPECT_FALSE(dialog->Save());
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].toStdString().rfind(c.reason, 0), 0u) << errors[0].toStdString();
        // Settings() wrote no fallback and Save failed, so the file still has the fallback turned
        // off.
        EXPECT_FALSE(Stored().Fallback.Enabled());
    }
}

// Another server as the fallback: host:port saved trimmed with its password
// (the page shows the password hidden); a source that is not host:port
// stops the save with the reason, and nothing is written.
TEST_F(ServerSettingsDialogTest, TheFallbackSourceIsSavedOnlyAsHostAndPort) {
    server::TSetting settings = Settings();
    // The fields are: file, silence level, seconds, source and password. Here the source is set
    // and the file is empty.
    settings.Fallback = {"", -50, 10, "hub.example:2102", "secret"};
    Open(settings);
    EXPECT_EQ(Find<QLineEdit>("EFallbackSource")->text(), "hub.example:2102");
    EXPECT_EQ(Find<QLineEdit>("EFallbackSourcePassword")->text(), "secret");
    EXPECT_EQ(Find<QLineEdit>("EFallbackSourcePassword")->echoMode(), QLineEdit::Password);
    Find<QLineEdit>("EFallbackSource")->setText(" [2001:db8::1]:2102 ");
    ASSERT_TRUE(dialog->Save());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(Stored().Fallback,
              (server::TFallbackSetting{"", -50, 10, "[2001:db8::1]:2102", "secret"}));
    EXPECT_TRUE(Stored().Fallback.UsesSource());

    // The same four bad forms as for the relay are refused, this time with the fallback's own
    // message.
    for (const char* source : {"hub.example", "hub.example:0", "2001:db8::1:2102", "hub:70000"}) {
        SCOPED_TRACE(source);
        errors.clear();
        Open(Settings());
        Find<QLineEdit>("EFallbackSource")->setText(source);
        EXPECT_FALSE(dialog->Save());
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].startsWith("Enter the fallback's source as host:port: "))
            << errors[0].toStdString();
        EXPECT_FALSE(Stored().Fallback.Enabled());
    }
}

TEST_F(ServerSettingsDialogTest, TheAlarmCommandIsSavedOnlyWhenItCanRun) {
    const std::string command = dir.Path("alarm.sh");
    test::WriteFileText(command, "#!/bin/sh\n");
    // With mode 0755 the script counts as executable. The text file keeps its default mode and is
    // refused.
    chmod(command.c_str(), 0755);
    const std::string plain = dir.Path("notes.txt");
    test::WriteFileText(plain, "text\n");
    const struct Case {
        std::string text;
        std::string error;  // empty: saved
    } cases[] = {
        {"", ""},
        {" " + command + " ", ""},
        {dir.Path("gone.sh"), "Alarm command: " + dir.Path("gone.sh") + ": no such file"},
        {plain, "Alarm command: " + plain + ": not executable"},
        {dir.Root().string(), "Alarm command: " + dir.Root().string() + ": not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        server::TSetting settings = Settings();
        settings.AlarmCommand = "/old/command";
        // The file is rewritten for each case, so "before" is the same base for all cases,
        // whatever an earlier case saved.
        std::ofstream(path) << "[setting]\nDevice=Virtual tone\n";
        const std::string before = test::ReadFileText(path);
        Open(settings);
        EXPECT_EQ(Find<QLineEdit>("EAlarmCommand")->text(), "/old/command");
        errors.clear();
        Find<QLineEdit>("EAlarmCommand")->setText(QString::fromStdString(c.text));
        // Save succeeds exactly for the cases that have no expected error.
        EXPECT_EQ(dialog->Save(), c.error.empty());
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty());
            // The padded command is stored trimmed, and an empty text clears the old command.
            EXPECT_EQ(Stored().AlarmCommand, c.text.empty() ? "" : command);
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].toStdString(), c.error);
            EXPECT_EQ(test::ReadFileText(path), before);
        }
    }
}

// With PCM, a small block size makes Save ask. A yes stores "Middle" (1), a no keeps "Small" (0),
// and "Large" (2) is saved without asking. Save succeeds in all three cases.
TEST_F(ServerSettingsDialogTest, BlockSizeAdviceForShortPcmBlocks) {
    struct Case {
        int blockSize;
        bool answer;
        int warningsShown;
        int stored;
    };
    const Case cases[] = {
        {0, true, 1, 1},   // "Small" moves to "Middle"
        {0, false, 1, 0},  // No keeps it
        {2, true, 0, 2},   // "Large" needs no advice
    };
    for (const Case& c : cases) {
        warnings = 0;
        warningAnswer = c.answer;
        Open(Settings());
        Find<QComboBox>("CBBlockSize")->setCurrentIndex(c.blockSize);
        ASSERT_TRUE(dialog->Save());
        EXPECT_EQ(warnings, c.warningsShown) << c.blockSize << c.answer;
        EXPECT_EQ(Stored().BlockSize, c.stored) << c.blockSize << c.answer;
    }
}

// Each Open leaves exactly one choice unmatched, so each failed Save adds one error. The errors
// then show the order of the checks: device, frequency, driver, codec.
TEST_F(ServerSettingsDialogTest, SaveStopsAtTheFirstMissingChoice) {
    server::TSetting s = Settings();
    s.Device = "No such card";
    Open(s);
    EXPECT_FALSE(dialog->Save());
    s.Device = "Virtual tone";
    // 22050 Hz is not offered, so the frequency box has no selection.
    s.SampleRate = 22050;  // not offered
    Open(s);
    EXPECT_EQ(Find<QComboBox>("CBFreq")->currentIndex(), -1);
    EXPECT_FALSE(dialog->Save());
    s.SampleRate = 48000;
    s.Driver = "Gone codec";
    Open(s);
    EXPECT_FALSE(dialog->Save());
    s.Driver = "PCM";
    s.FormatIndex = 99;
    Open(s);
    EXPECT_FALSE(dialog->Save());
    EXPECT_EQ(errors, (std::vector<QString>{"Select input device!", "Select frequence!",
                                            "Select driver!", "Select codec/bitrate!"}));
    // Nothing was written.
    EXPECT_EQ(Stored().Driver, "");
}

TEST_F(ServerSettingsDialogTest, OnlyFromIpAddressIsCheckedAndWrittenBack) {
    Open(Settings());
    Find<QRadioButton>("RGExternal1")->setChecked(true);
    Find<QCheckBox>("RBExtIPOnly")->setChecked(true);
    // An address ending in .0 is refused.
    Find<QLineEdit>("EExtIP")->setText("192.168.1.0");
    EXPECT_FALSE(dialog->Save());
    EXPECT_EQ(errors, (std::vector<QString>{"Enter correct IP adress for external data!"}));
    // The leading space and the leading zeros are dropped. Both the field and the file then hold
    // 192.168.1.1.
    Find<QLineEdit>("EExtIP")->setText(" 192.168.001.1");
    ASSERT_TRUE(dialog->Save());
    EXPECT_EQ(Find<QLineEdit>("EExtIP")->text(), "192.168.1.1");
    const server::TSetting stored = Stored();
    EXPECT_EQ(stored.ExtIP, "192.168.1.1");
    EXPECT_EQ(stored.ExtMode, 1);
    EXPECT_TRUE(stored.ExtIPOnly);
}

TEST_F(ServerSettingsDialogTest, TheLanBindAddressIsCheckedAndWrittenBack) {
    Open(Settings());
    Find<QRadioButton>("RGExternal1")->setChecked(true);
    // A host name is refused; the LAN bind must be a literal address.
    Find<QLineEdit>("EExtBind")->setText("lan.example");
    EXPECT_FALSE(dialog->Save());
    EXPECT_EQ(
        errors,
        (std::vector<QString>{"LAN bind address: \"lan.example\" is not an IPv4 or IPv6 address"}));
    Find<QLineEdit>("EExtBind")->setText(" 0.0.0.0 ");
    ASSERT_TRUE(dialog->Save());
    EXPECT_EQ(Stored().ExtBind, "0.0.0.0");
}

TEST_F(ServerSettingsDialogTest, StartAtLoginChangesTheEntryAtOnce) {
    Open(Settings());
    auto* box = Find<QCheckBox>("CBAutoStart");
    // The click writes the autostart entry at once, without Save. Clicking again removes it.
    box->click();
    const common::TAutoStartFolders folders{dir.Path("autostart"), {}};
    EXPECT_TRUE(common::IsAutoStartEnabled(folders, "/opt/brivanta/BrivantaServer"));
    dialog->reject();  // closing without Save keeps the entry
    Open(Settings());
    EXPECT_TRUE(Find<QCheckBox>("CBAutoStart")->isChecked());
    Find<QCheckBox>("CBAutoStart")->click();
    EXPECT_FALSE(common::IsAutoStartEnabled(folders, "/opt/brivanta/BrivantaServer"));
}

TEST_F(ServerSettingsDialogTest, OutputsPageShowsEditsAndSavesBothOutputs) {
    server::TSetting s = Settings();
    s.Http.Port = 8000;
    s.Http.Mount = "/live";
    s.Http.MaxListeners = 300;
    s.Http.TitleType = 7;
    // The fields are: host, port, mount, user, password, public, description, TLS, CA and
    // fingerprint.
    s.Icecast = {"ice.example", 8100,           "/radio", "dj", "hackme",
                 true,          "Morning show", false,    "",   ""};
    s.SendInterval = 250;
    Open(s);
    EXPECT_EQ(Find<QSpinBox>("EHttpPort")->value(), 8000);
    EXPECT_EQ(Find<QLineEdit>("EHttpMount")->text(), "/live");
    EXPECT_EQ(Find<QSpinBox>("EHttpMaxListeners")->value(), 300);
    EXPECT_EQ(Find<QSpinBox>("EHttpTitleType")->value(), 7);
    EXPECT_EQ(Find<QLabel>("LHttpUrl")->text(), "http://<this host>:8000/live");
    EXPECT_EQ(Find<QLineEdit>("EIcecastHost")->text(), "ice.example");
    EXPECT_EQ(Find<QSpinBox>("EIcecastPort")->value(), 8100);
    EXPECT_EQ(Find<QLineEdit>("EIcecastMount")->text(), "/radio");
    EXPECT_EQ(Find<QLineEdit>("EIcecastUser")->text(), "dj");
    EXPECT_EQ(Find<QLineEdit>("EIcecastPassword")->text(), "hackme");
    EXPECT_EQ(Find<QLineEdit>("EIcecastPassword")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(Find<QCheckBox>("CBIcecastPublic")->isChecked());
    EXPECT_EQ(Find<QLineEdit>("EIcecastDescription")->text(), "Morning show");
    EXPECT_EQ(Find<QSpinBox>("ESendInterval")->value(), 250);

    auto* httpPort = Find<QSpinBox>("EHttpPort");
    // At 0 the box shows "off", and the URL label says the output is off.
    httpPort->setValue(0);
    EXPECT_EQ(httpPort->text(), "off");
    EXPECT_EQ(Find<QLabel>("LHttpUrl")->text(), "HTTP output off (port 0)");
    // 2102 is the stream port from the defaults, so it is refused.
    httpPort->setValue(2102);  // the stream port
    EXPECT_FALSE(dialog->Save());
    httpPort->setValue(8080);
    // A mount without a leading slash gets one: " radio " becomes "/radio".
    Find<QLineEdit>("EHttpMount")->setText(" radio ");
    EXPECT_EQ(Find<QLabel>("LHttpUrl")->text(), "http://<this host>:8080/radio");
    Find<QLineEdit>("EIcecastPassword")->clear();
    EXPECT_FALSE(dialog->Save());
    EXPECT_EQ(errors,
              (std::vector<QString>{
                  "The HTTP port must differ from the stream port!",
                  "Enter the Icecast source password: Icecast refuses a source without one!"}));
    // Neither failed Save wrote anything, so the file still has the default HTTP port.
    EXPECT_EQ(Stored().Http.Port, 0);  // nothing written yet

    Find<QLineEdit>("EIcecastPassword")->setText("s3cret");
    Find<QLineEdit>("EIcecastMount")->setText("night");
    Find<QCheckBox>("CBIcecastPublic")->setChecked(false);
    Find<QSpinBox>("ESendInterval")->setValue(1000);
    ASSERT_TRUE(dialog->Save());
    const server::TSetting stored = Stored();
    // Only the port and the mount change; the listen password, the listener limit and the title
    // type are kept.
    server::THttpSetting expectedHttp = s.Http;
    expectedHttp.Port = 8080;
    expectedHttp.Mount = "/radio";
    EXPECT_EQ(stored.Http, expectedHttp);
    EXPECT_EQ(stored.Icecast,
              (server::TIcecastSetting{"ice.example", 8100, "/night", "dj", "s3cret", false,
                                       "Morning show", false, "", ""}));
    EXPECT_EQ(stored.SendInterval, 1000);
    EXPECT_EQ(dialog->Saved().Http, stored.Http);
    EXPECT_EQ(dialog->Saved().Icecast, stored.Icecast);
}

// The automatic spacing is the box's lowest value, shown by name; it saves
// as -1, and an explicit 0 stays 0.
TEST_F(ServerSettingsDialogTest, SendIntervalShowsAutomaticAndSavesBothKinds) {
    Open(Settings());
    auto* interval = Find<QSpinBox>("ESendInterval");
    // -1 is the lowest value, and the box shows it as "Automatic".
    EXPECT_EQ(interval->value(), -1);
    EXPECT_EQ(interval->text(), "Automatic");
    interval->setValue(0);
    ASSERT_TRUE(dialog->Save());
    EXPECT_EQ(Stored().SendInterval, 0);
    interval->setValue(-1);
    ASSERT_TRUE(dialog->Save());
    EXPECT_EQ(Stored().SendInterval, -1);
}

// The Icecast TLS rows: shown, enabled with TLS only, saved; Save refuses a
// fingerprint that is none.
TEST_F(ServerSettingsDialogTest, IcecastTlsRowsShowAndSaveTheTrust) {
    // 32 colon-separated pairs make 64 hex digits, so this is accepted as a SHA-256 fingerprint.
    const std::string fingerprint =
        "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
        "67:89";
    server::TSetting s = Settings();
    s.Icecast = {"ice.example", 8443, "/radio", "source",      "hackme",
                 false,         "",   true,     "/etc/ca.pem", fingerprint};
    Open(s);
    EXPECT_TRUE(Find<QCheckBox>("CBIcecastTls")->isChecked());
    EXPECT_EQ(Find<QLineEdit>("EIcecastTlsCa")->text(), "/etc/ca.pem");
    EXPECT_EQ(Find<QLineEdit>("EIcecastFingerprint")->text(), QString::fromStdString(fingerprint));
    Find<QLineEdit>("EIcecastFingerprint")->setText("AB:CD");
    EXPECT_FALSE(dialog->Save());
    EXPECT_EQ(errors, (std::vector<QString>{
                          "The Icecast server fingerprint is not a SHA-256 fingerprint: 64 hex "
                          "digits, as openssl x509 -noout -fingerprint -sha256 prints them."}));
    // The leading space is trimmed, so the stored setting equals s.Icecast.
    Find<QLineEdit>("EIcecastFingerprint")->setText(" " + QString::fromStdString(fingerprint));
    ASSERT_TRUE(dialog->Save());
    EXPECT_EQ(Stored().Icecast, s.Icecast);
    // Unchecking TLS disables the CA and fingerprint rows.
    Find<QCheckBox>("CBIcecastTls")->setChecked(false);
    EXPECT_FALSE(Find<QLineEdit>("EIcecastTlsCa")->isEnabled());
    EXPECT_FALSE(Find<QLineEdit>("EIcecastFingerprint")->isEnabled());
}

}  // namespace
