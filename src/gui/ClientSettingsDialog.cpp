/*
 * Builds the client settings dialog as five tabs, loads it from a copy of the settings and writes
 * them back on Save. The constructor builds every page before calling Fill, because Fill and
 * ApplyVisibility reach widgets on all pages. Radio buttons, the LAN-port password box and the
 * plug-in page call ApplyVisibility, which uses ClientVisibilityOf to show, hide or reset
 * controls. Save runs the ClientRules checks and the backup and monitoring page checks in order
 * and stops at the first message. Otherwise it copies the controls over the loaded settings,
 * writes the file and keeps the result in saved_.
 */
#include "gui/ClientSettingsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cmath>

#include "audio/DeviceList.h"
#include "audio/PlugIns.h"
#include "audio/WaveDevice.h"
#include "client/engine/ClientControl.h"
#include "common/Utils.h"
#include "gui/BackupPage.h"
#include "gui/ClientRules.h"
#include "gui/ClientWindow.h"
#include "gui/FormRows.h"
#include "gui/MonitoringPage.h"
#include "gui/PluginPage.h"
#include "gui/QtText.h"

namespace brivanta::gui {

namespace {

// The index of the checked button in each of these lists is the value stored in Mode or
// ExternalMode.
constexpr const char* kWorkModes[] = {"Do nothing", "Autoplay", "Interactive mode. PID"};
constexpr const char* kExternalModes[] = {"Ignore", "Control program", "LAN port"};
constexpr const char* kAutoStartEntry = "BrivantaClient";
// The Interactive tab's index follows the order in which the constructor adds tabs: Main 0,
// Plugins 1, Interactive 2.
constexpr int kInteractivePage = 2;

// Gives a 0..20 second box that steps by 0.1 and shows one decimal.
QDoubleSpinBox* SecondsBox(const char* name) {
    auto* box = new QDoubleSpinBox;
    box->setRange(0, 20);
    box->setSingleStep(0.1);
    box->setDecimals(1);
    box->setObjectName(name);
    return box;
}

QSlider* Slider(int min, int max, const char* name) {
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(min, max);
    slider->setObjectName(name);
    return slider;
}

// A choice of radio buttons in a group box.
QGroupBox* Choice(const char* title, const char* name, const char* const (&texts)[3],
                  QRadioButton* (&buttons)[3]) {
    auto* group = new QGroupBox(QString::fromLatin1(title));
    group->setObjectName(name);
    auto* layout = new QVBoxLayout(group);
    for (int i = 0; i < 3; ++i) {
        buttons[i] = new QRadioButton(QString::fromLatin1(texts[i]));
        // Each button is named after the group with its index appended, e.g. "RGWork0" to
        // "RGWork2".
        buttons[i]->setObjectName(QStringLiteral("%1%2").arg(QLatin1String(name)).arg(i));
        layout->addWidget(buttons[i]);
    }
    return group;
}

// Returns the index of the first checked button, or 0 when none is checked, so an empty choice
// reads as the first entry.
int Checked(QRadioButton* const (&buttons)[3]) {
    for (int i = 0; i < 3; ++i) {
        if (buttons[i]->isChecked()) {
            return i;
        }
    }
    return 0;
}

}  // namespace

// Without an engine the three plug-in actions stay empty functions. Without a backend the device
// list stays empty, which leaves the device combo with no selection and makes Save refuse with
// "Select output device".
TClientSettingsContext ClientSettingsContextOf(const TClientWindowContext& window,
                                               client::IClientControl* engine) {
    TClientSettingsContext context;
    if (engine != nullptr) {
        // The lambdas hold the raw engine pointer, so the engine has to outlive the context and
        // any dialog built from it.
        context.loadPlugin = [engine](const std::string& folder, const std::string& fileName) {
            engine->RequestLoadPlugin(folder, fileName);
        };
        context.unloadPlugin = [engine](const std::string& fileName) {
            engine->RequestUnloadPlugin(fileName);
        };
        context.configPlugin = [engine](const std::string& fileName) {
            engine->RequestConfigPlugin(fileName);
        };
    }
    context.settingsPath = window.settingsPath;
    context.executablePath = window.executablePath;
    if (window.backend != nullptr) {
        for (const audio::TWaveDeviceInfo& device :
             window.backend->Devices(audio::TWaveDirection::Output)) {
            context.deviceNames.push_back(device.name);
        }
    }
    context.messages = window.messages;
    return context;
}

TClientSettingsDialog::TClientSettingsDialog(const client::TSetting& settings,
                                             TClientSettingsContext context, QWidget* parent)
    : QDialog(parent), settings_(settings), context_(std::move(context)) {
    // The default scanner has to be in place before BuildPluginsPage, which hands
    // context_.scanPlugins to the plug-in page as it is built.
    if (!context_.scanPlugins) {
        // Each scan uses a new plug-in host and returns the file names it found.
        context_.scanPlugins = [](const std::string& folder) {
            audio::TPluginHost scanner;
            scanner.ScanPlugins(folder);
            return scanner.PluginFiles();
        };
    }
    setWindowTitle(QStringLiteral("Settings"));
    auto* layout = new QVBoxLayout(this);
    pages_ = new QTabWidget;
    pages_->addTab(BuildMainPage(), QStringLiteral("Main"));
    pages_->addTab(BuildPluginsPage(), QStringLiteral("Plugins"));
    pages_->addTab(BuildInteractivePage(), QStringLiteral("Interactive"));
    backupPage_ = new TBackupPage;
    pages_->addTab(backupPage_, QStringLiteral("Backup and fallback"));
    monitoringPage_ = new TMonitoringPage;
    pages_->addTab(monitoringPage_, QStringLiteral("Monitoring"));
    layout->addWidget(pages_);
    auto* save = new QPushButton(QStringLiteral("Save settings"));
    save->setObjectName("SBSave");
    save->setDefault(true);
    // Save accepts the dialog itself when the file is written, and leaves it open when a check or
    // the write fails.
    connect(save, &QPushButton::clicked, this, [this] { Save(); });
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    // Fill runs last, once every page and widget exists.
    Fill();
}

TClientSettingsDialog::~TClientSettingsDialog() = default;

QWidget* TClientSettingsDialog::BuildMainPage() {
    auto* page = new QWidget;
    auto* columns = new QHBoxLayout(page);
    auto* form = new QFormLayout;
    name_ = new QLineEdit;
    name_->setObjectName("bsName");
    form->addRow(QStringLiteral("Name of stream"), name_);
    device_ = new QComboBox;
    device_->setObjectName("CBDevice");
    form->addRow(QStringLiteral("Output device"), device_);
    wait_ = NumberBox(1, 60, "EWait", "Count for FULL disconnections");
    form->addRow(QStringLiteral("Wait device"), wait_);
    ip_ = new QLineEdit;
    ip_->setObjectName("EditIP");
    form->addRow(QStringLiteral("Server IP"), ip_);
    port_ = NumberBox(1024, 65535, "EPort");
    form->addRow(QStringLiteral("Port"), port_);
    form->addRow(QStringLiteral("Password"),
                 SecretRow(password_, showPassword_, "EPassword", "CBShowPass"));
    AddTlsRows(form);

    // The buffer is set in tenths of a second, 2..120, that is 0.2 to 12 s; Save divides the value
    // by 10.
    buffer_ = Slider(2, 120, "SSBuffer");
    buffer_->setSingleStep(5);
    buffer_->setPageStep(5);
    lineLabel_ = new QLabel;
    lineLabel_->setObjectName("LabLine");
    bufferLabel_ = new QLabel;
    bufferLabel_->setObjectName("LabBuffer");
    auto* bufferRow = new QHBoxLayout;
    bufferRow->addWidget(buffer_, 1);
    bufferRow->addWidget(bufferLabel_);
    form->addRow(QStringLiteral("Buffer"), bufferRow);
    form->addRow(QString(), lineLabel_);
    minimum_ = Slider(1, 75, "SMinimum");
    minimum_->setToolTip(QStringLiteral("Minimum percent of filling of buffer for reconnect"));
    minimumLabel_ = new QLabel;
    minimumLabel_->setObjectName("LabMinPercent");
    auto* minimumRow = new QHBoxLayout;
    minimumRow->addWidget(minimum_, 1);
    minimumRow->addWidget(minimumLabel_);
    form->addRow(QStringLiteral("Minimum"), minimumRow);
    columns->addLayout(form, 3);

    auto* side = new QVBoxLayout;
    side->addWidget(Choice("Work mode", "RGWork", kWorkModes, workModes_));
    pidRow_ = new QWidget;
    auto* pidRow = new QHBoxLayout(pidRow_);
    pidRow->setContentsMargins(0, 0, 0, 0);
    pid_ = NumberBox(1, 32767, "EPID", "The process of the control program");
    pidRow->addWidget(new QLabel(QStringLiteral("PID")));
    pidRow->addWidget(pid_, 1);
    side->addWidget(pidRow_);
    autoStart_ = new QCheckBox(QStringLiteral("Start at login"));
    autoStart_->setObjectName("CBAutoStart");
    toTray_ = new QCheckBox(QStringLiteral("Minimize to tray"));
    toTray_->setObjectName("CBToTray");
    syncClock_ = new QCheckBox(QStringLiteral("Synhronize time"));
    syncClock_->setObjectName("CBSyncClock");
    originalLevel_ = new QCheckBox(QStringLiteral("View original level"));
    originalLevel_->setObjectName("CBOriginalLevel");
    for (QCheckBox* box : {autoStart_, toTray_, syncClock_, originalLevel_}) {
        side->addWidget(box);
    }
    side->addStretch(1);
    columns->addLayout(side, 2);

    // A slider move refreshes both the line-kind label and the seconds label.
    connect(buffer_, &QSlider::valueChanged, this, [this] { SSBufferChange(); });
    connect(minimum_, &QSlider::valueChanged, this,
            [this](int value) { minimumLabel_->setText(QStringLiteral("%1%").arg(value)); });
    for (QRadioButton* mode : workModes_) {
        connect(mode, &QRadioButton::toggled, this, [this] { ApplyVisibility(); });
    }
    // The connection uses clicked, not toggled, so the setChecked calls in Fill and in
    // CBAutoStartClick do not change the login entry.
    connect(autoStart_, &QCheckBox::clicked, this, [this](bool on) { CBAutoStartClick(on); });
    return page;
}

QWidget* TClientSettingsDialog::BuildInteractivePage() {
    auto* page = new QWidget;
    auto* layout = new QHBoxLayout(page);
    silenceGroup_ = new QGroupBox(QStringLiteral("Silence and connection setting"));
    silenceGroup_->setObjectName("GBSilence");
    auto* form = new QFormLayout(silenceGroup_);
    silence_ = Slider(-42, -12, "SSilence");
    silenceLabel_ = new QLabel;
    silenceLabel_->setObjectName("LabSilence");
    auto* levelRow = new QHBoxLayout;
    levelRow->addWidget(silence_, 1);
    levelRow->addWidget(silenceLabel_);
    form->addRow(QStringLiteral("Level"), levelRow);
    silenceTime_ = NumberBox(0, 60, "ESilence");
    form->addRow(QStringLiteral("Silence time"), silenceTime_);
    restore_ = NumberBox(1, 60, "ERestore");
    form->addRow(QStringLiteral("Restore time"), restore_);
    break_ = NumberBox(0, 60, "EBreak");
    form->addRow(QStringLiteral("Break time"), break_);
    connect_ = NumberBox(1, 60, "EConnection");
    form->addRow(QStringLiteral("Connection time"), connect_);
    fadeOut_ = SecondsBox("EFadeOut");
    form->addRow(QStringLiteral("Fade out"), fadeOut_);
    fadeIn_ = SecondsBox("EFadeIn");
    form->addRow(QStringLiteral("Fade in (sec)"), fadeIn_);
    layout->addWidget(silenceGroup_, 1);
    layout->addWidget(BuildExternal(), 1);
    connect(silence_, &QSlider::valueChanged, this,
            [this](int value) { silenceLabel_->setText(QStringLiteral("%1 dB").arg(value)); });
    return page;
}

QWidget* TClientSettingsDialog::BuildExternal() {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    externalGroup_ = Choice("No audio data send", "RGExternalMode", kExternalModes, externalModes_);
    layout->addWidget(externalGroup_);
    lan_ = new QWidget;
    lan_->setObjectName("PanExtLan");
    auto* form = new QFormLayout(lan_);
    form->setContentsMargins(0, 0, 0, 0);
    extIp_ = new QLineEdit;
    extIp_->setObjectName("EExtIP");
    form->addRow(QStringLiteral("Server IP"), extIp_);
    extPort_ = NumberBox(1024, 65535, "EExtPort");
    form->addRow(QStringLiteral("Port"), extPort_);
    form->addRow(QStringLiteral("Password"),
                 SecretRow(extPass_, showExtPass_, "EExtPass", "CBShowExtPass"));
    layout->addWidget(lan_);
    layout->addStretch(1);
    for (QRadioButton* mode : externalModes_) {
        connect(mode, &QRadioButton::toggled, this, [this] { ApplyVisibility(); });
    }
    connect(showExtPass_, &QCheckBox::toggled, this, [this] { ApplyVisibility(); });
    return column;
}

QWidget* TClientSettingsDialog::BuildPluginsPage() {
    // The last callback lets the plug-in page re-run ApplyVisibility when its in-use list changes,
    // which decides whether the folder can be edited.
    pluginPage_ = new TPluginPage({context_.scanPlugins, context_.loadPlugin, context_.unloadPlugin,
                                   context_.configPlugin, [this] { ApplyVisibility(); }});
    return pluginPage_;
}

// The stream link's TLS: the switch, and the two ways to trust the server,
// which mean something only with TLS.
void TClientSettingsDialog::AddTlsRows(QFormLayout* form) {
    tls_ = new QCheckBox(QStringLiteral("The server's stream port speaks TLS"));
    tls_->setObjectName("CBTls");
    form->addRow(QStringLiteral("TLS"), tls_);
    tlsCaRow_ = new QWidget;
    auto* caLayout = new QHBoxLayout(tlsCaRow_);
    caLayout->setContentsMargins(0, 0, 0, 0);
    tlsCa_ = new QLineEdit;
    tlsCa_->setObjectName("ETlsCa");
    tlsCa_->setPlaceholderText(QStringLiteral("PEM; empty: the system's CAs"));
    auto* browse = new QPushButton(QStringLiteral("..."));
    browse->setObjectName("SBTlsCa");
    caLayout->addWidget(tlsCa_, 1);
    caLayout->addWidget(browse);
    form->addRow(QStringLiteral("TLS CA file"), tlsCaRow_);
    fingerprint_ = new QLineEdit;
    fingerprint_->setObjectName("EServerFingerprint");
    fingerprint_->setPlaceholderText(QStringLiteral("SHA-256, as openssl prints it"));
    form->addRow(QStringLiteral("Server fingerprint"), fingerprint_);
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString file =
            QFileDialog::getOpenFileName(this, QStringLiteral("TLS CA file"), tlsCa_->text(),
                                         QStringLiteral("PEM files (*.pem *.crt);;All files (*)"));
        if (!file.isEmpty()) {
            tlsCa_->setText(file);
        }
    });
    // The CA row and the fingerprint are enabled only while TLS is on. Fill sets the same state
    // directly, because setChecked emits toggled only when the state changes.
    connect(tls_, &QCheckBox::toggled, this, [this](bool on) {
        tlsCaRow_->setEnabled(on);
        fingerprint_->setEnabled(on);
    });
}

