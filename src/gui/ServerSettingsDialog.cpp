/*
 * Builds the server settings dialog from a copy of the settings and a context of callbacks, fills
 * every widget from that copy, and on Save validates all pages, assembles a new setting and writes
 * the file. The rate and channel boxes reconfigure the dialog's own codec catalogue; the catalogue
 * lists drivers, and the chosen driver lists formats. Row visibility is recomputed by one rule
 * function whenever a controlling box changes. Plug-in and autostart changes act at once through
 * the context, apart from Save or Cancel.
 */
#include "gui/ServerSettingsDialog.h"

#include <algorithm>
#include <iterator>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "audio/DeviceList.h"
#include "audio/PlugIns.h"
#include "audio/WaveDevice.h"
#include "common/NetAddress.h"
#include "common/Utils.h"
#include "gui/FallbackPage.h"
#include "gui/FormRows.h"
#include "gui/NetworkPage.h"
#include "gui/OutputsPage.h"
#include "gui/PluginPage.h"
#include "gui/QtText.h"
#include "gui/ServerSettingsRules.h"
#include "gui/ServerWindow.h"

namespace brivanta::gui {

namespace {

// Frequency box position i stands for kRates[i], both when filling and when saving.
constexpr int kRates[] = {32000, 44100, 48000};
// The block size setting is stored as an index into these four entries, 0 to 3.
constexpr const char* kBlockSizes[] = {"Small", "Middle", "Large", "Hugo"};
// ExtMode is the index of the checked radio button. Save treats mode 1 as the LAN-port mode that
// gets the IP and bind checks.
constexpr const char* kExternalModes[] = {"None", "From LAN port", "Interactive. PID"};
constexpr const char* kAutoStartEntry = "BrivantaServer";

}  // namespace

// Without an engine, the three plug-in callbacks stay empty. makeCatalogue and scanPlugins are
// never set here, so the dialog constructor supplies its defaults. Device names come from the
// backend's input devices, and there are none without a backend.
TServerSettingsContext SettingsContextOf(const TServerWindowContext& window,
                                         server::IServerControl* engine) {
    TServerSettingsContext context;
    if (engine != nullptr) {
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
             window.backend->Devices(audio::TWaveDirection::Input)) {
            context.deviceNames.push_back(device.name);
        }
    }
    context.messages = window.messages;
    return context;
}

// settings_ stays a constant baseline read by Fill, UpdateCodecs, FillFormats and Save. Edits live
// only in the widgets until Save builds saved_.
TServerSettingsDialog::TServerSettingsDialog(const server::TSetting& settings,
                                             TServerSettingsContext context, QWidget* parent)
    : QDialog(parent), settings_(settings), context_(std::move(context)) {
    // Defaults are filled only for callbacks the caller left empty, so a supplied catalogue
    // factory or scanner takes precedence.
    if (!context_.makeCatalogue) {
        context_.makeCatalogue = [](int rate, int channels) {
            return std::make_unique<audio::TACM>(audio::TACM::kEncode, rate, channels, 0, false);
        };
    }
    if (!context_.scanPlugins) {
        context_.scanPlugins = [](const std::string& folder) {
            audio::TPluginHost scanner;
            scanner.ScanPlugins(folder);
            return scanner.PluginFiles();
        };
    }
    // Every page must exist before Fill runs, because Fill and the handlers it triggers reach into
    // all of them, including pluginPage_ through ApplyVisibility.
    setWindowTitle(QStringLiteral("Settings"));
    auto* layout = new QVBoxLayout(this);
    auto* pages = new QTabWidget;
    pages->addTab(BuildSettingsPage(), QStringLiteral("Settings"));
    pages->addTab(BuildPluginsPage(), QStringLiteral("Plugins"));
    outputsPage_ = new TOutputsPage;
    pages->addTab(outputsPage_, QStringLiteral("Outputs"));
    networkPage_ = new TNetworkPage;
    pages->addTab(networkPage_, QStringLiteral("Network"));
    fallbackPage_ = new TFallbackPage;
    pages->addTab(fallbackPage_, QStringLiteral("Fallback"));
    layout->addWidget(pages);
    auto* save = new QPushButton(QStringLiteral("Save settings"));
    save->setObjectName("SBSave");
    save->setDefault(true);
    connect(save, &QPushButton::clicked, this, [this] { Save(); });
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    Fill();
}

