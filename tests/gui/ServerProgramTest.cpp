// BrivantaServer with its window, as a desktop user starts it: on an X
// display (a private Xvfb) and without one.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ChildProgram.h"
#include "PrivateDisplay.h"
#include "TempDir.h"

namespace {

using brivanta::test::ChildProgram;
using brivanta::test::ForgetDisplays;
using brivanta::test::PrivateDisplay;

TEST(ServerProgram, WithoutADisplayItSaysSoInOneLineAndExitsWith2) {
    brivanta::test::TempDir dir;
    ForgetDisplays();
    ChildProgram program(BRIVANTA_SERVER_BINARY, {"--config", dir.Path("s.ini")});
    EXPECT_EQ(program.Wait(), 2);
    ASSERT_EQ(program.Lines().size(), 1u) << program.Text();
    EXPECT_EQ(program.Lines()[0].rfind("BrivantaServer: no display", 0), 0u) << program.Text();

    // A display that cannot be opened ends the same way.
    setenv("DISPLAY", ":4711", 1);
    ChildProgram unreachable(BRIVANTA_SERVER_BINARY, {"--config", dir.Path("s.ini")});
    EXPECT_EQ(unreachable.Wait(), 2);
    ASSERT_EQ(unreachable.Lines().size(), 1u) << unreachable.Text();
    EXPECT_EQ(unreachable.Lines()[0],
              "BrivantaServer: cannot open the display :4711; run with "
              "--headless");
}

TEST(ServerProgram, WindowShowsServerOnlineWhileStreamingTheTone) {
    brivanta::test::TempDir dir;
    brivanta::test::WriteFileText(dir.Path("s.ini"),
                                  "[setting]\nName=Test FM\nDevice=Virtual tone\nPort=0\nAuto=1\n"
                                  "[Codec]\nDriver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n");
    ForgetDisplays();
    PrivateDisplay display;
    ASSERT_FALSE(display.name.empty()) << display.server.Text();
    setenv("DISPLAY", display.name.c_str(), 1);
    ChildProgram program(BRIVANTA_SERVER_BINARY,
                         {"--config", dir.Path("s.ini"), "--status-interval", "100"});
    EXPECT_TRUE(
        program.WaitForLine(R"re(^status \{"state":"online".*"window":"Server online"\}$)re", 60))
        << program.Text();
    // A signal closes the window without the question asked while online.
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0) << program.Text();
}

}  // namespace
