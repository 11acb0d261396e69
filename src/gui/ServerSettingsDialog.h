#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/ACM.h"
#include "common/AutoStart.h"
#include "gui/Messages.h"
#include "server/engine/ServerControl.h"
#include "server/settings/ServerSetting.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QVBoxLayout;

namespace brivanta::gui {

class TFallbackPage;
class TNetworkPage;
class TOutputsPage;
class TPluginPage;

struct TServerWindowContext;

// What the settings dialog needs besides the settings in use.
struct TServerSettingsContext {
    std::string settingsPath;  // written on Save
    std::string executablePath;
    common::TAutoStartFolders autoStart = common::TAutoStartFolders::FromEnvironment();
    std::vector<std::string> deviceNames;  // the capture devices
    // The dialog's own codec catalogue for a PCM rate and channel count.
    std::function<std::unique_ptr<audio::TACM>(int rate, int channels)> makeCatalogue;
    // The "dsp*.so" files of a folder.
    std::function<std::vector<std::string>(const std::string& folder)> scanPlugins;
    // The plug-in page acts at once on the running chain (by file name).
    std::function<void(const std::string& folder, const std::string& fileName)> loadPlugin;
    std::function<void(const std::string& fileName)> unloadPlugin;
    std::function<void(const std::string& fileName)> configPlugin;
    TMessages messages = TMessages::Boxes();
};

// The context for the window's engine and devices.
TServerSettingsContext SettingsContextOf(const TServerWindowContext& window,
                                         server::IServerControl* engine = nullptr);

// The server settings dialog: edits a copy of the settings, checks it and
// writes the file on Save. The window then hands Saved() to the engine,
// which measures what changed and restarts only that.
//
// Threads: the GUI thread. Its codec catalogue is its own (never opened).
class TServerSettingsDialog : public QDialog {
    Q_OBJECT

  public:
    TServerSettingsDialog(const server::TSetting& settings, TServerSettingsContext context,
                          QWidget* parent = nullptr);
    ~TServerSettingsDialog() override;

    // SBSaveClick: checks, takes the values over and writes the file; true
    // (and the dialog accepted) when saved.
    bool Save();
    const server::TSetting& Saved() const { return saved_; }

  private:
    QWidget* BuildSettingsPage();
    QFormLayout* BuildStreamForm();
    QVBoxLayout* BuildStartupColumn();
    QWidget* BuildExternalChoice();
    QWidget* BuildExternalLan();
    QWidget* BuildPluginsPage();
    void Fill();
    void FillExternal();
    void ApplyVisibility();
    void CBFreqChange();
    void CBChannelChange();
    void UpdateCodecs();
    void FillFormats();
    void CBAutoStartClick(bool on);
    int ExternalMode() const;

    const server::TSetting settings_;
    TServerSettingsContext context_;
    std::unique_ptr<audio::TACM> catalogue_;
    server::TSetting saved_;

    QLineEdit* name_ = nullptr;
    QComboBox* device_ = nullptr;
    QComboBox* freq_ = nullptr;
    QComboBox* channel_ = nullptr;
    QComboBox* driver_ = nullptr;
    QComboBox* bitrate_ = nullptr;
    QSpinBox* port_ = nullptr;
    QLineEdit* password_ = nullptr;
    QCheckBox* showPassword_ = nullptr;
    QSpinBox* maxConnect_ = nullptr;
    QComboBox* blockSize_ = nullptr;
    QCheckBox* auto_ = nullptr;
    QLabel* delayLabel_ = nullptr;
    QSpinBox* delay_ = nullptr;
    QCheckBox* toTray_ = nullptr;
    QCheckBox* autoStart_ = nullptr;
    QRadioButton* extModes_[3] = {};
    QGroupBox* extLan_ = nullptr;
    QSpinBox* extPort_ = nullptr;
    QLineEdit* extPass_ = nullptr;
    QCheckBox* showExtPass_ = nullptr;
    QCheckBox* extIpOnly_ = nullptr;
    QLineEdit* extIp_ = nullptr;
    QLineEdit* extBind_ = nullptr;  // the LAN port's listening address
    QWidget* extPidRow_ = nullptr;
    QSpinBox* extPid_ = nullptr;
    TPluginPage* pluginPage_ = nullptr;
    TFallbackPage* fallbackPage_ = nullptr;
    TNetworkPage* networkPage_ = nullptr;
    TOutputsPage* outputsPage_ = nullptr;
};

}  // namespace brivanta::gui