TServerSettingsDialog::~TServerSettingsDialog() = default;

QWidget* TServerSettingsDialog::BuildSettingsPage() {
    auto* page = new QWidget;
    auto* columns = new QHBoxLayout(page);
    columns->addLayout(BuildStreamForm(), 3);
    auto* side = BuildStartupColumn();
    side->addWidget(BuildExternalChoice());
    side->addWidget(BuildExternalLan());
    side->addStretch(1);
    columns->addLayout(side, 2);

    connect(auto_, &QCheckBox::toggled, this, [this] { ApplyVisibility(); });
    connect(extIpOnly_, &QCheckBox::toggled, this, [this] { ApplyVisibility(); });
    // clicked, unlike toggled, fires only on user action. So Fill's setChecked and the revert in
    // CBAutoStartClick never write the autostart entry.
    connect(autoStart_, &QCheckBox::clicked, this, [this](bool on) { CBAutoStartClick(on); });
    connect(freq_, &QComboBox::currentIndexChanged, this, [this] { CBFreqChange(); });
    connect(channel_, &QComboBox::currentIndexChanged, this, [this] { CBChannelChange(); });
    // activated fires only when the user picks an entry, not on the clear and addItem calls in
    // UpdateCodecs. So the catalogue's driver index and the format list change here only for user
    // choices.
    connect(driver_, &QComboBox::activated, this, [this](int position) {
        if (catalogue_) {
            catalogue_->DriverIndex = position;
        }
        FillFormats();
    });
    return page;
}

QFormLayout* TServerSettingsDialog::BuildStreamForm() {
    auto* stream = new QFormLayout;
    name_ = new QLineEdit;
    name_->setObjectName("bsName");
    stream->addRow(QStringLiteral("Name"), name_);
    device_ = new QComboBox;
    device_->setObjectName("CBDevice");
    stream->addRow(QStringLiteral("Device"), device_);
    freq_ = new QComboBox;
    freq_->setObjectName("CBFreq");
    stream->addRow(QStringLiteral("Frequency"), freq_);
    channel_ = new QComboBox;
    channel_->setObjectName("CBChannel");
    channel_->addItems({QStringLiteral("Mono"), QStringLiteral("Stereo")});
    stream->addRow(QStringLiteral("Channels"), channel_);
    driver_ = new QComboBox;
    driver_->setObjectName("CBDriver");
    stream->addRow(QStringLiteral("Driver"), driver_);
    bitrate_ = new QComboBox;
    bitrate_->setObjectName("CBBitrate");
    stream->addRow(QStringLiteral("Codec"), bitrate_);
    // The range 1024 to 65535 keeps Save's uint16_t cast lossless.
    port_ = NumberBox(1024, 65535, "EPort", "Port for connect Brivanta Clients");
    stream->addRow(QStringLiteral("Port"), port_);
    stream->addRow(QStringLiteral("Password"),
                   SecretRow(password_, showPassword_, "EPassword", "CBShow"));
    maxConnect_ = NumberBox(1, server::kMaxConnectionsLimit, "EMaxConnect",
                            "Maximum connections to stream port");
    stream->addRow(QStringLiteral("Max connections"), maxConnect_);
    blockSize_ = new QComboBox;
    blockSize_->setObjectName("CBBlockSize");
    for (const char* size : kBlockSizes) {
        blockSize_->addItem(QString::fromLatin1(size));
    }
    stream->addRow(QStringLiteral("Block size"), blockSize_);
    return stream;
}

