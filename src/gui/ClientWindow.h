#pragma once

#include <QImage>
#include <QWidget>
#include <atomic>
#include <string>

#include "client/engine/ClientControl.h"
#include "client/report/ClientLog.h"
#include "gui/Messages.h"
#include "gui/Presentation.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QSlider;
class QSystemTrayIcon;
class QTableWidget;
class QTimer;

namespace brivanta::audio {
class IWaveBackend;
}

namespace brivanta::gui {

class TLevelMeter;

// The show bar of an interactive client: the background, and from the left
// edge the filled part in the bar's colour blended towards the background by
// how far it is filled.
class TShowBarView : public QWidget {
    Q_OBJECT

  public:
    explicit TShowBarView(QWidget* parent = nullptr);
    void DrawShow(const client::TShowBar& bar);
    const QImage& Image() const { return image_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void Redraw();

    client::TShowBar bar_;
    QImage image_;
};

// What the client window needs besides the engine and its log.
struct TClientWindowContext {
    std::string settingsPath;                // the window position is kept there
    std::string executablePath;              // for "Start at login"
    audio::IWaveBackend* backend = nullptr;  // output device names for the settings dialog
    TMessages messages = TMessages::Boxes();
};

// The client's main window: a view over the engine's published status (meter,
// status label, buffer gauge, show bar, volume, information rows) and its
// event log, whose buttons and volume slider post commands to the engine.
//
// Threads: the GUI thread owns the window. The engine's status subscriber
// runs on the engine's loop thread and only posts one coalesced render to the
// GUI thread; the log is read under its own lock. The window never waits for
// the engine.
class TClientWindow : public QWidget {
    Q_OBJECT

  public:
    TClientWindow(client::IClientControl& engine, const client::TClientLog& log,
                  TClientWindowContext context, QWidget* parent = nullptr);
    ~TClientWindow() override;

    // Shows one snapshot of the engine's status and the log's newest rows.
    void ShowStatus(const client::TClientStatus& status);
    // Closes without the question: the desktop session ends or a signal asks.
    void CloseWithoutAsking();
    // The status label's text as shown.
    QString StatusText() const;
    // How many of the level meter's segments are lit now.
    int LitSegments() const;
    // The settings as the window last applied them (the dialog starts from these).
    void SetSettings(const client::TSetting& settings) { settings_ = settings; }
    // After the engine was asked to reload the file: the window takes it too,
    // when it reads as the client's settings.
    void ReloadSettings();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* BuildPlayer();
    void BuildRows(QWidget* panel);
    void BuildLog(QWidget* panel);
    void BuildTray();
    void LayOut();
    void ShowLog();
    void ShowGauge(const client::TClientStatus& status);
    void SBSettingClick();
    void ShowFromTray();
    void RestorePosition();
    void StorePosition();

    client::IClientControl& engine_;
    const client::TClientLog& log_;
    const TClientWindowContext context_;
    client::IClientControl::SubscriptionId subscription_ = 0;
    std::atomic<bool> renderPending_{false};  // a render is posted and not yet run

    // GUI thread only.
    client::TSetting settings_;
    bool askOnClose_ = true;
    bool connected_ = false;  // the server connection is open
    bool showBarVisible_ = false;
    uint64_t showRequestsSeen_ = 0;  // the engine's show requests carried out
    uint64_t connectsSeen_ = 0;      // logins the window has followed
    uint64_t logAddedShown_ = ~uint64_t{0};
    TPresentation presentation_{ClientPresentationLines(), kClientPresentationHoldMs};

    QWidget* panel_ = nullptr;  // the player's content, laid out by LayOut
    TLevelMeter* meter_ = nullptr;
    QLabel* status_ = nullptr;  // LStatus
    QPushButton* run_ = nullptr;
    QPushButton* stop_ = nullptr;
    QProgressBar* buffer_ = nullptr;
    QPushButton* setting_ = nullptr;
    TShowBarView* show_ = nullptr;
    QLabel* volumeCaption_ = nullptr;
    QSlider* volume_ = nullptr;
    QLabel* deviceCaption_ = nullptr;
    QLabel* device_ = nullptr;
    QLabel* serverCaption_ = nullptr;
    QLabel* server_ = nullptr;
    QLabel* codecCaption_ = nullptr;
    QLabel* codec_ = nullptr;
    QLabel* bitrateCaption_ = nullptr;
    QLabel* bitrate_ = nullptr;
    QLabel* link_ = nullptr;  // sLink
    QTableWidget* logGrid_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QTimer* presentTimer_ = nullptr;
};

}  // namespace brivanta::gui
