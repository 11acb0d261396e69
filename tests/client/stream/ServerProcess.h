#pragma once

#include <signal.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ChildProgram.h"
#include "TempDir.h"

namespace brivanta::client::testkit {

// The settings of a server streaming its virtual tone as PCM on `port`.
inline std::string ToneServerSettings(uint16_t port) {
    return "[setting]\nName=Test FM\nDevice=Virtual tone\nPort=" + std::to_string(port) +
           "\nExtPort=0\nAuto=1\nDelay=0\nPassword=\n"
           "[Codec]\nDriver=PCM\nTag=1\nFormatIndex=0\n";
}

// BrivantaServer run as a child process with a folder of its own for its
// settings and log, on a fixed port, so that it can be killed and started
// again on the same port.
class ServerProcess {
  public:
    ServerProcess(const std::filesystem::path& folder, uint16_t port, const std::string& settings)
        : folder_(folder), port_(port) {
        std::filesystem::create_directories(folder_);
        test::WriteFileText(Path("BrivantaServer.ini"), settings);
    }

    // Starts the program; true once it streams PCM on its port.
    // statusIntervalMs: it prints its state that often (for SeqNow).
    bool Start(int statusIntervalMs = 0) {
        std::vector<std::string> args{"--headless", "--config", Path("BrivantaServer.ini")};
        if (statusIntervalMs > 0) {
            args.insert(args.end(), {"--status-interval", std::to_string(statusIntervalMs)});
        }
        program_ = std::make_unique<test::ChildProgram>(BRIVANTA_SERVER_BINARY, args);
        return program_->WaitForLine("Streaming on port " + std::to_string(port_) + ": PCM", 30);
    }
    // Ends the program at once, as a crash or a power cut does.
    void Kill() {
        program_->Signal(SIGKILL);
        program_->Wait();
    }
    // The number of its newest block, from the next status line it prints;
    // -1 when none comes within a second.
    int SeqNow() {
        program_->ReadFor(50);  // lines that waited in the pipe are old news
        const size_t from = program_->Lines().size();
        if (!program_->WaitForLine("^status \\{", 1, from)) {
            return -1;
        }
        static const std::regex kSeq("\"seq\":([0-9]+)");
        const auto& lines = program_->Lines();
        for (size_t i = lines.size(); i-- > from;) {
            std::smatch match;
            if (std::regex_search(lines[i], match, kSeq)) {
                return std::stoi(match[1]);
            }
        }
        return -1;
    }
    uint16_t Port() const { return port_; }
    std::string Text() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string Output() const { return program_ ? program_->Text() : ""; }

  private:
    std::string Path(const std::string& name) const { return (folder_ / name).string(); }

    std::filesystem::path folder_;
    uint16_t port_;
    std::unique_ptr<test::ChildProgram> program_;
};

}  // namespace brivanta::client::testkit