QVBoxLayout* TServerSettingsDialog::BuildStartupColumn() {
    auto* side = new QVBoxLayout;
    auto_ = new QCheckBox(QStringLiteral("Autostart server"));
    auto_->setObjectName("CBAuto");
    side->addWidget(auto_);
    auto* delayRow = new QHBoxLayout;
    delayLabel_ = new QLabel(QStringLiteral("Delay (sec)"));
    delayLabel_->setObjectName("LDelay");
    delay_ = NumberBox(0, 120, "EDelay");
    delayRow->addWidget(delayLabel_);
    delayRow->addWidget(delay_);
    side->addLayout(delayRow);
    toTray_ = new QCheckBox(QStringLiteral("Minimize to tray"));
    toTray_->setObjectName("CBToTray");
    side->addWidget(toTray_);
    autoStart_ = new QCheckBox(QStringLiteral("Start at login"));
    autoStart_->setObjectName("CBAutoStart");
    side->addWidget(autoStart_);
    return side;
}

QWidget* TServerSettingsDialog::BuildExternalChoice() {
    auto* external = new QGroupBox(QStringLiteral(" External data"));
    external->setObjectName("RGExternal");
    auto* externalLayout = new QVBoxLayout(external);
    // The three buttons share one parent, so Qt's auto-exclusive radio behaviour keeps one
    // checked. Each toggle, on or off, reruns ApplyVisibility.
    for (int mode = 0; mode < 3; ++mode) {
        extModes_[mode] = new QRadioButton(QString::fromLatin1(kExternalModes[mode]));
        extModes_[mode]->setObjectName(QStringLiteral("RGExternal%1").arg(mode));
        externalLayout->addWidget(extModes_[mode]);
        connect(extModes_[mode], &QRadioButton::toggled, this, [this] { ApplyVisibility(); });
    }
    extPidRow_ = new QWidget;
    auto* pidRow = new QHBoxLayout(extPidRow_);
    pidRow->setContentsMargins(0, 0, 0, 0);
    extPid_ = NumberBox(1, 32767, "EExtPID");
    pidRow->addWidget(new QLabel(QStringLiteral("PID")));
    pidRow->addWidget(extPid_);
    externalLayout->addWidget(extPidRow_);
    return external;
}

QWidget* TServerSettingsDialog::BuildExternalLan() {
    extLan_ = new QGroupBox(QStringLiteral("Receive external data from LAN port"));
    extLan_->setObjectName("GBExtLan");
    auto* lan = new QFormLayout(extLan_);
    // The minimum of 1025 doubles as the validity bound in FillExternal, and the range fits the
    // uint16_t of ExtPort.
    extPort_ = NumberBox(1025, 65535, "EExtPort");
    lan->addRow(QStringLiteral("Port"), extPort_);
    lan->addRow(QStringLiteral("Password"),
                SecretRow(extPass_, showExtPass_, "EExtPass", "CBExtShow"));
    extIpOnly_ = new QCheckBox(QStringLiteral("Only from IP"));
    extIpOnly_->setObjectName("RBExtIPOnly");
    extIp_ = new QLineEdit;
    extIp_->setObjectName("EExtIP");
    lan->addRow(extIpOnly_, extIp_);
    extBind_ = new QLineEdit;
    extBind_->setObjectName("EExtBind");
    extBind_->setPlaceholderText(QStringLiteral("IPv4 or IPv6 address; empty: every address"));
    lan->addRow(QStringLiteral("Bind address"), extBind_);
    return extLan_;
}

// The page's changed action reruns ApplyVisibility, so the folder lock follows each load or
// unload.
QWidget* TServerSettingsDialog::BuildPluginsPage() {
    pluginPage_ = new TPluginPage({context_.scanPlugins, context_.loadPlugin, context_.unloadPlugin,
                                   context_.configPlugin, [this] { ApplyVisibility(); }});
    return pluginPage_;
}

