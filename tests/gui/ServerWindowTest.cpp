// The server window over a real engine on a virtual clock: what it shows of
// the published state and the commands its controls post.

#include "gui/ServerWindow.h"

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <fstream>
#include <thread>

#include "GuiTest.h"
#include "TempDir.h"
#include "audio/SystemDevices.h"
#include "common/EngineHost.h"
#include "gui/LevelMeter.h"
#include "server/engine/BrivantaServer.h"
#include "server/engine/ConnectionsView.h"

namespace {

using namespace brivanta;
using gui::TServerWindow;

// Members initialise in declaration order, so dir precedes settingsPath and clock precedes host
// and backend, which are built from it. questions and answer let a test count confirmations and
// choose their reply, and errors collects error texts so no modal box blocks the test.
struct ServerWindowTest : test::WithGuiApp, ::testing::Test {
    test::TempDir dir;
    const std::string settingsPath = dir.Path("BrivantaServer.ini");
    common::TVirtualClock clock;
    common::TEngineHost host{clock};
    std::unique_ptr<audio::IWaveBackend> backend = audio::MakeSystemBackend(clock, {});
    std::unique_ptr<server::TBrivantaServer> engine;
    std::unique_ptr<TServerWindow> window;
    int questions = 0;
    bool answer = false;
    std::vector<QString> errors;

