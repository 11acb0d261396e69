#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "common/EngineHost.h"
#include "link/LinkClient.h"
#include "link/WinMSG.h"

namespace brivanta::test {

// The loop as the link's owner without its 100 ms timer: the test runs
// CheckPeers itself, so it decides what a check sees.
class ManualCheckOwner final : public link::ILinkOwner {
  public:
    explicit ManualCheckOwner(common::TEventLoop& loop) : loop_(loop) {}
    void Post(std::function<void()> task) override { loop_.Post(std::move(task)); }
    uint64_t AddTimer(int64_t, std::function<void()>) override { return 0; }
    void RemoveTimer(uint64_t) override {}

  private:
    common::TEventLoop& loop_;
};

// A program on the link, as a server or a client engine hosts it: a TWinMSG
// on a loop thread whose handlers call HandleCommand first, answer the probe
// with the number while interactive, and record every command and block.
class ScriptedProgram {
  public:
    struct Options {
        std::string folder;
        std::string programName = "BrivantaServer";
        link::TProgramKind kind = link::TProgramKind::Server;
        bool interactive = true;
        int32_t number = 7;
        std::string settingsFile = "/etc/brivanta/BrivantaServer.ini";
        int32_t dataResult = 1;  // the answer to every copy-data block
        std::string status;      // the answer to a status request; empty: none set
        bool manualCheck = false;
    };

    explicit ScriptedProgram(Options options) : options_(std::move(options)) {
        if (options_.manualCheck) {
            owner_ = std::make_unique<ManualCheckOwner>(host_.Loop());
        } else {
            owner_ = std::make_unique<link::TLoopLinkOwner<common::TEventLoop>>(host_.Loop());
        }
        host_.StartThread();
        host_.Call([this] {
            link::TWinMSGOptions linkOptions;
            linkOptions.Folder = options_.folder;
            linkOptions.ProgramName = options_.programName;
            linkOptions.Description = {options_.kind, options_.interactive, options_.number,
                                       static_cast<uint32_t>(getpid()), options_.settingsFile};
            linkOptions.OnCommand = [this](const link::TLinkMessage& m) { return OnCommand(m); };
            linkOptions.OnData = [this](const link::TCopyDataStruct& d) { return OnData(d); };
            if (!options_.status.empty()) {
                linkOptions.OnStatus = [this] { return options_.status; };
            }
            linkOptions.Log = [this](const std::string& text) {
                std::lock_guard lock(mutex_);
                logs_.push_back(text);
            };
            link_ = std::make_unique<link::TWinMSG>(*owner_, std::move(linkOptions));
        });
    }
    ~ScriptedProgram() {
        host_.Call([this] { link_.reset(); });
        host_.StopThread();
    }

    // Runs fn on the loop thread with the link.
    template <typename Fn>
    auto OnLoop(Fn fn) {
        return host_.Call([this, fn] { return fn(*link_); });
    }
    std::vector<link::TWinMSGPeer> Peers() {
        return OnLoop([](link::TWinMSG& l) { return l.Peers(); });
    }
    const std::string& SocketPath() { return link_->SocketPath(); }

    std::vector<std::string> Received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<std::string> Logs() {
        std::lock_guard lock(mutex_);
        return logs_;
    }
    bool Logged(const std::string& part) {
        for (const auto& line : Logs()) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

  private:
    int32_t OnCommand(const link::TLinkMessage& message) {
        int32_t code = 0;
        int32_t value = 0;
        if (!options_.interactive) {
            return 0;
        }
        if (link_->HandleCommand(message, code, value)) {
            return code == link::LINK_CONTROL && value == link::LINK_PROBE ? options_.number : 0;
        }
        Record("command " + std::to_string(code) + " " + std::to_string(value));
        return 0;
    }
    int32_t OnData(const link::TCopyDataStruct& record) {
        int32_t code = 0;
        int32_t value = 0;
        size_t size = 0;
        const uint8_t* data = nullptr;
        link::TWinMSG::DecodeData(record, code, value, size, data);
        Record("data " + std::to_string(code) + " " + std::to_string(value) + " " +
               std::string(reinterpret_cast<const char*>(data), size));
        return options_.dataResult;
    }
    void Record(const std::string& text) {
        std::lock_guard lock(mutex_);
        received_.push_back(text);
    }

    Options options_;
    common::TSystemClock clock_;
    common::TEngineHost host_{clock_};
    std::unique_ptr<link::ILinkOwner> owner_;
    std::unique_ptr<link::TWinMSG> link_;  // loop thread
    std::mutex mutex_;
    std::vector<std::string> received_;  // guarded
    std::vector<std::string> logs_;      // guarded
};

// Waits (at most 10 s) until done() holds.
inline bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace brivanta::test