void TServerSettingsDialog::Fill() {
    name_->setText(Qs(settings_.Name));
    for (const std::string& name : context_.deviceNames) {
        device_->addItem(Qs(name));
    }
    int device = device_->findText(Qs(settings_.Device), Qt::MatchFixedString);
    if (device < 0) {  // a name cut short by an older version
        device = audio::FindDeviceName(context_.deviceNames, settings_.Device);
    }
    // A negative index leaves no device selected. Save then reports this through MissingChoice
    // unless a relay source is set.
    device_->setCurrentIndex(device);
    // The checkbox shows what IsAutoStartEnabled reports for the executable, not a field of the
    // settings.
    autoStart_->setChecked(common::IsAutoStartEnabled(context_.autoStart, context_.executablePath));

    // Any channel count other than 1 shows as stereo; for example, 6 becomes 2 and channel_ index
    // 1.
    const int channels = settings_.Channels == 1 ? 1 : 2;
    const bool knownRate =
        std::find(std::begin(kRates), std::end(kRates), settings_.SampleRate) != std::end(kRates);
    // A rate outside the table selects none; the catalogue still needs one.
    catalogue_ = context_.makeCatalogue(knownRate ? settings_.SampleRate : 44100, channels);
    {
        // Blocking keeps the first addItem, which moves the index from -1 to 0, and the
        // setCurrentIndex calls from running the change handlers half-filled.
        const QSignalBlocker freqBlocker(freq_);
        const QSignalBlocker channelBlocker(channel_);
        int ratePosition = -1;
        for (int i = 0; i < 3; ++i) {
            freq_->addItem(QStringLiteral("%1 Hz").arg(kRates[i]));
            if (kRates[i] == settings_.SampleRate) {
                ratePosition = i;
            }
        }
        // An unknown rate leaves ratePosition at -1. For 22050, the catalogue is built at 44100,
        // no frequency is selected, and the driver and codec boxes stay empty until the user picks
        // a rate.
        freq_->setCurrentIndex(ratePosition);
        channel_->setCurrentIndex(channels - 1);
    }
    // The catalogue already has the channel count from makeCatalogue, so only the rate path runs.
    CBFreqChange();

    port_->setValue(settings_.Port);
    password_->setText(Qs(settings_.Password));
    auto_->setChecked(settings_.Auto);
    delay_->setValue(settings_.Delay);
    toTray_->setChecked(settings_.ToTray);
    // An out-of-range stored index leaves the box at -1, which Save later resets to 0.
    blockSize_->setCurrentIndex(settings_.BlockSize);
    maxConnect_->setValue(settings_.MaxConnections);
    extPass_->setText(Qs(settings_.ExtPass));
    extIpOnly_->setChecked(settings_.ExtIPOnly);
    extIp_->setText(Qs(settings_.ExtIP));
    extBind_->setText(Qs(settings_.ExtBind));
    // Earlier ApplyVisibility calls in Fill run before any radio is checked, so they see
    // ExternalMode fall back to 0.
    FillExternal();

    pluginPage_->Fill(settings_.PluginPath, settings_.PluginsInUse);
    networkPage_->Fill(settings_);
    outputsPage_->Fill(settings_);
    fallbackPage_->Fill(settings_.Fallback);
    // A final pass once every page holds its values, since the plug-in count comes from
    // pluginPage_ filled just above.
    ApplyVisibility();
}

void TServerSettingsDialog::FillExternal() {
    // The three external values are accepted or replaced together. A stored ExtPort of 80, below
    // the minimum, resets mode, port and PID even if the mode was valid. Values above a maximum
    // are clamped by setValue instead.
    const bool valid = settings_.ExtMode <= 2 && settings_.ExtPort >= extPort_->minimum() &&
                       settings_.ExtPID >= extPid_->minimum();
    extModes_[valid ? settings_.ExtMode : 0]->setChecked(true);
    extPort_->setValue(valid ? settings_.ExtPort : 2105);
    extPid_->setValue(valid ? settings_.ExtPID : 1);
}

// VisibilityOf decides from the current widget states; this method only applies the result,
// including whether the plug-in folder may be edited.
void TServerSettingsDialog::ApplyVisibility() {
    const TServerSettingsVisibility visible = VisibilityOf(
        auto_->isChecked(), ExternalMode(), extIpOnly_->isChecked(), pluginPage_->InUseCount());
    delayLabel_->setVisible(visible.delay);
    delay_->setVisible(visible.delay);
    extLan_->setVisible(visible.lanGroup);
    extIp_->setVisible(visible.extIp);
    extPidRow_->setVisible(visible.extPid);
    pluginPage_->SetFolderEditable(visible.pluginPath);
}

