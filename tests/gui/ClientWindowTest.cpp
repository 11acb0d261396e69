// The client window over a real engine on a virtual clock: what it shows of
// the published status and the log, the commands its controls post and the
// question before closing while connected.

#include "gui/ClientWindow.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTableWidget>
#include <chrono>
#include <fstream>
#include <thread>

#include "GuiTest.h"
#include "TempDir.h"
#include "audio/SystemDevices.h"
#include "audio/WavWriter.h"
#include "client/engine/BrivantaClient.h"
#include "client/report/ClientLink.h"
#include "common/EngineHost.h"

namespace {

using namespace brivanta;
using gui::TClientWindow;

// The WithGuiApp base comes first so the application exists before any widget member is built.
// Members initialise in declaration order, so dir comes before settingsPath and clock comes before
// everything that takes it.
struct ClientWindowTest : test::WithGuiApp, ::testing::Test {
    test::TempDir dir;
    const std::string settingsPath = dir.Path("BrivantaClient.ini");
    common::TVirtualClock clock;
    common::TEngineHost host{clock};
    std::unique_ptr<audio::IWaveBackend> backend = audio::MakeSystemBackend(clock, {});
    client::TNullClientLink link;
    client::TClientLog log{clock};
    std::unique_ptr<client::TBrivantaClient> engine;
    // Start creates engine and window rather than the constructor, so each test can add settings
    // first. Tests that never call Start leave both null.
    std::unique_ptr<TClientWindow> window;
    // Each text the window asks to confirm is recorded here, and the hook answers with answer.
    std::vector<QString> questions;
    bool answer = false;

