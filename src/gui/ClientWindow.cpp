/*
 * Shows the client engine's status and event log in one window and turns its buttons and volume
 * slider into engine requests. The constructor builds the widgets, the tray icon and two timers,
 * takes a first status, then subscribes to the engine. Each status change on the loop thread posts
 * one queued render, and further changes are merged into it until it runs. ShowStatus touches a
 * widget only when its value differs from what is shown. The player panel has no layout: LayOut
 * places every child by hand when the panel is resized or the show bar appears or disappears. The
 * log is polled on a timer and on each render.
 */
#include "gui/ClientWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSessionManager>
#include <QSlider>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "common/DateTime.h"
#include "common/ProfileSettings.h"
#include "gui/AppIcon.h"
#include "gui/ClientRules.h"
#include "gui/ClientSettingsDialog.h"
#include "gui/LevelMeter.h"
#include "gui/QtText.h"
#include "gui/WindowPosition.h"

namespace brivanta::gui {

namespace {

// The presentation line in the link label advances every 500 ms.
constexpr int kPresentIntervalMs = 500;
// The log is checked ten times a second, even when the status does not change.
constexpr int kLogPollMs = 100;
// These are lower bounds only; BuildLog raises both when the font needs more room.
constexpr int kLogRowHeight = 20;
constexpr int kLogTimeWidth = 102;

// Reads a packed 0xRRGGBB value and ignores the top byte, e.g. 0x3366CC gives (51, 102, 204).
QColor RgbColor(uint32_t rgb) {
    return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// Renders run at the main cycle's pace: a label repaints only when it changes.
void SetColour(QLabel* label, QColor colour) {
    if (label->palette().color(QPalette::WindowText) == colour) {
        return;
    }
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

void SetText(QLabel* label, const QString& text) {
    // Follows the same compare-first rule as SetColour.
    if (label->text() != text) {
        label->setText(text);
    }
}

QLabel* Caption(const char* text, const char* name, QWidget* parent) {
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    label->setObjectName(name);
    return label;
}

// Value labels can be selected with the mouse, so the user can copy a device or server name.
QLabel* Value(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

TShowBarView::TShowBarView(QWidget* parent) : QWidget(parent) {
    // paintEvent covers every pixel with image_, so Qt does not need to clear the background
    // first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    Redraw();
}

void TShowBarView::DrawShow(const client::TShowBar& bar) {
    bar_ = bar;
    Redraw();
}

void TShowBarView::Redraw() {
    // The image is at least 1×1, because the widget may have zero size before it is laid out.
    image_ = QImage(std::max(1, width()), std::max(1, height()), QImage::Format_RGB32);
    image_.fill(RgbColor(kShowBackground));
    const int filled = ShowBarPixels(image_.width(), bar_.fill);
    // An empty bar needs no painter: only the background fill remains.
    if (filled > 0) {
        QPainter painter(&image_);
        painter.fillRect(0, 0, filled, image_.height(), RgbColor(ShowBarFillColour(bar_)));
    }
    // update() only schedules paintEvent, which copies the finished image.
    update();
}

void TShowBarView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawImage(0, 0, image_);
}

void TShowBarView::resizeEvent(QResizeEvent*) {
    // The image is drawn unscaled at the origin, so it has to be rebuilt at the new size to fill
    // the widget.
    Redraw();
}

// Widgets come first because the timers and ShowStatus use them. The subscription comes last, so
// no render can arrive before the window is complete.
TClientWindow::TClientWindow(client::IClientControl& engine, const client::TClientLog& log,
                             TClientWindowContext context, QWidget* parent)
    : QWidget(parent), engine_(engine), log_(log), context_(std::move(context)) {
    setWindowIcon(AppIcon());
    setMinimumSize(300, 350);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(BuildPlayer());
    BuildTray();

    presentTimer_ = new QTimer(this);
    connect(presentTimer_, &QTimer::timeout, this, [this] {
        SetText(link_, Qs(presentation_.Tick(QDateTime::currentMSecsSinceEpoch())));
    });
    presentTimer_->start(kPresentIntervalMs);
    // The log grows while the status stays the same (a stopped client).
    auto* logTimer = new QTimer(this);
    connect(logTimer, &QTimer::timeout, this, [this] { ShowLog(); });
    logTimer->start(kLogPollMs);
    // Ticks once now, so the link is not blank until the first timeout 500 ms later.
    link_->setText(Qs(presentation_.Tick(QDateTime::currentMSecsSinceEpoch())));

    // The cast fails when the application object is not a GUI application; the session hook is
    // then left out.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // The desktop session ends: close without asking.
        connect(app, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { CloseWithoutAsking(); });
    }
    RestorePosition();
    // The counters are seeded from the first status, so logins or show requests that happened
    // before the window existed do not hide or raise it at start.
    const client::TClientStatus first = engine_.Status();
    showRequestsSeen_ = first.showWindowRequests;
    connectsSeen_ = first.connects;
    ShowStatus(first);
    subscription_ = engine_.Subscribe([this](const auto&) {
        // Loop thread: one render at a time is enough, it shows the latest status.
        if (!renderPending_.exchange(true)) {
            // Because the exchange returns the old flag, only the first change after a render
            // posts one. Later changes wait for that render, which reads the newest status.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // The flag is cleared before Status() is read, so a change published during
                    // this render posts a new one instead of being lost.
                    renderPending_ = false;
                    ShowStatus(engine_.Status());
                },
                Qt::QueuedConnection);
        }
    });
}

TClientWindow::~TClientWindow() {
    // Removes the callback that captures this, so the engine stops posting to a destroyed window.
    engine_.Unsubscribe(subscription_);
}

// Returns the group box for the window's layout. panel_ has no layout of its own, and its resize
// events reach LayOut through the event filter installed here.
QWidget* TClientWindow::BuildPlayer() {
    auto* box = new QGroupBox(QStringLiteral("Player"));
    box->setObjectName("GBPlayer");
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(2, 2, 2, 2);
    panel_ = new QWidget;
    panel_->installEventFilter(this);
    boxLayout->addWidget(panel_);

    meter_ = new TLevelMeter(TLevelMeter::CycleBy::Click, panel_);
    meter_->setObjectName("ImgLed");
    meter_->setToolTip(QStringLiteral("Click for the next range"));
    meter_->setMinimumHeight(0);
    meter_->setMaximumHeight(QWIDGETSIZE_MAX);

    status_ = new QLabel(QStringLiteral("Stop"), panel_);
    status_->setObjectName("LStatus");
    status_->setToolTip(QStringLiteral("Status"));
    status_->setAlignment(Qt::AlignCenter);
    status_->setFrameShape(QFrame::Panel);
    status_->setFrameShadow(QFrame::Sunken);
    QFont bold = status_->font();
    bold.setBold(true);
    status_->setFont(bold);
    SetColour(status_, QColor(0, 0, 0));

    run_ = new QPushButton(QStringLiteral("Play"), panel_);
    run_->setObjectName("SBRun");
    run_->setToolTip(QStringLiteral("Play"));
    run_->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    // The buttons only post requests. Which of Play and Stop is visible follows the status, not
    // the click.
    connect(run_, &QPushButton::clicked, this, [this] { engine_.RequestPlay(); });
    stop_ = new QPushButton(QStringLiteral("Stop"), panel_);
    stop_->setObjectName("SBStop");
    stop_->setToolTip(QStringLiteral("Stop"));
    stop_->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
    // Stop and the show bar start hidden. Play and Stop share one rectangle, and the status
    // decides which one shows.
    stop_->hide();
    connect(stop_, &QPushButton::clicked, this, [this] { engine_.RequestStop(); });

    buffer_ = new QProgressBar(panel_);
    buffer_->setObjectName("GBuffer");
    buffer_->setToolTip(QStringLiteral("Buffer"));
    buffer_->setTextVisible(true);
    buffer_->setAlignment(Qt::AlignCenter);
    setting_ = new QPushButton(panel_);
    setting_->setObjectName("SBSetting");
    setting_->setToolTip(QStringLiteral("Settings"));
    setting_->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    connect(setting_, &QPushButton::clicked, this, [this] { SBSettingClick(); });

    show_ = new TShowBarView(panel_);
    show_->setObjectName("ImgShow");
    show_->hide();
    BuildRows(panel_);
    BuildLog(panel_);
    return box;
}

// Builds the information rows as caption/value pairs. Their geometry is set later by LayOut.
void TClientWindow::BuildRows(QWidget* panel) {
    volumeCaption_ = Caption("Volume", "LabVol", panel);
    volume_ = new QSlider(Qt::Horizontal, panel);
    volume_->setObjectName("bsVolume");
    // The slider starts at 100 out of 0..100. The first status replaces that with the engine's
    // volume.
    volume_->setRange(0, 100);
    volume_->setValue(100);
    connect(volume_, &QSlider::valueChanged, this, [this](int value) {
        // Only the user's moves: a render sets the slider with signals blocked.
        engine_.RequestVolume(value);
    });
    deviceCaption_ = Caption("Device", "LabDev", panel);
    device_ = Value("LabDevice", panel);
    serverCaption_ = Caption("Server", "LabServ", panel);
    server_ = Value("LabServer", panel);
    codecCaption_ = Caption("Codec", "LabCod", panel);
    codec_ = Value("LabCodec", panel);
    bitrateCaption_ = Caption("Bitrate", "LabBit", panel);
    bitrate_ = Value("LabBitrate", panel);
    link_ = new QLabel(panel);
    link_->setObjectName("sLink");
    link_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont linkFont = link_->font();
    linkFont.setBold(true);
    linkFont.setUnderline(true);
    link_->setFont(linkFont);
    SetColour(link_, QColor(0, 0, 255));
}

// The grid starts with no rows; ShowLog sets the row count.
void TClientWindow::BuildLog(QWidget* panel) {
    logGrid_ = new QTableWidget(0, 2, panel);
    logGrid_->setObjectName("SGLog");
    logGrid_->setHorizontalHeaderLabels({QStringLiteral("Time"), QStringLiteral("Event")});
    logGrid_->verticalHeader()->hide();
    // A row is at least 20 px high, or font height plus 4 if that is larger: a 13 px font gives
    // 20, an 18 px font gives 22.
    logGrid_->verticalHeader()->setDefaultSectionSize(
        std::max(kLogRowHeight, logGrid_->fontMetrics().height() + 4));
    logGrid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    logGrid_->setSelectionBehavior(QAbstractItemView::SelectRows);
    logGrid_->setSelectionMode(QAbstractItemView::SingleSelection);
    logGrid_->setWordWrap(false);
    QHeaderView* header = logGrid_->horizontalHeader();
    // The time column fits its stamp in any font; the event column takes the rest.
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    // If the sample stamp measures 96 px, the column becomes max(102, 108) = 108 px wide.
    header->resizeSection(0, std::max(kLogTimeWidth, logGrid_->fontMetrics().horizontalAdvance(
                                                         QStringLiteral("00.00.00 00:00:00")) +
                                                         12));
    header->setSectionResizeMode(1, QHeaderView::Stretch);
}

// Without a tray, tray_ stays null. Every later use checks it and falls back to minimising.
void TClientWindow::BuildTray() {
    // Only where the desktop has a tray; the window works the same without.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        return;
    }
    tray_ = new QSystemTrayIcon(AppIcon(), this);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    // A single click or a double click toggles the window; other activations (such
                    // as the context menu) are left to Qt.
                    isVisible() ? hide() : ShowFromTray();
                }
            });
    auto* menu = new QMenu(this);
    menu->addAction(QStringLiteral("Show"), this, [this] { ShowFromTray(); });
    // Exit goes through close(), so the question in closeEvent still applies.
    menu->addAction(QStringLiteral("Exit"), this, [this] { close(); });
    tray_->setContextMenu(menu);
    tray_->show();
}