    // A server waiting for a device that never comes: nothing streams.
    void Start(const std::string& moreSettings = "") {
        // moreSettings is written before the [Codec] header, so any keys it holds land in the
        // [setting] section.
        std::ofstream(settingsPath)
            << "[setting]\nName=Test FM\nDevice=No such card\nPort=0\n"
            << moreSettings << "[Codec]\nDriver=PCM\nTag=1\nFormatIndex=0\n";
        engine = std::make_unique<server::TBrivantaServer>(
            host, *backend,
            server::TBrivantaServer::Options{settingsPath, "127.0.0.1", {}, {}, {}});
        gui::TServerWindowContext context;
        context.settingsPath = settingsPath;
        // confirm counts each question and replies with answer, which the closing test sets before
        // each close().
        context.messages.confirm = [this](QWidget*, const QString&) {
            ++questions;
            return answer;
        };
        context.messages.error = [this](QWidget*, const QString& text) { errors.push_back(text); };
        window = std::make_unique<TServerWindow>(*engine, context);
        engine->Start();
    }
    ~ServerWindowTest() override {
        // The window, built over *engine, is destroyed before the engine is closed; engine stays
        // null when a test never called Start.
        window.reset();
        if (engine) {
            engine->Close();
        }
    }
    // Runs the engine's loop forward, then lets the window render.
    void Advance(int64_t ms) {
        // Virtual time moves only here, so each test decides exactly how many ticks pass;
        // processEvents then lets the GUI thread handle what those ticks delivered.
        host.Loop().AdvanceVirtual(clock, ms);
        QCoreApplication::processEvents();
    }
    template <typename T>
    T* Find(const char* name) {
        return window->findChild<T*>(name);
    }
    QString Cell(const char* grid, int row, int column) {
        const QTableWidgetItem* item = Find<QTableWidget>(grid)->item(row, column);
        // An unset cell reads as an empty string, so empty rows compare like blank text.
        return item != nullptr ? item->text() : QString();
    }
};

TEST_F(ServerWindowTest, LogGridKeepsTheNewest64EntriesNewestFirst) {
    Start();
    Advance(40);
    for (int i = 0; i < 100; ++i) {
        engine->OutLog("line " + std::to_string(i));
    }
    // One entry reaches the view per 40 ms tick.
    for (int tick = 0; tick < 110; ++tick) {
        // At one entry per tick, 110 ticks give all 100 queued lines room to reach the grid.
        Advance(40);
    }
    auto* grid = Find<QTableWidget>("SGLog");
    // Of more than 100 entries only 64 rows remain.
    ASSERT_EQ(grid->rowCount(), 64);
    int expected = 99;
    for (int row = 0; row < grid->rowCount(); ++row) {
        const QString text = Cell("SGLog", row, 1);
        // Rows from the engine's own messages are skipped; the test lines must appear in strictly
        // descending order, newest at the top.
        if (text.startsWith("line ")) {
            EXPECT_EQ(text, QString("line %1").arg(expected--));
        }
    }
    EXPECT_LT(expected, 99 - 50);
    // The first column holds a time stamp of the form nn.nn.nn nn:nn:nn.
    EXPECT_TRUE(QRegularExpression(R"(^\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d$)")
                    .match(Cell("SGLog", 0, 0))
                    .hasMatch());
}

TEST_F(ServerWindowTest, ConnectionsGridShowsTheViewRowsOrOneEmptyRow) {
    Start();
    // now is 100,000,000 ms; table[1] stays default-constructed and yields no row, so three slots
    // give two rows.
    const int64_t now = 100'000'000;
    std::vector<server::TClientSlot> table(3);
    // Its fourth field lies 26 h before now and shows as "1 02:00:00", one day and two hours; 2500
    // shows as " 2.5".
    table[0] = {server::ssOnline, {10, 0, 0, 1}, 5000, now - 26 * 3600 * 1000LL, 0, 2500, 0};
    // Its fifth field lies 65,400 ms after now and shows as "-01:05", the 400 ms dropped; 1000
    // shows as " 1.0".
    table[2] = {server::ssOffline, {10, 0, 0, 2}, 5001, now - 1000, now + 65'400, 1000, 7};
    server::TServerState state = *engine->State();
    state.connections = std::make_shared<const std::vector<server::TConnectionRow>>(
        server::ConnectionRows(table, now));
    window->ShowState(state);
    ASSERT_EQ(Find<QTableWidget>("SGConnect")->rowCount(), 2);
    const QStringList offline = {"10.0.0.2", "Offline", " 1.0", "-01:05"};
    const QStringList online = {"10.0.0.1", "Online", " 2.5", "1 02:00:00"};
    for (int column = 0; column < 4; ++column) {
        // The offline slot fills the first row although it is the later slot in the table.
        EXPECT_EQ(Cell("SGConnect", 0, column), offline[column]);
        EXPECT_EQ(Cell("SGConnect", 1, column), online[column]);
    }
    // An empty list still leaves one row, with blank cells.
    state.connections = std::make_shared<const std::vector<server::TConnectionRow>>();
    window->ShowState(state);
    ASSERT_EQ(Find<QTableWidget>("SGConnect")->rowCount(), 1);
    EXPECT_EQ(Cell("SGConnect", 0, 0), "");
    EXPECT_EQ(Cell("SGConnect", 0, 3), "");
}

TEST_F(ServerWindowTest, DelayCountsDownAndAClickOnTheStatusEndsIt) {
    Start("Auto=1\nDelay=10\n");
    // Auto and Delay sit in [setting], so the engine begins with a 10 s delay; two ticks let the
    // window show it.
    Advance(80);
    auto* status = Find<gui::TClickLabel>("LStatus");
    EXPECT_EQ(status->text(), "Delay 10.0 s");
    EXPECT_EQ(status->toolTip(), "Click for drop delay");
    // While the delay runs, the Run and Setting buttons are hidden.
    EXPECT_TRUE(Find<QPushButton>("SBRun")->isHidden());
    EXPECT_TRUE(Find<QPushButton>("SBSetting")->isHidden());

    QMouseEvent click(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    // A press on the label is enough to end the delay; no release event is sent.
    QApplication::sendEvent(status, &click);
    // Two ticks let the engine act on the click and the window show the resulting state.
    Advance(40);
    Advance(40);
    EXPECT_EQ(status->text(), "");
    EXPECT_TRUE(status->toolTip().isEmpty());
    EXPECT_FALSE(Find<QPushButton>("SBRun")->isHidden());
    EXPECT_FALSE(Find<QPushButton>("SBSetting")->isHidden());
    // Now waiting for the device: its caption label turns red.
    EXPECT_EQ(Find<QLabel>("LabDevice")->text(), "Wait for No such card");
    EXPECT_EQ(Find<QLabel>("LDevice")->palette().color(QPalette::WindowText), QColor(255, 0, 0));
}

TEST_F(ServerWindowTest, StatusColoursCaptionAndLogConnectPage) {
    Start();
    // Starting from the engine's current state and changing single fields shows what the window
    // does with each.
    server::TServerState state = *engine->State();
    state.statusText = "Server online";
    state.statusColour = server::TLabelColour::Navy;
    state.caption = "Test FM : Brivanta (ver.0.1.0.0)";
    state.showLogConnect = true;
    window->ShowState(state);
    auto* status = Find<QLabel>("LStatus");
    EXPECT_EQ(window->StatusText(), "Server online");
    // Navy is drawn as RGB 0, 0, 128 and Red as 255, 0, 0.
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(0, 0, 128));
    EXPECT_EQ(window->windowTitle(), "Test FM : Brivanta (ver.0.1.0.0)");
    auto* tabs = window->findChild<QTabWidget*>();
    // Tab index 2 is the LogConnect page; it is hidden rather than removed when showLogConnect is
    // false, since the same index is checked again below.
    EXPECT_TRUE(tabs->isTabVisible(2));
    EXPECT_EQ(tabs->tabText(2), "LogConnect");
    state.showLogConnect = false;
    state.statusColour = server::TLabelColour::Red;
    window->ShowState(state);
    EXPECT_FALSE(tabs->isTabVisible(2));
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(255, 0, 0));
}

TEST_F(ServerWindowTest, ClosingWhileOnlineAsksAndNoKeepsTheWindow) {
    Start();
    window->show();
    server::TServerState state = *engine->State();
    state.online = true;
    // online reaches the window only through ShowState; the question is asked only while the last
    // shown state is online.
    window->ShowState(state);

    answer = false;
    // close() returns false when the reply is no, and the window stays visible.
    EXPECT_FALSE(window->close());
    EXPECT_EQ(questions, 1);
    EXPECT_TRUE(window->isVisible());

    answer = true;
    EXPECT_TRUE(window->close());
    EXPECT_EQ(questions, 2);

    // Down: no question. The desktop session ending: no question either.
    window->show();
    state.online = false;
    window->ShowState(state);
    EXPECT_TRUE(window->close());
    window->show();
    state.online = true;
    window->ShowState(state);
    // CloseWithoutAsking hides the window even while online and never calls confirm, as questions
    // staying at 2 shows.
    window->CloseWithoutAsking();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(questions, 2);
}

TEST_F(ServerWindowTest, WindowPositionIsStoredAtClosingAndRestored) {
    Start();
    window->show();
    window->resize(500, 420);
    // The resize is applied through the event loop, so the test waits for the new width before
    // closing.
    test::ProcessEventsUntil([&] { return window->width() == 500; });
    // Closing writes the window's bounds into the settings file that ReadWindowBounds then reads.
    window->close();
    common::TWindowBounds stored;
    ASSERT_TRUE(common::ReadWindowBounds(settingsPath, stored).ok);
    EXPECT_EQ(stored.Width, 500);
    EXPECT_EQ(stored.Height, 420);

    gui::TServerWindowContext context;
    context.settingsPath = settingsPath;
    // A second window given the same settings file starts at the stored size.
    TServerWindow again(*engine, context);
    EXPECT_EQ(again.size(), QSize(500, 420));
}

}  // namespace