void TClientSettingsDialog::Fill() {
    name_->setText(Qs(settings_.Name));
    for (const std::string& name : context_.deviceNames) {
        device_->addItem(Qs(name));
    }
    // The exact name is tried first, ignoring case under MatchFixedString; otherwise the name is
    // looked up again with FindDeviceName.
    int device = device_->findText(Qs(settings_.Device), Qt::MatchFixedString);
    if (device < 0) {  // a name cut short by an older version
        device = audio::FindDeviceName(context_.deviceNames, settings_.Device);
    }
    // A negative index leaves no device selected, which Save refuses.
    device_->setCurrentIndex(device);
    wait_->setValue(settings_.Wait);
    ip_->setText(Qs(settings_.IP));
    port_->setValue(settings_.Port);
    password_->setText(Qs(settings_.Password));
    tls_->setChecked(settings_.Tls);
    tlsCa_->setText(Qs(settings_.TlsCa));
    fingerprint_->setText(Qs(settings_.ServerFingerprint));
    tlsCaRow_->setEnabled(settings_.Tls);
    fingerprint_->setEnabled(settings_.Tls);
    // The whole tenths: 0.25 s is 2, not 3.
    buffer_->setValue(static_cast<int>(std::trunc(settings_.Buffer * 10)));
    // This is called directly because a slider already at the new value emits no valueChanged,
    // which would leave the labels empty. The minimum and silence labels below are set directly
    // for the same reason.
    SSBufferChange();
    minimum_->setValue(settings_.MinBuffer);
    minimumLabel_->setText(QStringLiteral("%1%").arg(minimum_->value()));
    // A mode outside 0..2 falls back to 0, "Do nothing".
    workModes_[settings_.Mode >= 0 && settings_.Mode <= 2 ? settings_.Mode : 0]->setChecked(true);
    pid_->setValue(settings_.PID);
    // The box shows whether the autostart entry exists on this system, not a stored setting.
    autoStart_->setChecked(common::IsAutoStartEnabled(context_.autoStart, context_.executablePath));
    toTray_->setChecked(settings_.ToTray);
    syncClock_->setChecked(settings_.SyncClock);
    originalLevel_->setChecked(settings_.OriginalLevel);
    silence_->setValue(settings_.Silence);
    silenceLabel_->setText(QStringLiteral("%1 dB").arg(silence_->value()));
    silenceTime_->setValue(settings_.Time);
    restore_->setValue(settings_.Restore);
    break_->setValue(settings_.Break);
    connect_->setValue(settings_.Connect);
    fadeOut_->setValue(settings_.FadeOut);
    fadeIn_->setValue(settings_.FadeIn);
    // An external mode outside 0..2 falls back to 0, "Ignore".
    externalModes_[settings_.ExternalMode >= 0 && settings_.ExternalMode <= 2
                       ? settings_.ExternalMode
                       : 0]
        ->setChecked(true);
    extIp_->setText(Qs(settings_.ExtIP));
    extPort_->setValue(settings_.ExtPort);
    extPass_->setText(Qs(settings_.ExtPassword));
    pluginPage_->Fill(settings_.PluginPath, settings_.PluginsInUse);
    backupPage_->Fill(settings_);
    monitoringPage_->Fill(settings_);
    // This runs once after all values are in, because toggled signals from the radio buttons above
    // may have fired while later controls were still unset.
    ApplyVisibility();
}