bool TClientWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == panel_ && event->type() == QEvent::Resize) {
        LayOut();
    }
    // The event is passed on, not consumed, so the panel still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

void TClientWindow::LayOut() {
    // ClientLayoutOf returns every child's rectangle for this panel size, with or without room for
    // the show bar.
    const TClientLayout at = ClientLayoutOf(panel_->width(), panel_->height(), showBarVisible_);
    meter_->setGeometry(at.led);
    status_->setGeometry(at.status);
    run_->setGeometry(at.run);
    // Stop takes Play's rectangle, since only one of them is visible at a time.
    stop_->setGeometry(at.run);
    buffer_->setGeometry(at.buffer);
    setting_->setGeometry(at.setting);
    show_->setGeometry(at.show);
    show_->setVisible(showBarVisible_);
    volumeCaption_->setGeometry(at.volumeCaption);
    volume_->setGeometry(at.volume);
    deviceCaption_->setGeometry(at.deviceCaption);
    device_->setGeometry(at.device);
    serverCaption_->setGeometry(at.serverCaption);
    server_->setGeometry(at.server);
    codecCaption_->setGeometry(at.codecCaption);
    codec_->setGeometry(at.codec);
    bitrateCaption_->setGeometry(at.bitrateCaption);
    bitrate_->setGeometry(at.bitrate);
    link_->setGeometry(at.link);
    logGrid_->setGeometry(at.log);
}

