#pragma once

#include <QLabel>
#include <QWidget>
#include <atomic>
#include <memory>
#include <string>

#include "gui/Messages.h"
#include "gui/Presentation.h"
#include "server/engine/ServerControl.h"

class QListWidget;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class QTableWidget;
class QTimer;

namespace brivanta::audio {
class IWaveBackend;
}

namespace brivanta::gui {

class TLevelMeter;

// A label that reports clicks while it is clickable (the status label during
// the start-up delay).
class TClickLabel : public QLabel {
    Q_OBJECT

  public:
    using QLabel::QLabel;
    void SetClickable(bool clickable, const QString& hint);

  signals:
    void clicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private:
    bool clickable_ = false;
};

// What the server window needs besides the engine.
struct TServerWindowContext {
    std::string settingsPath;                // the window position is kept there
    std::string executablePath;              // for "Start at login"
    audio::IWaveBackend* backend = nullptr;  // capture device names for the settings dialog
    TMessages messages = TMessages::Boxes();
};

// The server's main window: a view over the engine's published state (status
// box, level meter, log, connections, connection events) whose buttons post
// commands to the engine.
//
// Threads: the GUI thread owns the window. The engine's state listener runs on
// the engine's loop thread and only posts one coalesced render to the GUI
// thread; ShowErrorLater may be called from any thread. The window never
// waits for the engine.
class TServerWindow : public QWidget {
    Q_OBJECT

  public:
    TServerWindow(server::IServerControl& engine, TServerWindowContext context,
                  QWidget* parent = nullptr);
    ~TServerWindow() override;

    // Shows one snapshot of the engine's state.
    void ShowState(const server::TServerState& state);
    // Any thread: an error box the user must see at once.
    void ShowErrorLater(const std::string& text);
    // Closes without the question: the desktop session ends or a signal asks.
    void CloseWithoutAsking();
    // The status label's text as shown.
    QString StatusText() const;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QWidget* BuildStatusBox();
    void BuildStatusAndButtons();
    void BuildValueLabels();
    QWidget* BuildTabs();
    void BuildTray();
    void RestorePosition();
    void StorePosition();
    void ShowLog(const server::TServerState& state);
    void ShowClients(const server::TServerState& state);
    void ShowHello(const server::TServerState& state);
    void SBSettingClick();
    void ShowFromTray();

    server::IServerControl& engine_;
    const TServerWindowContext context_;
    server::IServerControl::SubscriptionId subscription_ = 0;
    std::atomic<bool> renderPending_{false};  // a render is posted and not yet run

    // GUI thread only.
    bool askOnClose_ = true;  // FAskOnClose
    bool online_ = false;
    uint64_t minimiseRequestsShown_ = 0;  // the engine's minimise requests carried out
    uint64_t logRowsShown_ = ~uint64_t{0};
    std::shared_ptr<const std::vector<std::string>> helloShown_;
    TPresentation presentation_{ServerPresentationLines()};

    TClickLabel* status_ = nullptr;  // LStatus
    QLabel* deviceCaption_ = nullptr;
    QLabel* driverCaption_ = nullptr;
    QLabel* codecCaption_ = nullptr;
    QLabel* device_ = nullptr;
    QLabel* driver_ = nullptr;
    QLabel* codec_ = nullptr;
    QLabel* freq_ = nullptr;
    QLabel* channel_ = nullptr;
    QLabel* link_ = nullptr;  // sLink
    QPushButton* run_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* setting_ = nullptr;
    TLevelMeter* meter_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QTableWidget* log_ = nullptr;
    QTableWidget* connections_ = nullptr;
    QListWidget* hello_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QTimer* presentTimer_ = nullptr;
};

// The colour of a status or caption label.
QColor LabelColor(server::TLabelColour colour);

}  // namespace brivanta::gui