void TClientSettingsDialog::SSBufferChange() {
    lineLabel_->setText(QString::fromLatin1(BufferLineText(buffer_->value())));
    bufferLabel_->setText(BufferSecondsText(buffer_->value()));
}

int TClientSettingsDialog::WorkMode() const {
    return Checked(workModes_);
}

int TClientSettingsDialog::ExternalMode() const {
    return Checked(externalModes_);
}

// Recomputes everything from the current controls, so it gives the same result however often, and
// from whichever signal, it is called.
void TClientSettingsDialog::ApplyVisibility() {
    const TClientSettingsVisibility visible = ClientVisibilityOf(
        WorkMode(), ExternalMode(), showExtPass_->isChecked(), pluginPage_->InUseCount());
    pidRow_->setVisible(visible.interactive);
    pages_->setTabVisible(kInteractivePage, visible.interactive);
    silenceGroup_->setVisible(visible.interactive);
    externalGroup_->setVisible(visible.interactive);
    originalLevel_->setVisible(visible.interactive);
    // Forcing "Ignore" toggles the radio buttons, which calls this method again; that second pass
    // finds ExternalMode 0 and changes nothing more.
    if (!visible.interactive && ExternalMode() != 0) {
        externalModes_[0]->setChecked(true);  // hidden: back to "Ignore"
    }
    lan_->setVisible(visible.lanPort);
    extPass_->setVisible(visible.passwordMasked || visible.passwordPlain);
    pluginPage_->SetFolderEditable(visible.pluginPath);
}

