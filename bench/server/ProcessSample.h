/*
 * Returns a process's CPU seconds, resident memory, peak resident memory and thread count, read
 * from /proc/<pid>/stat and /proc/<pid>/status; any figure it cannot read stays zero.
 */
#pragma once

// What a process costs, from /proc: CPU time so far, memory and threads.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace brivanta::bench {

struct ProcessSample {
    double cpuSeconds = 0;
    long rssKb = 0;
    long peakRssKb = 0;
    long threads = 0;
};

inline ProcessSample Sample(long pid) {
    ProcessSample sample;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty()) {
        return sample;
    }
    // The command name in parentheses may contain spaces or ')', so counting starts after the last
    // ')' plus its space, where field 3 begins; fields 14 and 15 (user and system ticks) are
    // summed.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stoull(field);
        }
    }
    sample.cpuSeconds = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // atol skips the blanks after the colon and stops at " kB", so "VmRSS:   1234 kB" gives
        // 1234.
        const auto value = [&] { return std::atol(line.c_str() + line.find(':') + 1); };
        if (line.rfind("VmRSS:", 0) == 0) {
            sample.rssKb = value();
        } else if (line.rfind("VmHWM:", 0) == 0) {
            sample.peakRssKb = value();
        } else if (line.rfind("Threads:", 0) == 0) {
            sample.threads = value();
        }
    }
    return sample;
}

}  // namespace brivanta::bench
