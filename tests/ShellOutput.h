#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace brivanta::test {

// What a shell command line prints on stdout (stderr is the test's unless the
// line redirects it); "" when it cannot be run.
inline std::string ShellOutput(const std::string& line) {
    std::string out;
    if (FILE* pipe = popen(line.c_str(), "r")) {
        std::array<char, 256> chunk;
        while (fgets(chunk.data(), chunk.size(), pipe) != nullptr) {
            out += chunk.data();
        }
        pclose(pipe);
    }
    return out;
}

}  // namespace brivanta::test