int TServerSettingsDialog::ExternalMode() const {
    for (int mode = 0; mode < 3; ++mode) {
        if (extModes_[mode]->isChecked()) {
            return mode;
        }
    }
    // Reached only while no button is checked, as during Fill before FillExternal.
    return 0;
}

void TServerSettingsDialog::CBFreqChange() {
    // Clearing first matters when no rate is selected: the driver list then stays empty instead of
    // showing drivers for a stale rate.
    driver_->clear();
    if (freq_->currentIndex() >= 0) {
        catalogue_->SetSamplesPerSec(kRates[freq_->currentIndex()]);
        UpdateCodecs();
    }
}

void TServerSettingsDialog::CBChannelChange() {
    driver_->clear();
    if (channel_->currentIndex() >= 0) {
        catalogue_->SetChannels(channel_->currentIndex() + 1);
        UpdateCodecs();
    }
}

// Enumerate refreshes the catalogue for its current rate and channels. The driver named in the
// stored settings, not the user's last pick, is reselected. With duplicate names the last one
// wins, and with no match the index is -1.
void TServerSettingsDialog::UpdateCodecs() {
    catalogue_->Enumerate();
    driver_->clear();
    int selected = -1;
    for (int i = 0; i < catalogue_->DriverCount(); ++i) {
        const std::string name = catalogue_->DriverName(i);
        driver_->addItem(Qs(name));
        if (name == settings_.Driver) {
            selected = i;
        }
    }
    driver_->setCurrentIndex(selected);
    catalogue_->DriverIndex = selected;
    FillFormats();
}

void TServerSettingsDialog::FillFormats() {
    bitrate_->clear();
    for (int i = 0; i < catalogue_->FormatCount(); ++i) {
        bitrate_->addItem(Qs(catalogue_->FormatName(i)));
    }
    bitrate_->setCurrentIndex(catalogue_->FindFormat(static_cast<uint16_t>(settings_.Tag),
                                                     static_cast<uint32_t>(settings_.FormatIndex)));
}

// Autostart changes apply at once, apart from Save or Cancel. On failure the error is shown and
// the box is put back.
void TServerSettingsDialog::CBAutoStartClick(bool on) {
    if (const auto error = common::SetAutoStart(context_.autoStart, context_.executablePath, on,
                                                kAutoStartEntry)) {
        context_.messages.error(this, Qs(*error));
        autoStart_->setChecked(!on);
    }
}