void TClientWindow::ShowFromTray() {
    // showNormal brings the window back from both hidden and minimised; raise and activate then
    // bring it to the front.
    showNormal();
    raise();
    activateWindow();
}

void TClientWindow::ShowStatus(const client::TClientStatus& status) {
    const QString caption = Qs(status.caption);
    // An empty caption keeps the current title. The tray tooltip is updated together with the
    // title.
    if (!caption.isEmpty() && windowTitle() != caption) {
        setWindowTitle(caption);
        if (tray_ != nullptr) {
            tray_->setToolTip(caption);
        }
    }
    // Only login and online count as connected; closeEvent asks before exiting in these states.
    connected_ = status.state == client::csLogin || status.state == client::csOnline;
    SetText(status_, Qs(status.stateText));
    SetColour(status_, StateColor(status));

    run_->setVisible(status.playVisible);
    stop_->setVisible(status.stopVisible);
    meter_->ShowLevels(status.leftDb, status.rightDb);
    ShowGauge(status);

    // The interactive mode shows the bar and leaves the volume to the control program.
    const bool interactive = status.interactive;
    // LayOut runs only when the mode changes, because only then does the show bar add or remove
    // space.
    if (interactive != showBarVisible_) {
        showBarVisible_ = interactive;
        LayOut();
    }
    if (interactive) {
        show_->DrawShow(status.showBar);
    }
    volume_->setEnabled(!interactive);
    // The slider is not moved while the user holds it. The blocker stops this update from being
    // sent back as a RequestVolume.
    if (volume_->value() != status.volume && !volume_->isSliderDown()) {
        const QSignalBlocker blocker(volume_);
        volume_->setValue(status.volume);
    }

    SetText(device_, Qs(status.device));
    SetText(server_, Qs(client::ServerRowText(status)));
    if (const QString paths = Qs(client::PathLines(status)); server_->toolTip() != paths) {
        server_->setToolTip(paths);  // each path's counters
    }
    SetText(codec_, Qs(status.codec));
    SetText(bitrate_, Qs(status.bitrate));
    // Each render also picks up new log rows, without waiting for the poll timer.
    ShowLog();

    // With ToTray the window goes to the tray after every successful login.
    if (status.connects != connectsSeen_) {
        connectsSeen_ = status.connects;
        if (settings_.ToTray) {
            tray_ != nullptr ? hide() : showMinimized();
        }
    }
    // Several show requests between two renders lead to a single show.
    if (status.showWindowRequests != showRequestsSeen_) {
        showRequestsSeen_ = status.showWindowRequests;
        ShowFromTray();
    }
}

