/*
 * Shows the engine's published state in a Qt window and sends the user's commands back to the
 * engine. The constructor builds the status box, the tabs and the tray icon. It starts a 500 ms
 * timer that refreshes the link label, shows the current state once, and subscribes to state
 * changes. Snapshots arrive on the engine's loop thread. Each one posts at most one queued
 * ShowState to the GUI thread, and that call reads the newest state itself. The log, the
 * connection list and the event list compare a counter or a pointer first, so that an unchanged
 * part is not rebuilt. Closing asks for confirmation only while the server is online, and it saves
 * the window's position.
 */
#include "gui/ServerWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSessionManager>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "common/DateTime.h"
#include "common/ProfileSettings.h"
#include "gui/AppIcon.h"
#include "gui/LevelMeter.h"
#include "gui/QtText.h"
#include "gui/ServerSettingsDialog.h"
#include "gui/WindowPosition.h"

namespace brivanta::gui {

namespace {

constexpr int kPresentIntervalMs = 500;

// Renders run at the work tick's pace: a label repaints only when it changes.
void SetColour(QLabel* label, QColor colour) {
    // Comparing first avoids a palette change, and the repaint it causes, on every render when the
    // colour stays the same.
    if (label->palette().color(QPalette::WindowText) == colour) {
        return;
    }
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

void SetCaptionOk(QLabel* label, bool ok) {
    SetColour(label, ok ? Qt::black : Qt::red);
}

// A read-only grid with one header row, selected by whole rows.
QTableWidget* MakeGrid(const QStringList& headers, const char* name) {
    // The widget has no parent here; it is owned once it is added to a tab widget.
    auto* grid = new QTableWidget(0, headers.size());
    grid->setObjectName(name);
    grid->setHorizontalHeaderLabels(headers);
    grid->verticalHeader()->hide();
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 4);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setWordWrap(false);
    return grid;
}

void SetCell(QTableWidget* grid, int row, int column, const std::string& text) {
    auto* item = grid->item(row, column);
    if (item == nullptr) {
        // A missing cell gets a new item. An existing item is rewritten only when its text
        // differs, which keeps unchanged rows from repainting.
        grid->setItem(row, column, new QTableWidgetItem(Qs(text)));
    } else if (item->text() != Qs(text)) {
        item->setText(Qs(text));
    }
}

}  // namespace

QColor LabelColor(server::TLabelColour colour) {
    switch (colour) {
        case server::TLabelColour::Red:
            return QColor(255, 0, 0);
        case server::TLabelColour::Navy:
            return QColor(0, 0, 128);
        case server::TLabelColour::Black:
            // Black, and any value the switch does not list, fall through to black.
            break;
    }
    return QColor(0, 0, 0);
}

void TClickLabel::SetClickable(bool clickable, const QString& hint) {
    clickable_ = clickable;
    setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // The hint is cleared when the label is not clickable, so a stale tooltip does not stay.
    setToolTip(clickable ? hint : QString());
}

void TClickLabel::mousePressEvent(QMouseEvent* event) {
    if (clickable_) {
        emit clicked();
    }
    // The base handler still runs, so text selection and other default handling keep working.
    QLabel::mousePressEvent(event);
}

TServerWindow::TServerWindow(server::IServerControl& engine, TServerWindowContext context,
                             QWidget* parent)
    : QWidget(parent), engine_(engine), context_(std::move(context)) {
    setWindowIcon(AppIcon());
    setMinimumSize(350, 300);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    // BuildStatusBox creates link_, which the timer and the first Tick below need.
    layout->addWidget(BuildStatusBox());
    layout->addWidget(BuildTabs(), 1);
    BuildTray();

    presentTimer_ = new QTimer(this);
    connect(presentTimer_, &QTimer::timeout, this, [this] {
        link_->setText(Qs(presentation_.Tick(QDateTime::currentMSecsSinceEpoch())));
    });
    presentTimer_->start(kPresentIntervalMs);
    // Filled at once so that the label is not empty until the first timeout, 500 ms later.
    link_->setText(Qs(presentation_.Tick(QDateTime::currentMSecsSinceEpoch())));

    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // The desktop session ends: close without asking.
        connect(app, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { CloseWithoutAsking(); });
    }
    RestorePosition();
    // The first render happens before subscribing, so the window shows state even if no change is
    // ever published.
    ShowState(*engine_.State());
    subscription_ = engine_.Subscribe([this](const server::IServerControl::Snapshot&) {
        // Loop thread: one render at a time is enough, it shows the latest state.
        if (!renderPending_.exchange(true)) {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // The flag is cleared before the state is read. A snapshot published during
                    // this render posts a fresh one, so the newest state is never missed.
                    renderPending_ = false;
                    ShowState(*engine_.State());
                },
                Qt::QueuedConnection);
        }
    });
}