// Checks run in a fixed order. The first problem found is shown alone, and the method returns
// false with the dialog open and nothing written.
bool TServerSettingsDialog::Save() {
    if (const std::string problem = outputsPage_->RelayProblem(); !problem.empty()) {
        context_.messages.error(this, Qs(problem));
        return false;
    }
    // A relay needs no device nor codec: the choices it lacks keep their values.
    const bool relay = !outputsPage_->RelaySource().empty();
    // Always evaluated but enforced only without a relay. Its emptiness also decides below whether
    // the device and codec fields are taken over.
    const std::string missing =
        MissingChoice(device_->currentIndex() >= 0, freq_->currentIndex() >= 0,
                      driver_->currentIndex() >= 0, bitrate_->currentIndex() >= 0);
    if (!missing.empty() && !relay) {
        context_.messages.error(this, Qs(missing));
        return false;
    }
    const int mode = ExternalMode();
    // The IP check applies only to mode 1 with IP-only on. The address CheckIpAddress returns is
    // written back and saved; in other cases the text is saved as typed.
    if (mode == 1 && extIpOnly_->isChecked()) {
        const auto address = CheckIpAddress(Std(extIp_->text()));
        if (!address) {
            context_.messages.error(this,
                                    QStringLiteral("Enter correct IP adress for external data!"));
            return false;
        }
        extIp_->setText(Qs(*address));
    }
    // An empty bind address passes, and the check applies only in mode 1. The trimmed text is what
    // gets saved.
    if (const std::string bind = Std(extBind_->text().trimmed()); mode == 1 && !bind.empty()) {
        if (!common::TNetAddress::Parse(bind)) {
            context_.messages.error(
                this, Qs("LAN bind address: \"" + bind + "\" is not an IPv4 or IPv6 address"));
            return false;
        }
    }
    const std::string outputProblem =
        OutputProblem({port_->value(), mode, extPort_->value(), networkPage_->HttpPort(),
                       networkPage_->HttpMount(), outputsPage_->IcecastHost(),
                       outputsPage_->IcecastMount(), outputsPage_->IcecastPassword()});
    if (!outputProblem.empty()) {
        context_.messages.error(this, Qs(outputProblem));
        return false;
    }
    if (const std::string problem = outputsPage_->Problem(); !problem.empty()) {
        context_.messages.error(this, Qs(problem));
        return false;
    }
    if (const std::string problem = networkPage_->Problem(port_->value()); !problem.empty()) {
        context_.messages.error(this, Qs(problem));
        return false;
    }
    if (const std::string problem = fallbackPage_->Problem(); !problem.empty()) {
        context_.messages.error(this, Qs(problem));
        return false;
    }

    // Starting from a copy of the original keeps every field no widget edits.
    server::TSetting saved = settings_;
    // format is null whenever any choice is missing, which here implies a relay. All six device
    // and codec fields then keep their stored values, even the ones chosen.
    const audio::TACMFormatItem* format =
        missing.empty() ? catalogue_->FormatAt(bitrate_->currentIndex()) : nullptr;
    if (format) {
        saved.Driver = Std(driver_->currentText());
        saved.Tag = format->FormatTag();
        saved.FormatIndex = static_cast<int32_t>(format->FormatIndex);
        saved.SampleRate = kRates[freq_->currentIndex()];
        saved.Channels = catalogue_->Channels();
        saved.Device = Std(device_->currentText());
    }
    saved.Port = static_cast<uint16_t>(port_->value());
    saved.Password = Std(password_->text());
    saved.Name = Std(name_->text().trimmed());
    saved.MaxConnections = maxConnect_->value();
    saved.Auto = auto_->isChecked();
    // Delay is kept only with autostart on; with Auto off and 30 in the box, 0 is saved.
    saved.Delay = saved.Auto ? delay_->value() : 0;

    if (blockSize_->currentIndex() < 0) {
        blockSize_->setCurrentIndex(0);
    }
    // The warning appears only when the rules call for advice. If the user agrees, the size steps
    // up once, capped at the last entry: 1 becomes 2, and 3 stays 3. The box shows the bump too.
    if (format &&
        NeedsBlockSizeAdvice(format->FormatTag(), blockSize_->currentIndex(),
                             static_cast<int>(format->Description().nSamplesPerSec),
                             format->Description().wBitsPerSample) &&
        context_.messages.warning(this, QString::fromLatin1(kBlockSizeAdvice))) {
        blockSize_->setCurrentIndex(std::min(blockSize_->currentIndex() + 1, 3));
    }
    saved.BlockSize = blockSize_->currentIndex();

    saved.ToTray = toTray_->isChecked();
    // The spin box ranges fit these target types, so the casts keep every value.
    saved.ExtMode = static_cast<uint8_t>(mode);
    saved.ExtPort = static_cast<uint16_t>(extPort_->value());
    saved.ExtPID = static_cast<int16_t>(extPid_->value());
    saved.ExtPass = Std(extPass_->text());
    saved.ExtIPOnly = extIpOnly_->isChecked();
    saved.ExtIP = Std(extIp_->text());
    saved.ExtBind = Std(extBind_->text().trimmed());
    saved.PluginPath = pluginPage_->Folder();
    saved.PluginsInUse = pluginPage_->InUse();
    // The pages copy their own fields into saved only now, after every check has passed.
    networkPage_->Take(saved);
    outputsPage_->Take(saved);
    saved.Fallback = fallbackPage_->Taken();
    // saved_ changes only after the file is written. On a write error the dialog stays open and
    // Saved() keeps its earlier value.
    if (const auto error = server::WriteSettings(context_.settingsPath, saved)) {
        context_.messages.error(this, Qs(*error));
        return false;
    }
    saved_ = saved;
    accept();
    return true;
}

}  // namespace brivanta::gui