void TClientWindow::ShowGauge(const client::TClientStatus& status) {
    // Each setter runs only on a change. The maximum is set before the value, because QProgressBar
    // ignores a value outside its current range.
    const TBufferGauge gauge = BufferGaugeOf(status.buffered, status.highLevel);
    if (buffer_->maximum() != gauge.maximum) {
        buffer_->setMaximum(gauge.maximum);
    }
    if (buffer_->value() != gauge.value) {
        buffer_->setValue(gauge.value);
    }
    if (buffer_->format() != gauge.text) {
        buffer_->setFormat(gauge.text);
    }
}

void TClientWindow::ShowLog() {
    // Added counts entries ever added. logAddedShown_ starts at all ones, so the first call fills
    // the grid.
    const uint64_t added = log_.Added();
    if (added == logAddedShown_) {
        return;
    }
    logAddedShown_ = added;
    // Works on a copied snapshot, so the grid never reads the log while it changes.
    const std::vector<client::TLogEntry> entries = log_.Entries();
    const int rows = static_cast<int>(entries.size());
    // Rows are rewritten by position. setRowCount adds or drops rows at the end, and existing
    // items are kept, changing only cells whose text differs.
    logGrid_->setRowCount(rows);
    for (int row = 0; row < rows; ++row) {
        const QString cells[] = {Qs(common::FormatLogTime(entries[row].Time)),
                                 Qs(entries[row].Text)};
        for (int column = 0; column < 2; ++column) {
            QTableWidgetItem* item = logGrid_->item(row, column);
            if (item == nullptr) {
                logGrid_->setItem(row, column, new QTableWidgetItem(cells[column]));
            } else if (item->text() != cells[column]) {
                item->setText(cells[column]);
            }
        }
    }
}

