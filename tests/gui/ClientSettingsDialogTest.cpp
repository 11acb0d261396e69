// The client settings dialog on the offscreen platform: what it fills in,
// what it shows, what Save checks and what it writes.

#include "gui/ClientSettingsDialog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <fstream>

#include "GuiTest.h"
#include "TempDir.h"
#include "audio/WavWriter.h"

namespace {

using namespace brivanta;
using gui::TClientSettingsDialog;

// Each test writes its settings into a temporary folder and opens the dialog on a context of fixed
// devices and fake plugin calls. The dialog's error boxes are collected in errors instead of being
// shown.
struct ClientSettingsDialogTest : test::WithGuiApp, ::testing::Test {
    test::TempDir dir;
    std::string path = dir.Path("BrivantaClient.ini");
    std::vector<QString> errors;
    std::vector<std::string> pluginCalls;
    std::unique_ptr<TClientSettingsDialog> dialog;

    // The defaults of a fresh settings file with a device and a server.
    client::TSetting Settings() {
        // A minimal file read back through the real reader, so every other field takes the
        // reader's default. Each call rewrites the file, which resets what Written() sees for the
        // next case.
        client::TSetting s;
        std::ofstream(path) << "[Setting]\nDevice=Virtual null output\nIP=10.0.0.1\n";
        EXPECT_TRUE(client::ReadSettings(path, s).ok);
        // The folder that load calls record, checked by the plugin test.
        s.PluginPath = dir.Path("plugins");
        return s;
    }
    void Open(const client::TSetting& settings) {
        gui::TClientSettingsContext context;
        context.settingsPath = path;
        context.executablePath = "/opt/brivanta/BrivantaClient";
        context.autoStart.user = dir.Path("autostart");
        // The third name is longer than 32 characters, which the cut-name test relies on.
        context.deviceNames = {"Virtual null output", "Virtual WAV output",
                               "HDA Intel PCH: ALC892 Analog (hw:0,0)"};
        context.scanPlugins = [](const std::string&) {
            return std::vector<std::string>{"dsp_a.so", "dsp_b.so"};
        };
        // Plugin loading and unloading are recorded in call order rather than done.
        context.loadPlugin = [this](const std::string& folder, const std::string& name) {
            pluginCalls.push_back("load " + folder + " " + name);
        };
        context.unloadPlugin = [this](const std::string& name) {
            pluginCalls.push_back("unload " + name);
        };
        context.messages.error = [this](QWidget*, const QString& text) { errors.push_back(text); };
        // Each Open replaces the previous dialog, which is destroyed; errors and pluginCalls are
        // kept across calls.
        dialog = std::make_unique<TClientSettingsDialog>(settings, context);
        dialog->show();
    }
    template <typename T>
    T* Find(const char* name) {
        // A missing widget is reported by its object name.
        T* widget = dialog->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // A short WAV of silence, a file the fallback can play.
    std::string PlayableFile() {
        const std::string file = dir.Path("station id.wav");
        audio::TWavWriter writer;
        std::string error;
        EXPECT_TRUE(writer.Create(file, 44100, 2, error)) << error;
        // 4410 stereo frames at 44100 Hz, as interleaved samples: a tenth of a second of zeros.
        const std::vector<int16_t> samples(2 * 4410);
        EXPECT_TRUE(writer.Append(samples.data(), samples.size()));
        return file;
    }
    client::TSetting Written() {
        client::TSetting s;
        EXPECT_TRUE(client::ReadSettings(path, s).ok);
        return s;
    }
};

// 0.25 s is 2.5 tenths, and the slider cuts it to 2. The label and both saved copies then agree on
// 0.2, not 0.25.
TEST_F(ClientSettingsDialogTest, BufferSliderCutsTheTenthsAndSavesWhatItShows) {
    client::TSetting settings = Settings();
    settings.Buffer = 0.25;
    Open(settings);
    EXPECT_EQ(Find<QSlider>("SSBuffer")->value(), 2);
    EXPECT_EQ(Find<QLabel>("LabLine")->text(), "High speed cable line");
    EXPECT_EQ(Find<QLabel>("LabBuffer")->text(), "0.20 s");
    ASSERT_TRUE(dialog->Save());
    EXPECT_DOUBLE_EQ(dialog->Saved().Buffer, 0.2);
    EXPECT_DOUBLE_EQ(Written().Buffer, 0.2);

    // 45 tenths falls in the band starting at 41.
    Find<QSlider>("SSBuffer")->setValue(45);
    EXPECT_EQ(Find<QLabel>("LabLine")->text(), "Wireless or sometimes breaking line");
    EXPECT_EQ(Find<QLabel>("LabBuffer")->text(), "4.50 s");
}

// A file from the days when device names were cut at 32 characters shows its
// device chosen, and saving writes the whole name.
TEST_F(ClientSettingsDialogTest, ADeviceNameCutShortFindsItsDeviceAndIsSavedWhole) {
    client::TSetting settings = Settings();
    // These are the first 32 characters of the third device, and they select it by prefix.
    settings.Device = "HDA Intel PCH: ALC892 Analog (hw";
    Open(settings);
    EXPECT_EQ(Find<QComboBox>("CBDevice")->currentText(), "HDA Intel PCH: ALC892 Analog (hw:0,0)");
    ASSERT_TRUE(dialog->Save());
    EXPECT_EQ(Written().Device, "HDA Intel PCH: ALC892 Analog (hw:0,0)");
}

TEST_F(ClientSettingsDialogTest, NonInteractiveModesSaveIgnoreAndNoOriginalLevel) {
    for (const int mode : {0, 1}) {
        client::TSetting settings = Settings();
        settings.Mode = 2;
        settings.ExternalMode = 2;
        settings.OriginalLevel = true;
        Open(settings);
        // isHidden reads the widget's own hidden flag, so the tests see what the dialog hid
        // whether or not that widget's tab page is current.
        EXPECT_TRUE(Find<QCheckBox>("CBOriginalLevel")->isVisible());
        EXPECT_FALSE(Find<QWidget>("PanExtLan")->isHidden());
        // Leaving mode 2 hides the process field and the original-level box and sets the external
        // mode back to 0. Save then writes ExternalMode 0 and OriginalLevel false, though both
        // were set on in the settings.
        Find<QRadioButton>(mode == 0 ? "RGWork0" : "RGWork1")->setChecked(true);
        EXPECT_FALSE(Find<QSpinBox>("EPID")->isVisibleTo(dialog.get()));
        EXPECT_TRUE(Find<QCheckBox>("CBOriginalLevel")->isHidden());
        EXPECT_TRUE(Find<QRadioButton>("RGExternalMode0")->isChecked());
        ASSERT_TRUE(dialog->Save());
        EXPECT_EQ(Written().Mode, mode);
        EXPECT_EQ(Written().ExternalMode, 0);
        EXPECT_FALSE(Written().OriginalLevel);
    }
}

TEST_F(ClientSettingsDialogTest, InteractiveModeShowsItsPageAndLanPortItsFields) {
    client::TSetting settings = Settings();
    settings.Mode = 2;
    settings.ExternalMode = 1;
    Open(settings);
    auto* pages = dialog->findChild<QTabWidget*>();
    ASSERT_NE(pages, nullptr);
    // Tab 2 is shown only in mode 2. The LAN panel and its password appear only with external mode
    // 2.
    EXPECT_TRUE(pages->isTabVisible(2));
    EXPECT_TRUE(Find<QSpinBox>("EPID")->isVisibleTo(dialog.get()));
    EXPECT_TRUE(Find<QWidget>("PanExtLan")->isHidden());
    EXPECT_TRUE(Find<QLineEdit>("EExtPass")->isHidden());

    Find<QRadioButton>("RGExternalMode2")->setChecked(true);
    EXPECT_FALSE(Find<QWidget>("PanExtLan")->isHidden());
    auto* password = Find<QLineEdit>("EExtPass");
    EXPECT_FALSE(password->isHidden());
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    // The show box switches the password between masked and plain.
    Find<QCheckBox>("CBShowExtPass")->setChecked(true);
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);