// This runs only on a user click. If the entry cannot be changed, the error is shown and the box
// is set back, so it keeps matching the system.
void TClientSettingsDialog::CBAutoStartClick(bool on) {
    if (const auto error = common::SetAutoStart(context_.autoStart, context_.executablePath, on,
                                                kAutoStartEntry)) {
        context_.messages.error(this, Qs(*error));
        autoStart_->setChecked(!on);
    }
}

bool TClientSettingsDialog::Save() {
    // The checks run in a fixed order, each only while no earlier one has failed, so only the
    // first message is shown.
    std::string error = ClientSaveError(device_->currentIndex() >= 0, Std(ip_->text()));
    if (error.empty()) {
        error = ServerFingerprintError(tls_->isChecked(), Std(fingerprint_->text().trimmed()));
    }
    if (error.empty()) {
        error = BackupSaveError(backupPage_->Choices());
    }
    if (error.empty()) {
        error = monitoringPage_->SaveError();
    }
    // When a check fails, nothing is written and saved_ keeps its old value.
    if (!error.empty()) {
        context_.messages.error(this, Qs(error));
        return false;
    }
    // Starting from a copy of the loaded settings keeps every field that no control here edits.
    client::TSetting saved = settings_;
    saved.Name = Std(name_->text().trimmed());
    saved.Device = Std(device_->currentText());
    saved.Wait = wait_->value();
    saved.IP = Std(ip_->text().trimmed());
    saved.Port = static_cast<uint16_t>(port_->value());
    saved.Password = Std(password_->text().trimmed());
    saved.Tls = tls_->isChecked();
    saved.TlsCa = Std(tlsCa_->text().trimmed());
    saved.ServerFingerprint = Std(fingerprint_->text().trimmed());
    // For example, 25 tenths are saved as 2.5 s.
    saved.Buffer = buffer_->value() / 10.0;
    saved.Mode = WorkMode();
    // The PID box's range of 1..32767 fits int16_t, just as the port boxes' 1024..65535 fits
    // uint16_t.
    saved.PID = static_cast<int16_t>(pid_->value());
    saved.MinBuffer = minimum_->value();
    // This is saved as false whenever the box is hidden, that is outside the interactive mode,
    // whatever its check state.
    saved.OriginalLevel = !originalLevel_->isHidden() && originalLevel_->isChecked();
    saved.ToTray = toTray_->isChecked();
    saved.Silence = silence_->value();
    saved.Time = silenceTime_->value();
    saved.Restore = restore_->value();
    saved.Break = break_->value();
    saved.Connect = connect_->value();
    saved.FadeOut = fadeOut_->value();
    saved.FadeIn = fadeIn_->value();
    // Outside the interactive mode ApplyVisibility has already reset this to 0.
    saved.ExternalMode = ExternalMode();
    saved.ExtIP = Std(extIp_->text());
    saved.ExtPort = static_cast<uint16_t>(extPort_->value());
    saved.ExtPassword = Std(extPass_->text().trimmed());
    saved.SyncClock = syncClock_->isChecked();
    saved.PluginPath = pluginPage_->Folder();
    saved.PluginsInUse = pluginPage_->InUse();
    // The backup and monitoring pages write their own fields into saved after the main ones.
    backupPage_->Take(saved);
    monitoringPage_->Take(saved);
    // A failed write shows the message and keeps the dialog open; saved_ is updated and the dialog
    // accepted only after the file has been written.
    if (const auto failure = client::WriteSettings(context_.settingsPath, saved)) {
        context_.messages.error(this, Qs(*failure));
        return false;
    }
    saved_ = saved;
    accept();
    return true;
}

}  // namespace brivanta::gui