void TClientWindow::CloseWithoutAsking() {
    // The flag is never set back, so every later close skips the question.
    askOnClose_ = false;
    close();
}

QString TClientWindow::StatusText() const {
    return status_->text();
}

int TClientWindow::LitSegments() const {
    int lit = 0;
    // Counts both bars of the meter: every segment whose state is not lsOff.
    for (const int bar : {0, 1}) {
        for (const audio::TLedSegment& segment : meter_->Model().Segments(bar)) {
            lit += segment.State != audio::lsOff ? 1 : 0;
        }
    }
    return lit;
}

void TClientWindow::ReloadSettings() {
    client::TSetting reread;
    // If the file does not read as valid settings, the window keeps its current copy.
    if (client::ReadSettings(context_.settingsPath, reread, common::TSettingsPurpose::Reload).ok) {
        settings_ = reread;
    }
}

void TClientWindow::SBSettingClick() {
    // The dialog is modal and starts from the window's settings. Cancelling changes neither the
    // window nor the engine.
    TClientSettingsDialog dialog(settings_, ClientSettingsContextOf(context_, &engine_), this);
    if (dialog.exec() == QDialog::Accepted) {
        settings_ = dialog.Saved();
        // The window keeps the accepted settings before the engine is asked to apply them, so the
        // next dialog starts from them.
        engine_.RequestApplySettings(settings_);
    }
}

void TClientWindow::closeEvent(QCloseEvent* event) {
    // The question is asked only while connected and not after CloseWithoutAsking. Answering no
    // ignores the event and keeps the window open.
    if (askOnClose_ && connected_ &&
        !context_.messages.confirm(
            this, QStringLiteral("The Streams is ONLINE. Are you sure want to exit?"))) {
        event->ignore();
        return;
    }
    // The position is saved and the tray icon hidden only for an accepted close.
    StorePosition();
    if (tray_ != nullptr) {
        tray_->hide();
    }
    event->accept();
}

void TClientWindow::changeEvent(QEvent* event) {
    // Minimising puts the window into the tray, where there is one.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && tray_ != nullptr) {
        // Hiding is deferred until this state change has been fully handled.
        QTimer::singleShot(0, this, &QWidget::hide);
    }
    QWidget::changeEvent(event);
}

void TClientWindow::RestorePosition() {
    // The window position is read from the settings file given in the context.
    RestoreWindowPosition(*this, context_.settingsPath);
}

void TClientWindow::StorePosition() {
    // The engine may be gone by the time a failure could be logged: stderr.
    if (const auto error = StoreWindowPosition(*this, context_.settingsPath)) {
        qWarning("Window position not saved: %s", error->c_str());
    }
}

}  // namespace brivanta::gui