    Find<QRadioButton>("RGWork1")->setChecked(true);
    EXPECT_FALSE(pages->isTabVisible(2));
    EXPECT_FALSE(Find<QSpinBox>("EPID")->isVisibleTo(dialog.get()));
}

TEST_F(ClientSettingsDialogTest, SaveStopsWithoutADeviceOrAServerAddress) {
    client::TSetting settings = Settings();
    settings.Device = "No such card";
    Open(settings);
    // An unknown device leaves the list with no choice, and Save stops at that before the address.
    EXPECT_EQ(Find<QComboBox>("CBDevice")->currentIndex(), -1);
    EXPECT_FALSE(dialog->Save());
    EXPECT_EQ(errors, std::vector<QString>{"Select output device"});

    // errors is not cleared here, so the new message is read from its back.
    settings.Device = "VIRTUAL wav OUTPUT";  // found ignoring case
    settings.IP = "   ";
    Open(settings);
    EXPECT_EQ(Find<QComboBox>("CBDevice")->currentText(), "Virtual WAV output");
    EXPECT_FALSE(dialog->Save());
    EXPECT_EQ(errors.back(), "Enter Server IP");
    // The file still holds the address written by Settings(), so the refused Save wrote nothing.
    EXPECT_EQ(Written().IP, "10.0.0.1");  // nothing written
}

TEST_F(ClientSettingsDialogTest, TextsAreSavedTrimmed) {
    Open(Settings());
    Find<QLineEdit>("bsName")->setText("  Studio A ");
    Find<QLineEdit>("EditIP")->setText(" 192.168.1.5 ");
    Find<QLineEdit>("EPassword")->setText(" secret\t");
    ASSERT_TRUE(dialog->Save());
    const client::TSetting written = Written();
    EXPECT_EQ(written.Name, "Studio A");
    EXPECT_EQ(written.IP, "192.168.1.5");
    EXPECT_EQ(written.Password, "secret");
}

// The stream link's TLS rows: filled from the settings, the trust rows on
// only with TLS, saved trimmed; Save refuses a fingerprint that is none and
// writes nothing, but not one left in the rows TLS has turned off.
TEST_F(ClientSettingsDialogTest, TheTlsRowsShowEnableAndSave) {
    // With TLS off, the CA row, its browse button and the fingerprint row are all disabled.
    Open(Settings());
    EXPECT_FALSE(Find<QCheckBox>("CBTls")->isChecked());
    EXPECT_FALSE(Find<QLineEdit>("ETlsCa")->isEnabled());
    EXPECT_FALSE(Find<QPushButton>("SBTlsCa")->isEnabled());
    EXPECT_FALSE(Find<QLineEdit>("EServerFingerprint")->isEnabled());

    // The label before the 64 digits is accepted as part of the fingerprint.
    const std::string fingerprint =
        "SHA256 Fingerprint=" + std::string(64, 'C');  // as openssl prints it
    client::TSetting settings = Settings();
    settings.Tls = true;
    settings.TlsCa = "/etc/brivanta/ca.pem";
    settings.ServerFingerprint = fingerprint;
    Open(settings);
    EXPECT_TRUE(Find<QCheckBox>("CBTls")->isChecked());
    EXPECT_EQ(Find<QLineEdit>("ETlsCa")->text(), "/etc/brivanta/ca.pem");
    EXPECT_TRUE(Find<QLineEdit>("ETlsCa")->isEnabled());
    EXPECT_TRUE(Find<QPushButton>("SBTlsCa")->isEnabled());
    EXPECT_EQ(Find<QLineEdit>("EServerFingerprint")->text(), QString::fromStdString(fingerprint));
    EXPECT_TRUE(Find<QLineEdit>("EServerFingerprint")->isEnabled());

    for (const char* bad : {"AB:CD", "not a fingerprint", "00:11:22"}) {
        SCOPED_TRACE(bad);
        errors.clear();
        Find<QLineEdit>("EServerFingerprint")->setText(bad);
        EXPECT_FALSE(dialog->Save());
        EXPECT_EQ(errors, std::vector<QString>{"The server fingerprint is not a SHA-256 "
                                               "fingerprint: 64 hex digits, as openssl x509 "
                                               "-noout -fingerprint -sha256 prints them."});
        // The file on disk still has TLS off, so each refusal wrote nothing.
        EXPECT_FALSE(Written().Tls);  // nothing written
    }
    errors.clear();
    Find<QLineEdit>("ETlsCa")->setText(" /etc/brivanta/hub-ca.pem ");
    Find<QLineEdit>("EServerFingerprint")->setText(" " + QString::fromStdString(fingerprint) + " ");
    ASSERT_TRUE(dialog->Save());
    EXPECT_TRUE(errors.empty());
    client::TSetting written = Written();
    EXPECT_TRUE(written.Tls);
    EXPECT_EQ(written.TlsCa, "/etc/brivanta/hub-ca.pem");
    // The label is kept: the fingerprint is stored exactly as given, only trimmed.
    EXPECT_EQ(written.ServerFingerprint, fingerprint);

    Open(written);
    // Once TLS is off, the fingerprint is no longer checked, so Save succeeds even with a bad
    // value left in its disabled row.
    Find<QCheckBox>("CBTls")->setChecked(false);
    EXPECT_FALSE(Find<QLineEdit>("ETlsCa")->isEnabled());
    EXPECT_FALSE(Find<QLineEdit>("EServerFingerprint")->isEnabled());
    Find<QLineEdit>("EServerFingerprint")->setText("AB:CD");
    ASSERT_TRUE(dialog->Save());
    EXPECT_FALSE(Written().Tls);
}

// No Save is made here, so the recorded load and unload come straight from the two buttons.
TEST_F(ClientSettingsDialogTest, PluginPageActsAtOnceAndLocksThePathWhileInUse) {
    Open(Settings());
    auto* path = Find<QLineEdit>("DEPlugins");
    auto* available = Find<QListWidget>("LBPlugin");
    ASSERT_EQ(available->count(), 2);
    EXPECT_TRUE(path->isEnabled());
    available->setCurrentRow(1);
    Find<QPushButton>("SBFilterAdd")->click();
    // Adding dsp_b.so a second time neither adds a second entry nor records a second load.
    Find<QPushButton>("SBFilterAdd")->click();  // already in use: not twice
    EXPECT_EQ(Find<QListWidget>("LBUsePlugin")->count(), 1);
    // The path is locked while any plugin is in use and unlocked once the list is empty again.
    EXPECT_FALSE(path->isEnabled());
    Find<QListWidget>("LBUsePlugin")->setCurrentRow(0);
    Find<QPushButton>("SBFilterDel")->click();
    EXPECT_TRUE(path->isEnabled());
    EXPECT_EQ(pluginCalls, (std::vector<std::string>{"load " + dir.Path("plugins") + " dsp_b.so",
                                                     "unload dsp_b.so"}));
}

TEST_F(ClientSettingsDialogTest, BackupPageShowsTheStoredValuesAndSavesThemTrimmed) {
    client::TSetting settings = Settings();
    settings.Backup1 = "[2001:db8::1]:2102";
    settings.Backup1Password = "first";
    settings.Backup3 = "10.0.0.3:2102";
    settings.Paths = 2;
    settings.BindAddress1 = "192.168.1.5";
    settings.FallbackFile = PlayableFile();
    settings.AlarmCommand = "/old/command";
    settings.SilenceAlarmTime = 30;
    settings.SilenceAlarmLevel = -60;
    Open(settings);
    EXPECT_EQ(Find<QLineEdit>("EBackup1")->text(), "[2001:db8::1]:2102");
    auto* password = Find<QLineEdit>("EBackup1Pass");
    EXPECT_EQ(password->text(), "first");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    Find<QCheckBox>("CBShowBackupPass")->setChecked(true);
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(Find<QSpinBox>("EPaths")->value(), 2);
    EXPECT_EQ(Find<QLineEdit>("EBindAddress1")->text(), "192.168.1.5");
    EXPECT_EQ(Find<QLineEdit>("EFallbackFile")->text(),
              QString::fromStdString(settings.FallbackFile));
    EXPECT_EQ(Find<QLineEdit>("EAlarmCommand")->text(), "/old/command");
    EXPECT_EQ(Find<QSpinBox>("ESilenceAlarmTime")->value(), 30);
    EXPECT_EQ(Find<QSpinBox>("ESilenceAlarmLevel")->value(), -60);
    Find<QSpinBox>("ESilenceAlarmTime")->setValue(45);
    // The script is made executable, so the alarm command check passes.
    const std::string command = dir.Path("alarm.sh");
    test::WriteFileText(command, "#!/bin/sh\n");
    chmod(command.c_str(), 0755);

    Find<QLineEdit>("EBackup2")->setText(" relay.example.net:2202 ");
    Find<QLineEdit>("EBackup2Pass")->setText(" second ");
    // Clearing Backup3 saves it empty, and its password was never set.
    Find<QLineEdit>("EBackup3")->setText("");
    // The brackets are kept and only the spaces are trimmed.
    Find<QLineEdit>("EBindAddress2")->setText(" [2001:db8:2::5] ");
    Find<QLineEdit>("EAlarmCommand")->setText(QString::fromStdString(" " + command + " "));
    ASSERT_TRUE(dialog->Save());
    // The backup page's fields, from Backup1 to the silence alarm.
    const auto backupFields = [](const client::TSetting& s) {
        return std::vector<std::string>{s.Backup1,
                                        s.Backup1Password,
                                        s.Backup2,
                                        s.Backup2Password,
                                        s.Backup3,
                                        s.Backup3Password,
                                        std::to_string(s.Paths),
                                        s.BindAddress1,
                                        s.BindAddress2,
                                        s.FallbackFile,
                                        s.AlarmCommand,
                                        std::to_string(s.SilenceAlarmTime),
                                        std::to_string(s.SilenceAlarmLevel)};
    };
    const std::vector<std::string> expected = {"[2001:db8::1]:2102",
                                               "first",
                                               "relay.example.net:2202",
                                               "second",
                                               "",
                                               "",
                                               "2",
                                               "192.168.1.5",
                                               "[2001:db8:2::5]",
                                               settings.FallbackFile,
                                               command,
                                               "45",
                                               "-60"};
    // The dialog's result and the file agree field for field.
    EXPECT_EQ(backupFields(dialog->Saved()), expected);
    EXPECT_EQ(backupFields(Written()), expected);
}

TEST_F(ClientSettingsDialogTest, SaveRefusesABadBackupValueWithItsMessageAndWritesNothing) {
    // notes.mp3 exists but is neither audio nor executable. The folder itself is neither a
    // playable file nor a runnable one.
    const std::string missing = dir.Path("gone.mp3");
    const std::string notAudio = dir.Path("notes.mp3");
    test::WriteFileText(notAudio, "these are not the sounds you are looking for\n");
    const struct Case {
        const char* edit;
        std::string text;
        // A fallback file's reason comes from the decoder, so only the start of its message up to
        // that reason is compared.
        std::string message;  // the whole message, or its start for a decoder's reason
    } cases[] = {
        {"EBackup1", "relay.example.net", "Backup server 1: no port; write it as host:port"},
        {"EBackup2", "2001:db8::1:2102",
         "Backup server 2: an IPv6 address goes in brackets before its port, as "
         "[2001:db8::1]:2102"},
        {"EBackup3", "relay.example.net:70000",
         "Backup server 3: the port 70000 is not within 1 to 65535"},
        {"EBackup1", "[10.0.0.1]:2102",
         "Backup server 1: \"10.0.0.1\" in brackets is not an IPv6 address"},
        {"EBindAddress1", "eth0", "Bind address 1: \"eth0\" is not an IPv4 or IPv6 address"},
        {"EBindAddress2", "10.0.0.300",
         "Bind address 2: \"10.0.0.300\" is not an IPv4 or IPv6 address"},
        {"EBindAddress1", "192.168.1.5:2102",
         "Bind address 1: \"192.168.1.5:2102\" is not an IPv4 or IPv6 address"},
        {"EFallbackFile", missing, "Fallback file: " + missing + ": "},
        {"EFallbackFile", notAudio, "Fallback file: " + notAudio + ": "},
        {"EFallbackFile", dir.Root().string(), "Fallback file: " + dir.Root().string() + ": "},
        {"EAlarmCommand", missing, "Alarm command: " + missing + ": no such file"},
        {"EAlarmCommand", notAudio, "Alarm command: " + notAudio + ": not executable"},
        {"EAlarmCommand", dir.Root().string(),
         "Alarm command: " + dir.Root().string() + ": not a file"},
    };
    // Each case starts from a freshly written file. A refusal must give exactly one error and
    // leave the file byte for byte as it was.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edit + (" " + c.text));
        Open(Settings());
        const std::string before = test::ReadFileText(path);
        errors.clear();
        Find<QLineEdit>(c.edit)->setText(QString::fromStdString(c.text));
        EXPECT_FALSE(dialog->Save());
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].toStdString().starts_with(c.message)) << errors[0].toStdString();
        EXPECT_EQ(test::ReadFileText(path), before);
    }
}

