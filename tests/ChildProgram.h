#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace brivanta::test {

// A program of this project run as a child process, as a user or a service
// manager runs it: stdout and stderr arrive through one pipe, read as lines.
// Given input, the program reads it on stdin, then the end; otherwise stdin
// is the test's.
class ChildProgram {
  public:
    ChildProgram(const std::string& binary, const std::vector<std::string>& args,
                 const std::optional<std::string>& input = std::nullopt) {
        int fds[2];
        int in[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(pipe(in), 0);
        // Written while this side still holds the reading end, so that a child
        // that ends early cannot make the write raise SIGPIPE; a pipe holds
        // 64 KiB, enough for what a test types.
        if (input) {
            EXPECT_EQ(write(in[1], input->data(), input->size()),
                      static_cast<ssize_t>(input->size()));
        }
        close(in[1]);
        pid_ = fork();
        if (pid_ == 0) {
            if (input) {
                dup2(in[0], 0);
            }
            close(in[0]);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            std::vector<std::string> copies = args;
            copies.insert(copies.begin(), binary);
            std::vector<char*> argv;
            for (auto& arg : copies) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            execv(binary.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
        close(in[0]);
    }
    ~ChildProgram() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            Wait();
        }
        close(out_);
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // Reads output until `pattern` matches a line from line `from` on, or
    // `seconds` pass.
    bool WaitForLine(const std::string& pattern, int seconds = 10, size_t from = 0) {
        const std::regex expression(pattern);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        size_t checked = from;
        while (std::chrono::steady_clock::now() < deadline) {
            for (; checked < lines_.size(); ++checked) {
                if (std::regex_search(lines_[checked], expression)) {
                    return true;
                }
            }
            if (!ReadSome(100)) {
                return false;
            }
        }
        return false;
    }

    // Reads whatever arrives for `ms`.
    void ReadFor(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline && ReadSome(20)) {
        }
    }

    // Reads to the end and returns the exit code (-1 when killed by a signal).
    int Wait() {
        while (ReadSome(1000)) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void Signal(int signal) { kill(pid_, signal); }
    pid_t Pid() const { return pid_; }
    const std::vector<std::string>& Lines() const { return lines_; }
    std::string Text() const {
        std::string text;
        for (const auto& line : lines_) {
            text += line + "\n";
        }
        return text + partial_;
    }

  private:
    // False at the end of the output.
    bool ReadSome(int timeoutMs) {
        pollfd fd{out_, POLLIN, 0};
        if (poll(&fd, 1, timeoutMs) <= 0) {
            return true;
        }
        char buffer[4096];
        const ssize_t got = read(out_, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        partial_.append(buffer, static_cast<size_t>(got));
        for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::vector<std::string> lines_;
    std::string partial_;
};

}  // namespace brivanta::test
