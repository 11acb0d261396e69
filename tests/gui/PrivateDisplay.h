#pragma once

#include <signal.h>
#include <stdlib.h>

#include <string>

#include "ChildProgram.h"

namespace brivanta::test {

// A program test starts its programs as a desktop user would: with none of
// the test's own display settings.
inline void ForgetDisplays() {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
}

// An X server of its own on a free display number.
struct PrivateDisplay {
    ChildProgram server{"/usr/bin/Xvfb",
                        {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}};
    std::string name;

    PrivateDisplay() {
        if (server.WaitForLine(R"(^\d+$)", 30)) {
            for (const std::string& line : server.Lines()) {
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                    name = ":" + line;
                }
            }
        }
    }
    ~PrivateDisplay() {
        server.Signal(SIGTERM);
        server.Wait();
    }
};

}  // namespace brivanta::test