    // A client of a server that is never asked for: nothing streams.
    void Start(const std::string& moreSettings = "") {
        // moreSettings is written after the [Setting] header, so its keys land in that section.
        std::ofstream(settingsPath) << "[Setting]\nDevice=Virtual null output\nIP=127.0.0.1\n"
                                       "Port=1\nWait=5\n"
                                    << moreSettings;
        engine = std::make_unique<client::TBrivantaClient>(
            host, client::TClientEnvironment{clock,
                                             *backend,
                                             link,
                                             log,
                                             audio::msacm::CreateCodecLayer(),
                                             settingsPath,
                                             {},
                                             {},
                                             ""});
        gui::TClientWindowContext context;
        context.settingsPath = settingsPath;
        // The window asks through this hook, not a real message box, so a test can count the
        // questions and choose the reply.
        context.messages.confirm = [this](QWidget*, const QString& text) {
            questions.push_back(text);
            return answer;
        };
        // Any error the window would show fails the test.
        context.messages.error = [](QWidget*, const QString& text) {
            ADD_FAILURE() << text.toStdString();
        };
        // The window gets a reference to the engine, so it must not outlive it.
        window = std::make_unique<TClientWindow>(*engine, log, context);
        window->resize(331, 486);
        window->show();
        // An ASSERT in this void helper returns only from Start; the test body goes on.
        ASSERT_TRUE(engine->Start().ok);
        // Runs the loop once so the first published status reaches the window.
        Advance(20);
    }
    // The window is destroyed before the engine is closed, because it still refers to the engine.
    // engine is null when Start was never called.
    ~ClientWindowTest() override {
        window.reset();
        if (engine) {
            engine->Close();
        }
    }
    // Runs the engine's loop forward, then lets the window render.
    void Advance(int64_t ms) {
        // The engine's loop runs on the virtual clock, and its status reaches the window through
        // Qt events, so the window only changes after processEvents.
        host.Loop().AdvanceVirtual(clock, ms);
        QCoreApplication::processEvents();
    }
    // EXPECT_NE does not stop the test: a missing widget is reported by its name and null is
    // returned.
    template <typename T>
    T* Find(const char* name) {
        T* widget = window->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // An empty string for a missing item lets Cell be polled before the rows exist.
    QString Cell(int row, int column) {
        const QTableWidgetItem* item = Find<QTableWidget>("SGLog")->item(row, column);
        return item != nullptr ? item->text() : QString();
    }
};

// 300 entries, 0 to 299, keep the newest 255: row 0 is 299 and row 254 is 299 - 254 = 45.
TEST_F(ClientWindowTest, LogGridKeepsThe255NewestEntriesNewestFirst) {
    Start();
    for (int i = 0; i < 300; ++i) {
        log.OutLog("line " + std::to_string(i));
    }
    auto* grid = Find<QTableWidget>("SGLog");
    // The log reaches the grid through events, so the test waits for the newest line rather than
    // checking at once.
    ASSERT_TRUE(test::ProcessEventsUntil([&] { return Cell(0, 1) == "line 299"; }));
    ASSERT_EQ(grid->rowCount(), 255);
    EXPECT_EQ(Cell(254, 1), "line 45");
    // The time column is six two-digit fields, date and time.
    EXPECT_TRUE(
        QRegularExpression(R"(^\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d$)").match(Cell(0, 0)).hasMatch());
    // The same text again still moves every row down.
    log.OutLog("line 299");
    ASSERT_TRUE(test::ProcessEventsUntil([&] { return Cell(1, 1) == "line 299"; }));
    EXPECT_EQ(Cell(254, 1), "line 46");
}

// The bar widget is used on its own, with no engine. On 319 pixels, 0.5 gives 159.5, which becomes
// 159 filled columns, and 1.0 gives all 319. With 0.0 no column is filled, so the case's colour is
// never compared.
TEST_F(ClientWindowTest, ShowBarFillsFromTheLeftInTheBlendedColour) {
    gui::TShowBarView bar;
    bar.resize(319, 17);
    struct Case {
        client::TShowBar show;
        int filled;
        QColor colour;
    };
    const Case cases[] = {
        {{client::stBreak, 0.5}, 159, QColor(239, 115, 111)},
        {{client::stReturn, 1.0}, 319, QColor(0, 128, 0)},
        {{client::stBreak, 0.0}, 0, QColor()},
    };
    // The colour of every unfilled column.
    const QColor background(224, 230, 223);
    for (const Case& c : cases) {
        bar.DrawShow(c.show);
        const QImage& image = bar.Image();
        ASSERT_EQ(image.width(), 319);
        // Rows 0 and 16 are the top and bottom of the 17-pixel bar, so the fill must cover its
        // full height.
        for (const int y : {0, 16}) {
            for (int x = 0; x < 319; ++x) {
                const QColor expected = x < c.filled ? c.colour : background;
                ASSERT_EQ(image.pixelColor(x, y), expected) << "x " << x << " fill " << c.filled;
            }
        }
    }
}

TEST_F(ClientWindowTest, InteractiveModeShowsTheBarAndLeavesTheVolumeToTheControlProgram) {
    // Mode=2 is the interactive mode named in the test. Here the slider is disabled and held at 0.
    Start("Mode=2\nPID=9\n");
    auto* show = Find<gui::TShowBarView>("ImgShow");
    auto* volume = Find<QSlider>("bsVolume");
    EXPECT_TRUE(show->isVisible());
    EXPECT_FALSE(volume->isEnabled());
    EXPECT_EQ(volume->value(), 0);
    EXPECT_TRUE(Find<QPushButton>("SBRun")->isHidden());
    EXPECT_TRUE(Find<QPushButton>("SBStop")->isHidden());
    // The slider sits 3 pixels above its label, and LabBit lies four 24-pixel rows below LabVol.
    EXPECT_EQ(Find<QLabel>("LabVol")->y(), 87);
    EXPECT_EQ(volume->y(), 84);
    EXPECT_EQ(Find<QLabel>("LabBit")->y(), 87 + 4 * 24);
    // Stopped: an empty red bar; while the device is awaited it fills red.
    EXPECT_EQ(show->Image().pixelColor(0, 0), QColor(224, 230, 223));
}

TEST_F(ClientWindowTest, PlainModeHidesTheBarAndTheVolumeSliderPostsItsValue) {
    // With Mode=1 the Name value prefixes the title as "Studio A : ".
    Start("Mode=1\nName=Studio A\n");
    EXPECT_TRUE(Find<gui::TShowBarView>("ImgShow")->isHidden());
    // With the bar hidden, the rows below it start higher than in interactive mode, where LabVol
    // is at 87.
    EXPECT_EQ(Find<QLabel>("LabVol")->y(), 65);
    EXPECT_TRUE(window->windowTitle().startsWith("Studio A : Brivanta Client (ver."))
        << window->windowTitle().toStdString();
    // The server row is IP:Port taken from the settings.
    EXPECT_EQ(Find<QLabel>("LabServer")->text(), "127.0.0.1:1");
    EXPECT_EQ(Find<QLabel>("LabDevice")->text(), "Virtual null output");
    auto* volume = Find<QSlider>("bsVolume");
    ASSERT_TRUE(volume->isEnabled());
    // Moving the slider posts a command. Only after the loop runs does the engine report 35, and
    // the slider keeps 35 after that status comes back.
    volume->setValue(35);
    Advance(20);
    EXPECT_EQ(engine->Status().volume, 35);
    EXPECT_EQ(volume->value(), 35);

    // A saved dialog's settings reach the engine through its loop.
    client::TSetting saved;
    // The settings are read back, the IP is changed and Name is cleared. The new IP must appear,
    // and the title must lose its name prefix.
    ASSERT_TRUE(client::ReadSettings(settingsPath, saved).ok);
    saved.IP = "10.1.2.3";
    saved.Name.clear();
    engine->RequestApplySettings(saved);
    Advance(20);
    EXPECT_EQ(Find<QLabel>("LabServer")->text(), "10.1.2.3:1");
    EXPECT_TRUE(window->windowTitle().startsWith("Brivanta Client (ver."));
}

// A client whose server does not answer plays its fallback file once it has
// waited a second; the Server row says so.
TEST_F(ClientWindowTest, TheServerRowSaysWhenTheFallbackFilePlays) {
    const std::string file = dir.Path("station-id.wav");
    audio::TWavWriter writer;
    std::string error;
    // 44100 Hz stereo: the 44100 interleaved samples below are 22050 frames.
    ASSERT_TRUE(writer.Create(file, 44100, 2, error)) << error;
    const std::vector<int16_t> level(44100, 4000);  // half a second, stereo
    ASSERT_TRUE(writer.Append(level.data(), level.size()));
    Start("Mode=1\nFallbackFile=" + file + "\n");
    // The file is opened on a thread of its own, in real time.
    for (int i = 0; i < 1000 && !engine->Status().fallback; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Advance(10);
    }
    ASSERT_TRUE(engine->Status().fallback);
    EXPECT_EQ(Find<QLabel>("LabServer")->text(), "127.0.0.1:1 (fallback file playing)");
    // Stopping ends the fallback, and the suffix must leave the server row.
    engine->RequestStop();
    Advance(20);
    EXPECT_EQ(Find<QLabel>("LabServer")->text(), "127.0.0.1:1");
}

TEST_F(ClientWindowTest, PlayAndStopPostTheirCommands) {
    Start();
    Advance(200);  // the device is found
    auto* run = Find<QPushButton>("SBRun");
    ASSERT_TRUE(run->isVisible());
    run->click();
    // The state changes through the engine's loop, so the loop is advanced inside the poll.
    ASSERT_TRUE(test::ProcessEventsUntil([&] {
        Advance(10);
        return engine->Status().state != client::csStop;
    }));
    EXPECT_TRUE(run->isHidden());
    EXPECT_TRUE(Find<QPushButton>("SBStop")->isVisible());
    // The status label is red while not stopped and black again at Stop.
    EXPECT_EQ(Find<QLabel>("LStatus")->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    Find<QPushButton>("SBStop")->click();
    Advance(20);
    EXPECT_EQ(window->StatusText(), "Stop");
    EXPECT_EQ(Find<QLabel>("LStatus")->palette().color(QPalette::WindowText), QColor(0, 0, 0));
}

TEST_F(ClientWindowTest, ClosingWhileConnectedAsksFirst) {
    Start();
    // An online status is faked and fed straight to the window, since no server ever answers.
    client::TClientStatus online = engine->Status();
    online.state = client::csOnline;
    online.stateText = "Online";
    window->ShowStatus(online);
    answer = false;
    // A "no" answer makes close() return false and keeps the window shown. A "yes" on the next try
    // asks again and closes.
    EXPECT_FALSE(window->close());
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], "The Streams is ONLINE. Are you sure want to exit?");
    EXPECT_TRUE(window->isVisible());
    answer = true;
    EXPECT_TRUE(window->close());
    EXPECT_EQ(questions.size(), 2u);

