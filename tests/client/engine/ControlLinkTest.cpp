// The client's local link over a real socket, in front of a recording control
// face: what a control program sends reaches the client only as its Request
// commands, and a waiting control program hears back once they have run.

#include "client/engine/ControlLink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "common/Clock.h"
#include "common/EngineHost.h"
#include "link/LinkClient.h"
#include "link/LinkFolder.h"
#include "protocol/StreamTestKit.h"

namespace brivanta::client {
namespace {

// Posts each command into the loop, as the engine does, and records it there.
class RecordingControl final : public IClientControl {
  public:
    explicit RecordingControl(common::TEngineHost& host) : host_(host) {}

    void RequestPlay() override { Record("Play"); }
    void RequestStop() override { Record("Stop"); }
    void RequestRunPlay(bool fade) override { Record(fade ? "RunPlay fade" : "RunPlay"); }
    void RequestStopPlay(bool fade) override { Record(fade ? "StopPlay fade" : "StopPlay"); }
    void RequestFade(bool in) override { Record(in ? "Fade in" : "Fade out"); }
    void RequestVolume(int32_t volume) override { Record("Volume " + std::to_string(volume)); }
    void RequestShowWindow() override { Record("ShowWindow"); }
    void RequestApplySettings(const TSetting&) override { Record("ApplySettings"); }
    void RequestReload() override { Record("Reload"); }
    void RequestLoadPlugin(const std::string&, const std::string&) override { Record("Load"); }
    void RequestUnloadPlugin(const std::string&) override { Record("Unload"); }
    void RequestConfigPlugin(const std::string&) override { Record("Config"); }

    Snapshot State() const override { return publisher_.Current(); }
    SubscriptionId Subscribe(Listener listener) override {
        return publisher_.Subscribe(std::move(listener));
    }
    void Unsubscribe(SubscriptionId id) override { publisher_.Unsubscribe(id); }

    // Takes what has run so far.
    std::vector<std::string> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(done_, {});
    }

  private:
    // A command takes a moment, as the engine's may: an answer sent before
    // it ran would reach the control program first.
    void Record(std::string call) {
        host_.Post([this, call = std::move(call)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard lock(mutex_);
            done_.push_back(call);
        });
    }

    common::TEngineHost& host_;
    common::TStatePublisher<TClientStatus> publisher_;
    std::mutex mutex_;
    std::vector<std::string> done_;  // guarded by mutex_
};

struct ControlLinkTest : ::testing::Test {
    test::TempDir dir;
    std::string folder = dir.Path("link");
    common::TSystemClock clock;
    common::TEngineHost host{clock};
    RecordingControl control{host};
    TNullClientLink outer;
    TClientLinks links{outer};
    std::unique_ptr<TControlLink> link;
    link::TLinkClient program;

    // Opens the client's link on its loop thread and joins it as a control program.
    void Open(bool interactive, int32_t pid) {
        host.StartThread();
        host.Call([&] {
            link = std::make_unique<TControlLink>(host.Loop(), links, control,
                                                  [](const std::string&) {});
            link->SetInteractive(interactive, pid);
            link->Open(folder, dir.Path("client.ini"));
        });
        const auto programs = link::ListPrograms(folder);
        ASSERT_EQ(programs.size(), 1u);
        ASSERT_EQ(program.Connect(programs[0].SocketPath), 0);
        ASSERT_EQ(program.Announce("TestControl"), 0);
    }
    void TearDown() override {
        host.Call([&] { link.reset(); });
        host.StopThread();
    }
};

TEST_F(ControlLinkTest, EachCommandIsOneRequestCarriedOutBeforeTheAnswer) {
    Open(true, -5);
    EXPECT_TRUE(program.Description().Interactive);
    EXPECT_EQ(program.Description().Number, -5);
    EXPECT_EQ(program.SendCommand(link::LINK_CONTROL, link::LINK_PROBE, true), -5);

    struct Case {
        int32_t code;
        int32_t value;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {0, 2, {"RunPlay fade"}},
        {0, 0, {"RunPlay"}},
        {0, 3, {"RunPlay"}},
        {1, 3, {"StopPlay fade"}},
        {1, 2, {"StopPlay"}},
        {2, 9, {"Fade in"}},
        {3, 0, {"Fade out"}},
        {16, 50, {"Volume 50"}},
        {16, 250, {"Volume 250"}},
        {17, 1, {}},
        {1024, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + " value " + std::to_string(c.value));
        EXPECT_EQ(program.SendCommand(c.code, c.value, true), 0);
        // The answer came after the posted request had run.
        EXPECT_EQ(control.Take(), c.requests);
    }

    ASSERT_EQ(program.AskToShowWindow(), 0);
    std::vector<std::string> shown;
    EXPECT_TRUE(testkit::WaitUntil([&] {
        shown = control.Take();
        return !shown.empty();
    }));
    EXPECT_EQ(shown, std::vector<std::string>{"ShowWindow"});
}

TEST_F(ControlLinkTest, AClientNotInInteractiveModeObeysNothingButCanBeWatched) {
    Open(false, 9);
    EXPECT_FALSE(program.Description().Interactive);
    EXPECT_EQ(program.SendCommand(link::LINK_CONTROL, link::LINK_PROBE, true), 0);
    EXPECT_EQ(program.SendCommand(0, 2, true), 0);
    EXPECT_EQ(program.SendCommand(16, 50, true), 0);
    EXPECT_TRUE(control.Take().empty());

    // Watched all the same: a join is admitted, its status is there for the asking.
    ASSERT_EQ(program.Join(), 0);
    EXPECT_TRUE(testkit::WaitUntil([&] { return host.Call([&] { return links.HasPeers(); }); }));
    host.Call([&] { links.Broadcast(kNotifySilence, 0, false); });
    const auto told = program.NextArrival(5000);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->Code(), kNotifySilence);
    EXPECT_EQ(program.RequestStatus(), StatusJson(*control.State()));

    // Made interactive by new settings: obeyed at once, and told to those that connect.
    host.Call([&] { link->SetInteractive(true, 9); });
    EXPECT_EQ(program.SendCommand(16, 50, true), 0);
    EXPECT_EQ(control.Take(), std::vector<std::string>{"Volume 50"});
    link::TLinkClient later;
    ASSERT_EQ(later.Connect(link::ListPrograms(folder)[0].SocketPath), 0);
    EXPECT_TRUE(later.Description().Interactive);
    EXPECT_EQ(later.Description().Number, 9);
}

}  // namespace
}  // namespace brivanta::client