// "Minimize to tray" minimises at every start of the stream, not only the first.
TEST_F(ServerWindowTest, EachMinimiseRequestMinimisesTheWindow) {
    Start();
    window->show();
    server::TServerState state = *engine->State();
    // minimiseRequested stays true throughout, yet showing the same count again leaves the window
    // normal, so only a new miniseRequests value minimises.
    for (uint64_t request = 1; request <= 2; ++request) {
        state.minimiseRequested = true;
        state.minimiseRequests = request;
        window->ShowState(state);
        // No tray on this platform: minimised in place.
        EXPECT_TRUE(window->isMinimized()) << request;
        window->showNormal();
        window->ShowState(state);  // the same request again: nothing
        EXPECT_FALSE(window->isMinimized()) << request;
    }
}

// An error the engine reports from its loop thread reaches the user as a box
// shown by the GUI thread.
TEST_F(ServerWindowTest, ErrorsFromAnotherThreadAreShownOnTheGuiThread) {
    Start();
    // The thread is joined before anything is checked, so the error has been handed over while
    // errors is still empty until the GUI thread processes events.
    std::thread loop([&] { window->ShowErrorLater("Error start input device!"); });
    loop.join();
    EXPECT_TRUE(errors.empty());  // not shown from the reporting thread
    // ProcessEventsUntil runs the event loop on this thread until the error has arrived.
    ASSERT_TRUE(test::ProcessEventsUntil([&] { return !errors.empty(); }));
    EXPECT_EQ(errors, std::vector<QString>{"Error start input device!"});
}

// The buttons post their commands to a running engine and show its answer:
// Stop takes Run's place while online and gives it back when down.
TEST(ServerWindowStreaming, StopAndRunButtonsDriveTheEngine) {
    // Unlike the fixture, this test runs the system clock and a real loop thread, so every check
    // waits through ProcessEventsUntil.
    test::GuiApp();
    test::TempDir dir;
    const std::string path = dir.Path("BrivantaServer.ini");
    std::ofstream(path) << "[setting]\nDevice=Virtual tone\nPort=0\nAuto=1\n[Codec]\n"
                           "Driver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n";
    common::TSystemClock clock;
    common::TEngineHost host(clock);
    auto backend = audio::MakeSystemBackend(clock, {});
    server::TBrivantaServer engine(host, *backend, {path, "127.0.0.1", {}, {}, {}});
    gui::TServerWindowContext context;
    context.settingsPath = path;
    TServerWindow window(engine, context);
    // Start is posted before the thread starts, so it is the loop thread's first task.
    host.Post([&] { engine.Start(); });
    host.StartThread();
    auto* status = window.findChild<QLabel*>("LStatus");
    auto* run = window.findChild<QPushButton*>("SBRun");
    auto* stop = window.findChild<QPushButton*>("SBStop");
    EXPECT_TRUE(test::ProcessEventsUntil([&] { return status->text() == "Server online"; }));
    EXPECT_TRUE(run->isHidden());
    EXPECT_FALSE(stop->isHidden());
    EXPECT_FALSE(window.findChild<QLabel*>("LabCodec")->text().isEmpty());

    // Stop hides itself and brings Run back once the engine reports down; separate waits cover the
    // status text and Run's reappearance.
    stop->click();
    EXPECT_TRUE(test::ProcessEventsUntil([&] { return status->text() == "Server down"; }));
    EXPECT_TRUE(test::ProcessEventsUntil([&] { return !run->isHidden(); }));
    EXPECT_TRUE(stop->isHidden());
    run->click();
    EXPECT_TRUE(test::ProcessEventsUntil([&] { return status->text() == "Server online"; }));
    // StopThread is handed engine.Close as the work to run while stopping the loop.
    host.StopThread([&] { engine.Close(); });
}