TServerWindow::~TServerWindow() {
    // Stops the loop thread from calling the listener after destruction. A queued render still
    // waiting is dropped by Qt because its context object, this window, is gone.
    engine_.Unsubscribe(subscription_);
}

QWidget* TServerWindow::BuildStatusBox() {
    auto* box = new QGroupBox(QStringLiteral("Status"));
    box->setObjectName("GBStatus");
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(6, 6, 4, 4);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(2);

    // These create the widgets that the grid below places, so they must run first.
    BuildStatusAndButtons();
    BuildValueLabels();

    // Run and Stop share one place: the engine shows one of them.
    auto* runStop = new QHBoxLayout;
    runStop->setSpacing(0);
    runStop->addWidget(run_);
    runStop->addWidget(stop_);

    grid->addWidget(status_, 0, 0, 1, 2);
    grid->addLayout(runStop, 0, 2);
    grid->addWidget(setting_, 0, 3);
    grid->addWidget(deviceCaption_, 1, 0);
    grid->addWidget(device_, 1, 1, 1, 2);
    grid->addWidget(freq_, 1, 3);
    grid->addWidget(driverCaption_, 2, 0);
    grid->addWidget(driver_, 2, 1, 1, 2);
    grid->addWidget(channel_, 2, 3);
    grid->addWidget(codecCaption_, 3, 0);
    grid->addWidget(codec_, 3, 1, 1, 3);
    // Only the value column stretches, so the captions and the rightmost column keep their widths
    // when the window is resized.
    grid->setColumnStretch(1, 1);
    grid->setColumnMinimumWidth(3, 90);

    meter_ = new TLevelMeter(TLevelMeter::CycleBy::DoubleClick);
    meter_->setObjectName("ImgLed");
    meter_->setToolTip(QStringLiteral("Double-click for the next range"));
    grid->addWidget(meter_, 4, 0, 1, 4);

    link_ = new QLabel;
    link_->setObjectName("sLink");
    link_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    SetColour(link_, QColor(0, 0, 128));
    grid->addWidget(link_, 5, 0, 1, 4);
    return box;
}

void TServerWindow::BuildStatusAndButtons() {
    status_ = new TClickLabel(QStringLiteral("Server down"));
    status_->setObjectName("LStatus");
    QFont statusFont = status_->font();
    statusFont.setBold(true);
    statusFont.setPointSizeF(statusFont.pointSizeF() * 1.3);
    status_->setFont(statusFont);
    SetColour(status_, LabelColor(server::TLabelColour::Red));
    connect(status_, &TClickLabel::clicked, this, [this] { engine_.RequestStatusClick(); });

    run_ = new QPushButton(QStringLiteral("Run"));
    run_->setObjectName("SBRun");
    run_->setToolTip(QStringLiteral("Run server"));
    run_->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    connect(run_, &QPushButton::clicked, this, [this] { engine_.RequestRun(); });
    stop_ = new QPushButton(QStringLiteral("Stop"));
    stop_->setObjectName("SBStop");
    stop_->setToolTip(QStringLiteral("Stop server"));
    stop_->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
    connect(stop_, &QPushButton::clicked, this, [this] { engine_.RequestStop(); });
    setting_ = new QPushButton(QStringLiteral("Settings"));
    setting_->setObjectName("SBSetting");
    setting_->setToolTip(QStringLiteral("Settings"));
    connect(setting_, &QPushButton::clicked, this, [this] { SBSettingClick(); });
}

void TServerWindow::BuildValueLabels() {
    auto makeValue = [](const char* name) {
        auto* label = new QLabel;
        label->setObjectName(name);
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return label;
    };
    deviceCaption_ = new QLabel(QStringLiteral("Device"));
    deviceCaption_->setObjectName("LDevice");
    driverCaption_ = new QLabel(QStringLiteral("Driver"));
    driverCaption_->setObjectName("lDriver");
    codecCaption_ = new QLabel(QStringLiteral("Codec"));
    codecCaption_->setObjectName("LCodec");
    device_ = makeValue("LabDevice");
    driver_ = makeValue("LabDriver");
    codec_ = makeValue("LabCodec");
    freq_ = makeValue("LabFreq");
    channel_ = makeValue("LabChannel");
}