    // Not connected: closes without a question.
    window->show();
    // The engine's own status is not online, so no further question is asked.
    window->ShowStatus(engine->Status());
    EXPECT_TRUE(window->close());
    EXPECT_EQ(questions.size(), 2u);
}

TEST_F(ClientWindowTest, EachNewShowRequestBringsTheWindowBack) {
    Start();
    client::TClientStatus status = engine->Status();
    window->hide();
    // The counter has not grown since the last status, so the hidden window stays hidden.
    window->ShowStatus(status);
    EXPECT_TRUE(window->isHidden());  // no new request
    ++status.showWindowRequests;
    window->ShowStatus(status);
    EXPECT_TRUE(window->isVisible());
}

// Each increase of connects counts as a login. Only with ToTray on does the window leave the
// screen.
TEST_F(ClientWindowTest, WithToTrayEachLoginSendsTheWindowAwayAlsoAfterAReload) {
    Start();
    client::TClientStatus status = engine->Status();
    ++status.connects;
    window->ShowStatus(status);
    EXPECT_FALSE(window->isMinimized());  // ToTray is off

    // Appended after the [Setting] section's last line, so the key belongs to that section.
    std::ofstream(settingsPath, std::ios::app) << "ToTray=1\n";
    window->ReloadSettings();
    ++status.connects;
    window->ShowStatus(status);
    // Either minimized or hidden counts as sent away.
    EXPECT_TRUE(window->isMinimized() || window->isHidden());
}

// highLevel 1.01 gives a maximum of 101, so the gauge counts hundredths of a second. 1.234 s would
// be 123, above 101, so the bar is full. The text shows two decimals.
TEST_F(ClientWindowTest, TheBufferGaugeShowsSecondsAndTopsAtTheHighLevel) {
    Start();
    client::TClientStatus status = engine->Status();
    status.buffered = 1.234;
    status.highLevel = 1.01;
    window->ShowStatus(status);
    auto* gauge = Find<QProgressBar>("GBuffer");
    EXPECT_EQ(gauge->maximum(), 101);
    EXPECT_EQ(gauge->value(), 101);  // above the top: full
    EXPECT_EQ(gauge->text(), "1.23 sec");
}

}  // namespace
