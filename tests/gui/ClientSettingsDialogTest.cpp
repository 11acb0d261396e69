// The client settings dialog on the offscreen platform: what it fills in,
// what it shows, what Save checks and what it writes.

#include "gui/ClientSettingsDialog.h"

#include <gtest/gtest.h>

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

namespace {

using namespace brivanta;
using gui::TClientSettingsDialog;

struct ClientSettingsDialogTest : test::WithGuiApp, ::testing::Test {
    test::TempDir dir;
    std::string path = dir.Path("BrivantaClient.ini");
    std::vector<QString> errors;
    std::vector<std::string> pluginCalls;
    std::unique_ptr<TClientSettingsDialog> dialog;

    // The defaults of a fresh settings file with a device and a server.
    client::TSetting Settings() {
        client::TSetting s;
        std::ofstream(path) << "[Setting]\nDevice=Virtual null output\nIP=10.0.0.1\n";
        EXPECT_TRUE(client::ReadSettings(path, s).ok);
        s.PluginPath = dir.Path("plugins");
        return s;
    }
    void Open(const client::TSetting& settings) {
        gui::TClientSettingsContext context;
        context.settingsPath = path;
        context.executablePath = "/opt/brivanta/BrivantaClient";
        context.autoStart.user = dir.Path("autostart");
        context.deviceNames = {"Virtual null output", "Virtual WAV output",
                               "HDA Intel PCH: ALC892 Analog (hw:0,0)"};
        context.scanPlugins = [](const std::string&) {
            return std::vector<std::string>{"dsp_a.so", "dsp_b.so"};
        };
        context.loadPlugin = [this](const std::string& folder, const std::string& name) {
            pluginCalls.push_back("load " + folder + " " + name);
        };
        context.unloadPlugin = [this](const std::string& name) {
            pluginCalls.push_back("unload " + name);
        };
        context.messages.error = [this](QWidget*, const QString& text) { errors.push_back(text); };
        dialog = std::make_unique<TClientSettingsDialog>(settings, context);
        dialog->show();
    }
    template <typename T>
    T* Find(const char* name) {
        T* widget = dialog->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    client::TSetting Written() {
        client::TSetting s;
        EXPECT_TRUE(client::ReadSettings(path, s).ok);
        return s;
    }
};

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

    Find<QSlider>("SSBuffer")->setValue(45);
    EXPECT_EQ(Find<QLabel>("LabLine")->text(), "Wireless or sometimes breaking line");
    EXPECT_EQ(Find<QLabel>("LabBuffer")->text(), "4.50 s");
}

// A file from the days when device names were cut at 32 characters shows its
// device chosen, and saving writes the whole name.
TEST_F(ClientSettingsDialogTest, ADeviceNameCutShortFindsItsDeviceAndIsSavedWhole) {
    client::TSetting settings = Settings();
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
        EXPECT_TRUE(Find<QCheckBox>("CBOriginalLevel")->isVisible());
        EXPECT_FALSE(Find<QWidget>("PanExtLan")->isHidden());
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
    EXPECT_TRUE(pages->isTabVisible(2));
    EXPECT_TRUE(Find<QSpinBox>("EPID")->isVisibleTo(dialog.get()));
    EXPECT_TRUE(Find<QWidget>("PanExtLan")->isHidden());
    EXPECT_TRUE(Find<QLineEdit>("EExtPass")->isHidden());

    Find<QRadioButton>("RGExternalMode2")->setChecked(true);
    EXPECT_FALSE(Find<QWidget>("PanExtLan")->isHidden());
    auto* password = Find<QLineEdit>("EExtPass");
    EXPECT_FALSE(password->isHidden());
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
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
    EXPECT_EQ(Find<QComboBox>("CBDevice")->currentIndex(), -1);
    EXPECT_FALSE(dialog->Save());
    EXPECT_EQ(errors, std::vector<QString>{"Select output device"});

    settings.Device = "VIRTUAL wav OUTPUT";  // found ignoring case
    settings.IP = "   ";
    Open(settings);
    EXPECT_EQ(Find<QComboBox>("CBDevice")->currentText(), "Virtual WAV output");
    EXPECT_FALSE(dialog->Save());
    EXPECT_EQ(errors.back(), "Enter Server IP");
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

TEST_F(ClientSettingsDialogTest, PluginPageActsAtOnceAndLocksThePathWhileInUse) {
    Open(Settings());
    auto* path = Find<QLineEdit>("DEPlugins");
    auto* available = Find<QListWidget>("LBPlugin");
    ASSERT_EQ(available->count(), 2);
    EXPECT_TRUE(path->isEnabled());
    available->setCurrentRow(1);
    Find<QPushButton>("SBFilterAdd")->click();
    Find<QPushButton>("SBFilterAdd")->click();  // already in use: not twice
    EXPECT_EQ(Find<QListWidget>("LBUsePlugin")->count(), 1);
    EXPECT_FALSE(path->isEnabled());
    Find<QListWidget>("LBUsePlugin")->setCurrentRow(0);
    Find<QPushButton>("SBFilterDel")->click();
    EXPECT_TRUE(path->isEnabled());
    EXPECT_EQ(pluginCalls, (std::vector<std::string>{"load " + dir.Path("plugins") + " dsp_b.so",
                                                     "unload dsp_b.so"}));
}

}  // namespace
