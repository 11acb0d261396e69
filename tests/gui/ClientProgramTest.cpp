// BrivantaClient with its window, as a desktop user starts it: on an X
// display (a private Xvfb) streaming from BrivantaServer with its window, and
// on a display that cannot be opened.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "ChildProgram.h"
#include "LoopbackListener.h"
#include "PrivateDisplay.h"
#include "TempDir.h"
#include "XWindows.h"

namespace {

using brivanta::test::ChildProgram;

TEST(ClientProgram, AnUnreachableDisplayEndsInOneLineWithExitCode2) {
    brivanta::test::TempDir dir;
    std::ofstream(dir.Path("c.ini")) << "[Setting]\nDevice=Virtual null output\n";
    brivanta::test::ForgetDisplays();
    setenv("DISPLAY", ":4711", 1);
    ChildProgram program(BRIVANTA_CLIENT_BINARY, {"--config", dir.Path("c.ini")});
    EXPECT_EQ(program.Wait(), 2);
    ASSERT_EQ(program.Lines().size(), 1u) << program.Text();
    EXPECT_EQ(program.Lines()[0],
              "BrivantaClient: cannot open the display :4711; run with --headless");
}

// Reads the program's output until its window with that title shows; 0 when
// it does not within the deadline.
xcb_window_t AwaitWindow(brivanta::test::XWindows& windows, ChildProgram& program,
                         const std::string& title) {
    for (int tries = 0; tries < 600; ++tries) {
        if (const xcb_window_t window = windows.FindMapped(title)) {
            return window;
        }
        program.ReadFor(100);
    }
    return 0;
}

TEST(ClientProgram, BothWindowsShowTheStreamOnlineAndClosingTheClientAsksFirst) {
    brivanta::test::TempDir dir;
    setenv("XDG_RUNTIME_DIR", dir.Root().c_str(), 1);  // a lock and link folder of its own
    const uint16_t port = brivanta::test::FreePort();
    std::ofstream(dir.Path("s.ini"))
        << "[setting]\nName=Test FM\nDevice=Virtual tone\nPort=" << port
        << "\nAuto=1\nDelay=0\n[Codec]\nDriver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n";
    std::ofstream(dir.Path("c.ini")) << "[Setting]\nName=Studio A\nDevice=Virtual null output\n"
                                        "IP=127.0.0.1\nPort="
                                     << port << "\nBuffer=1\nMode=1\n";
    brivanta::test::ForgetDisplays();
    brivanta::test::PrivateDisplay display;
    ASSERT_FALSE(display.name.empty()) << display.server.Text();
    setenv("DISPLAY", display.name.c_str(), 1);

    ChildProgram server(BRIVANTA_SERVER_BINARY,
                        {"--config", dir.Path("s.ini"), "--status-interval", "100"});
    ASSERT_TRUE(server.WaitForLine(R"re("window":"Server online")re", 60)) << server.Text();
    ChildProgram client(BRIVANTA_CLIENT_BINARY,
                        {"--config", dir.Path("c.ini"), "--play", "--status-interval", "100"});
    // The window's meter shows the tone: some of its segments are lit.
    EXPECT_TRUE(client.WaitForLine(
        R"re(^status \{"state":"online".*"window":"Online","meter":[1-9]\d*\}$)re", 60))
        << client.Text();
    EXPECT_TRUE(server.WaitForLine(
        R"re(^status \{"state":"online","listeners":1,.*"window":"Server online"\}$)re", 60))
        << server.Text();
    // Closing the client's window while online asks; closing the question
    // (its No) keeps the client online.
    brivanta::test::XWindows windows(display.name);
    ASSERT_TRUE(windows.Connected());
    const xcb_window_t main = AwaitWindow(windows, client, "Studio A : Brivanta Client (ver.");
    ASSERT_NE(main, 0u) << client.Text();
    windows.RequestClose(main);
    const xcb_window_t question = AwaitWindow(windows, client, "Confirm");
    ASSERT_NE(question, 0u) << client.Text();
    windows.RequestClose(question);
    const size_t answered = client.Lines().size();
    EXPECT_TRUE(client.WaitForLine(R"re("window":"Online")re", 30, answered + 5)) << client.Text();
    EXPECT_NE(windows.FindMapped("Studio A : Brivanta Client (ver."), 0u);
    // A signal closes the windows without the question asked while online.
    for (ChildProgram* program : {&client, &server}) {
        program->Signal(SIGTERM);
        EXPECT_EQ(program->Wait(), 0) << program->Text();
    }
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