QWidget* TServerWindow::BuildTabs() {
    tabs_ = new QTabWidget;
    log_ = MakeGrid({QStringLiteral("Time"), QStringLiteral("Event")}, "SGLog");
    log_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    log_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    connections_ = MakeGrid({QStringLiteral("IP Address"), QStringLiteral("Status"),
                             QStringLiteral("Buffer"), QStringLiteral("Time")},
                            "SGConnect");
    QHeaderView* header = connections_->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    // "Status", "Buffer" and "Time" keep their widths; the font decides how
    // wide their texts are, so a width never cuts its column's header.
    const int widths[] = {60, 47, 67};
    for (int column = 1; column <= 3; ++column) {
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        // Each fixed column is at least as wide as its header text plus 16 pixels. If "Buffer"
        // measures 40 px, the column gets max(47, 56) = 56.
        const int text = connections_->fontMetrics().horizontalAdvance(
                             connections_->horizontalHeaderItem(column)->text()) +
                         16;
        header->resizeSection(column, std::max(widths[column - 1], text));
    }
    // Kept at one blank row while nobody is connected; ShowClients restores this when the list
    // empties.
    connections_->setRowCount(1);  // the header and one empty row
    hello_ = new QListWidget;
    hello_->setObjectName("LBHello");
    tabs_->addTab(log_, QStringLiteral("Log"));
    tabs_->addTab(connections_, QStringLiteral("Active connections"));
    tabs_->addTab(hello_, QStringLiteral("LogConnect"));
    // Index 2 is the LogConnect tab; ShowState shows or hides it by the same index.
    tabs_->setTabVisible(2, false);
    return tabs_;
}

void TServerWindow::BuildTray() {
    // Only where the desktop has a tray; the window works the same without.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        return;
    }
    tray_ = new QSystemTrayIcon(AppIcon(), this);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // A single click or a double click toggles between hidden and shown; other
                // activations, such as the context menu, are left to Qt.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    isVisible() ? hide() : ShowFromTray();
                }
            });
    auto* menu = new QMenu(this);
    menu->addAction(QStringLiteral("Show"), this, [this] { ShowFromTray(); });
    // Exit goes through close() and therefore closeEvent, so it still asks while the server is
    // online.
    menu->addAction(QStringLiteral("Exit"), this, [this] { close(); });
    tray_->setContextMenu(menu);
    tray_->show();
}

void TServerWindow::ShowFromTray() {
    // showNormal also brings back a window that was minimised before it was hidden.
    showNormal();
    raise();
    activateWindow();
}

void TServerWindow::ShowState(const server::TServerState& state) {
    const QString caption = Qs(state.caption);
    // The title and the tray tooltip are updated only when the caption changes.
    if (windowTitle() != caption) {
        setWindowTitle(caption);
        if (tray_ != nullptr) {
            tray_->setToolTip(caption);
        }
    }
    // Kept for closeEvent, which asks before exit only while online.
    online_ = state.online;
    status_->setText(Qs(state.statusText));
    SetColour(status_, LabelColor(state.statusColour));
    status_->SetClickable(state.statusClickable, QStringLiteral("Click for drop delay"));

    device_->setText(Qs(state.labDevice));
    driver_->setText(Qs(state.labDriver));
    codec_->setText(Qs(state.labCodec));
    freq_->setText(Qs(state.labFreq));
    channel_->setText(Qs(state.labChannel));
    SetCaptionOk(deviceCaption_, state.deviceOk);
    SetCaptionOk(driverCaption_, state.driverOk);
    SetCaptionOk(codecCaption_, state.codecOk);

    run_->setVisible(state.runVisible);
    run_->setEnabled(state.runEnabled);
    stop_->setVisible(state.stopVisible);
    setting_->setVisible(state.settingVisible);
    tabs_->setTabVisible(2, state.showLogConnect);

    // While nothing is captured the meter shows every segment off, which
    // is what a rebuild shows.
    if (state.capturing) {
        meter_->ShowLevels(state.levelLeft, state.levelRight);
    } else {
        meter_->ShowLevels(-100, -100);
    }
    ShowLog(state);
    ShowClients(state);
    ShowHello(state);

    // Counts are compared rather than a flag, so each new request from the engine minimises once
    // and an old one is never repeated on a later render.
    if (state.minimiseRequests != minimiseRequestsShown_) {
        minimiseRequestsShown_ = state.minimiseRequests;
        // With a tray the window hides; without one it only minimises, because there would be no
        // icon to bring it back.
        tray_ != nullptr ? hide() : showMinimized();
    }
}

