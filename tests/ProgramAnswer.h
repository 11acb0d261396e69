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

}  // namespace brivanta::test