// The status port: off by default, a port and an address saved trimmed;
// with the port on, Save refuses a bind address that is no address.
TEST_F(ClientSettingsDialogTest, MonitoringPageSavesTheStatusPortAndChecksItsAddress) {
    Open(Settings());
    auto* port = Find<QSpinBox>("EHttpPort");
    auto* bind = Find<QLineEdit>("EHttpBind");
    // Port 0 means off and shows as the word "off". The bind address defaults to the loopback
    // address.
    EXPECT_EQ(port->value(), 0);
    EXPECT_EQ(port->text(), "off");
    EXPECT_EQ(bind->text(), "127.0.0.1");
    EXPECT_EQ(port->maximum(), 65535);
    // While the port is off, the bind address is not checked, so even a word saves.
    bind->setText("anything");  // unchecked while the port is off
    ASSERT_TRUE(dialog->Save());

    const struct Case {
        int port;
        const char* bind;
        const char* message;  // empty: saved
    } cases[] = {
        {9101, " ::1 ", ""},
        {9101, "0.0.0.0", ""},
        {9101, "", "Status bind address: \"\" is not an IPv4 or IPv6 address"},
        {9101, "localhost", "Status bind address: \"localhost\" is not an IPv4 or IPv6 address"},
        {9101, "127.0.0.1:9101",
         "Status bind address: \"127.0.0.1:9101\" is not an IPv4 or IPv6 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bind));
        Open(Settings());
        const std::string before = test::ReadFileText(path);
        errors.clear();
        Find<QSpinBox>("EHttpPort")->setValue(c.port);
        Find<QLineEdit>("EHttpBind")->setText(c.bind);
        const bool saved = dialog->Save();
        // An accepted address is stored trimmed. An empty one, a host name or an address with a
        // port is refused.
        if (std::string(c.message).empty()) {
            ASSERT_TRUE(saved);
            EXPECT_EQ(Written().Http,
                      (client::THttpSetting{static_cast<uint16_t>(c.port),
                                            QString(c.bind).trimmed().toStdString()}));
        } else {
            EXPECT_FALSE(saved);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].toStdString(), c.message);
            EXPECT_EQ(test::ReadFileText(path), before);
        }
    }
    // What was stored shows again.
    client::TSetting settings = Settings();
    // A stored port and address fill both fields when the dialog opens.
    settings.Http = {8080, "192.168.1.5"};
    Open(settings);
    EXPECT_EQ(Find<QSpinBox>("EHttpPort")->value(), 8080);
    EXPECT_EQ(Find<QLineEdit>("EHttpBind")->text(), "192.168.1.5");
}

}  // namespace