void TServerWindow::ShowLog(const server::TServerState& state) {
    // The counter starts at ~0, so the first snapshot with any other count fills the grid; after
    // that only a change in the count rebuilds it.
    if (state.logRowsAdded == logRowsShown_) {
        return;
    }
    logRowsShown_ = state.logRowsAdded;
    const int rows = static_cast<int>(state.logRows.size());
    // setRowCount drops rows beyond the new count; SetCell then rewrites only cells whose text
    // changed.
    log_->setRowCount(rows);
    for (int row = 0; row < rows; ++row) {
        SetCell(log_, row, 0, common::FormatLogTime(state.logRows[row].Time));
        SetCell(log_, row, 1, state.logRows[row].Text);
    }
}

void TServerWindow::ShowClients(const server::TServerState& state) {
    // The snapshot owns the list through a pointer, and the code dereferences it without a null
    // check.
    const auto& connections = *state.connections;
    if (connections.empty()) {
        connections_->setRowCount(1);  // the header and one empty row
        for (int column = 0; column < 4; ++column) {
            SetCell(connections_, 0, column, "");
        }
        return;
    }
    const int rows = static_cast<int>(connections.size());
    connections_->setRowCount(rows);
    for (int row = 0; row < rows; ++row) {
        const server::TConnectionRow& line = connections[row];
        SetCell(connections_, row, 0, line.Address);
        SetCell(connections_, row, 1, line.Status);
        SetCell(connections_, row, 2, line.Buffer);
        SetCell(connections_, row, 3, line.Time);
    }
}

void TServerWindow::ShowHello(const server::TServerState& state) {
    // This compares the shared pointers, not their contents: a new vector from the engine counts
    // as a change, and the same vector skips the work.
    if (state.helloLines == helloShown_) {
        return;
    }
    helloShown_ = state.helloLines;
    const auto& lines = *state.helloLines;
    // The list only grows, but keeps its newest lines: append while the
    // oldest line shown is still the first, else fill it anew.
    const bool grows = hello_->count() <= static_cast<int>(lines.size()) &&
                       (hello_->count() == 0 || hello_->item(0)->text() == Qs(lines.front()));
    if (!grows) {
        hello_->clear();
    }
    for (size_t i = hello_->count(); i < lines.size(); ++i) {
        hello_->addItem(Qs(lines[i]));
    }
}

void TServerWindow::ShowErrorLater(const std::string& text) {
    QMetaObject::invokeMethod(
        this, [this, text] { context_.messages.error(this, Qs(text)); }, Qt::QueuedConnection);
}

void TServerWindow::CloseWithoutAsking() {
    // Cleared before close() so that closeEvent skips the confirmation.
    askOnClose_ = false;
    close();
}

QString TServerWindow::StatusText() const {
    return status_->text();
}

void TServerWindow::SBSettingClick() {
    // The dialog starts from the settings in the current state. A cancel changes nothing; an
    // accepted dialog only posts a request, and the engine applies it.
    TServerSettingsDialog dialog(engine_.State()->settings, SettingsContextOf(context_, &engine_),
                                 this);
    if (dialog.exec() == QDialog::Accepted) {
        engine_.RequestApplySettings(dialog.Saved());
    }
}

void TServerWindow::closeEvent(QCloseEvent* event) {
    // An ignored event leaves the window open, and its position is not saved.
    if (askOnClose_ && online_ &&
        !context_.messages.confirm(this, QStringLiteral("Are you sure exit this program?"))) {
        event->ignore();
        return;
    }
    StorePosition();
    if (tray_ != nullptr) {
        // Hidden so that the tray icon does not stay after the window closes.
        tray_->hide();
    }
    event->accept();
}

void TServerWindow::changeEvent(QEvent* event) {
    // Minimising puts the window into the tray, where there is one.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && tray_ != nullptr) {
        // The hide is deferred until after the state change is handled, instead of hiding inside
        // the event being delivered.
        QTimer::singleShot(0, this, &QWidget::hide);
    }
    QWidget::changeEvent(event);
}

void TServerWindow::RestorePosition() {
    RestoreWindowPosition(*this, context_.settingsPath);
}

void TServerWindow::StorePosition() {
    if (const auto error = StoreWindowPosition(*this, context_.settingsPath)) {
        // The failure goes to the engine's log rather than a message box.
        engine_.OutLog("Window position not saved: " + *error);
    }
}

}  // namespace brivanta::gui
