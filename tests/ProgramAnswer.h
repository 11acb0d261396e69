#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChildProgram.h"

namespace brivanta::test {

// A command line a program answers at once and exits 0 on: how its output
// starts, a text it holds and how it ends.
struct ProgramAnswer {
    std::vector<std::string> args;
    std::string starts;
    std::string holds;
    std::string ends;
};

// Runs the program with each case's arguments and checks its answer.
inline void ExpectAnswers(const std::string& binary, const std::vector<ProgramAnswer>& answers) {
    for (const ProgramAnswer& answer : answers) {
        ChildProgram program(binary, answer.args);
        const std::string& first = answer.args.front();
        EXPECT_EQ(program.Wait(), 0) << first;
        const std::string text = program.Text();
        EXPECT_TRUE(text.starts_with(answer.starts)) << first << ":\n" << text;
        EXPECT_NE(text.find(answer.holds), std::string::npos) << first << ":\n" << text;
        EXPECT_TRUE(text.ends_with(answer.ends)) << first << ":\n" << text;
    }
}

// What both programs answer to --version and to their listings: the version
// line, and each listing's header (or JSON form) with a virtual device that
// is always there and the first PCM format at 48 kHz mono.
inline std::vector<ProgramAnswer> VersionAndListingAnswers(const std::string& program,
                                                           const std::string& versionText,
                                                           const std::string& virtualDevice) {
    const std::string version = program + " " + versionText + "\n";
    const std::string pcm = "PCM\t1\t0\t768 kbit/s, 48000 Hz, Mono, 16 bit";
    return {
        {{"--version"}, version, "", version},
        {{"--version", "--headless", "--config", "/nonexistent/x.ini"}, version, "", version},
        {{"--list-devices"}, "device\n", "\n" + virtualDevice + "\n", "\n"},
        {{"--list-devices", "--json"},
         "[{\"device\":",
         "{\"device\":\"" + virtualDevice + "\"}",
         "}]\n"},
        {{"--list-codecs", "--rate", "48000", "--channels", "1"},
         "driver\ttag\tindex\tformat\n" + pcm + "\n",
         "",
         "\n"},
        {{"--list-codecs", "--rate", "48000", "--channels", "1", "--json"},
         "[{\"driver\":\"PCM\",\"tag\":1,\"index\":0,"
         "\"format\":\"768 kbit/s, 48000 Hz, Mono, 16 bit\"}",
         "",
         "}]\n"},
    };
}

}  // namespace brivanta::test
