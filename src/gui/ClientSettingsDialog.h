#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "client/settings/ClientSetting.h"
#include "common/AutoStart.h"
#include "gui/Messages.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;
class QTabWidget;

namespace brivanta::client {
class IClientControl;
}

namespace brivanta::gui {

class TBackupPage;
class TMonitoringPage;
class TPluginPage;

struct TClientWindowContext;

// What the client settings dialog needs besides the settings in use.
struct TClientSettingsContext {
    std::string settingsPath;  // written on Save
    std::string executablePath;
    common::TAutoStartFolders autoStart = common::TAutoStartFolders::FromEnvironment();
    std::vector<std::string> deviceNames;  // the output devices
    // The "dsp*.so" files of a folder.
    std::function<std::vector<std::string>(const std::string& folder)> scanPlugins;
    // The plug-in page acts at once on the running chain (by file name).
    std::function<void(const std::string& folder, const std::string& fileName)> loadPlugin;
    std::function<void(const std::string& fileName)> unloadPlugin;
    std::function<void(const std::string& fileName)> configPlugin;
    TMessages messages = TMessages::Boxes();
};

// The context for the window's engine and output devices.
TClientSettingsContext ClientSettingsContextOf(const TClientWindowContext& window,
                                               client::IClientControl* engine = nullptr);

// The client settings dialog: edits a copy of the settings, checks it and
// writes the file on Save. The window then hands Saved() to the engine.
//
// Threads: the GUI thread.
class TClientSettingsDialog : public QDialog {
    Q_OBJECT

  public:
    TClientSettingsDialog(const client::TSetting& settings, TClientSettingsContext context,
                          QWidget* parent = nullptr);
    ~TClientSettingsDialog() override;

    // SBSaveClick: checks, takes the values over and writes the file; true
    // (and the dialog accepted) when saved.
    bool Save();
    const client::TSetting& Saved() const { return saved_; }

  private:
    QWidget* BuildMainPage();
    void AddTlsRows(QFormLayout* form);
    QWidget* BuildInteractivePage();
    QWidget* BuildExternal();
    QWidget* BuildPluginsPage();
    void Fill();
    void ApplyVisibility();
    void SSBufferChange();
    void CBAutoStartClick(bool on);
    int WorkMode() const;
    int ExternalMode() const;

    const client::TSetting settings_;
    TClientSettingsContext context_;
    client::TSetting saved_;

    QTabWidget* pages_ = nullptr;
    QLineEdit* name_ = nullptr;
    QComboBox* device_ = nullptr;
    QSpinBox* wait_ = nullptr;
    QLineEdit* ip_ = nullptr;
    QSpinBox* port_ = nullptr;
    QLineEdit* password_ = nullptr;
    QCheckBox* showPassword_ = nullptr;
    QCheckBox* tls_ = nullptr;
    QWidget* tlsCaRow_ = nullptr;  // ETlsCa with its "..." button
    QLineEdit* tlsCa_ = nullptr;
    QLineEdit* fingerprint_ = nullptr;
    QSlider* buffer_ = nullptr;
    QLabel* lineLabel_ = nullptr;
    QLabel* bufferLabel_ = nullptr;
    QSlider* minimum_ = nullptr;
    QLabel* minimumLabel_ = nullptr;
    QRadioButton* workModes_[3] = {};
    QWidget* pidRow_ = nullptr;  // EPID with its label
    QSpinBox* pid_ = nullptr;
    QCheckBox* autoStart_ = nullptr;
    QCheckBox* toTray_ = nullptr;
    QCheckBox* syncClock_ = nullptr;
    QCheckBox* originalLevel_ = nullptr;
    QGroupBox* silenceGroup_ = nullptr;
    QSlider* silence_ = nullptr;
    QLabel* silenceLabel_ = nullptr;
    QSpinBox* silenceTime_ = nullptr;
    QSpinBox* restore_ = nullptr;
    QSpinBox* break_ = nullptr;
    QSpinBox* connect_ = nullptr;
    QDoubleSpinBox* fadeOut_ = nullptr;
    QDoubleSpinBox* fadeIn_ = nullptr;
    QGroupBox* externalGroup_ = nullptr;
    QRadioButton* externalModes_[3] = {};
    QWidget* lan_ = nullptr;
    QLineEdit* extIp_ = nullptr;
    QSpinBox* extPort_ = nullptr;
    QLineEdit* extPass_ = nullptr;
    QCheckBox* showExtPass_ = nullptr;
    TPluginPage* pluginPage_ = nullptr;
    TBackupPage* backupPage_ = nullptr;
    TMonitoringPage* monitoringPage_ = nullptr;
};

}  // namespace brivanta::gui
