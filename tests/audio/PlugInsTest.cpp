/*
 * Exercises TPluginHost, which keeps an ordered list of shared-library plug-ins and runs the
 * loaded ones, one after another, over blocks of 16-bit stereo frames in place. The tests cover
 * loading, folder scans, unloading by position, freeing, and trimming each block to whole frames.
 * Each test starts from a host on which InitPlugins has run with BRIVANTA_DSP_GAIN_DB already set,
 * and the expected samples show that the gain plug-in then halves every sample. The last two tests
 * load a plug-in whose configuration blocks and pass it two hooks that lead to a shared StepLog.
 * They check that configuration runs on its own thread, and that the plug-in is quit and its
 * library closed only after that configuration returns.
 */
#include "audio/PlugIns.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "TempDir.h"

namespace brivanta::audio {
namespace {

namespace fs = std::filesystem;

// Folder holding the test plug-ins, taken from a macro fixed when the tests are built.
const std::string kPlugins = BRIVANTA_PLUGIN_DIR;

// A block of 16-bit stereo frames (left, right) plus the given extra bytes.
std::vector<int16_t> Frames(std::initializer_list<std::pair<int16_t, int16_t>> frames) {
    // Samples are interleaved, left then right, so one frame is two samples or four bytes; {{1,2}}
    // gives {1,2}.
    std::vector<int16_t> samples;
    for (const auto& [left, right] : frames) {
        samples.push_back(left);
        samples.push_back(right);
    }
    return samples;
}

struct PlugInsTest : ::testing::Test {
    TPluginHost host;
    void SetUp() override {
        // -6.0206 dB is half the amplitude. The variable is set before InitPlugins and before any
        // plug-in loads.
        setenv("BRIVANTA_DSP_GAIN_DB", "-6.0206", 1);
        host.InitPlugins();
    }
};

TEST_F(PlugInsTest, SizeIsLoweredToWholeFramesWithOrWithoutPlugins) {
    // 4098 bytes are 1024 four-byte frames plus 2 bytes. ProcessPlugins lowers size to 4096
    // whether the chain is empty or not.
    std::vector<uint8_t> block(4098, 0);
    uint32_t size = 4098;
    host.ProcessPlugins(block.data(), size);
    EXPECT_EQ(size, 4096u);
    ASSERT_TRUE(host.LoadPlugin(kPlugins, "dsp_gain.so"));
    size = 4098;
    host.ProcessPlugins(block.data(), size);
    EXPECT_EQ(size, 4096u);
}

TEST_F(PlugInsTest, ChainRunsInPlaceInOrder) {
    ASSERT_TRUE(host.LoadPlugin(kPlugins, "dsp_swap.so"));
    ASSERT_TRUE(host.LoadPlugin(kPlugins, "dsp_gain.so"));
    std::vector<int16_t> samples = Frames({{1000, -2000}, {-32768, 32767}});
    samples.push_back(1234);  // half a frame: left alone and cut off
    // Five samples are 10 bytes: two whole frames, which is 8 bytes, plus a leftover that the
    // plug-ins never see.
    uint32_t size = static_cast<uint32_t>(samples.size() * 2);
    host.ProcessPlugins(reinterpret_cast<uint8_t*>(samples.data()), size);
    EXPECT_EQ(size, 8u);
    // The swap runs first, then the gain. {1000,-2000} becomes {-2000,1000}, then {-1000,500}.
    // {-32768,32767} becomes {32767,-32768}, then {16383,-16384}, with 16383.5 kept as 16383.
    EXPECT_EQ(samples, (std::vector<int16_t>{-1000, 500, 16383, -16384, 1234}));
    // The list keeps the load order, and that is the order the chain runs in.
    const auto chain = host.Plugins();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].Name, "dsp_swap.so");
    EXPECT_EQ(chain[1].Name, "dsp_gain.so");
}

TEST_F(PlugInsTest, BrokenPluginsStayUnloadedInTheList) {
    for (const char* name :
         {"dsp_broken_no_export.so", "dsp_broken_no_module.so", "dsp_broken_init_fails.so"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(host.LoadPlugin(kPlugins, name));
    }
    // A file that is not there still leaves an item when LoadPlugin is called directly, unlike
    // LoadPluginsInUse further down.
    EXPECT_FALSE(host.LoadPlugin(kPlugins, "dsp_missing.so"));
    const auto chain = host.Plugins();
    ASSERT_EQ(chain.size(), 4u);
    for (const auto& item : chain) {
        EXPECT_FALSE(item.Loaded);
        EXPECT_EQ(item.Library, nullptr);
    }
    // Unloaded items are never run: the block is unchanged.
    std::vector<int16_t> samples = Frames({{7, 8}});
    // One frame, 4 bytes.
    uint32_t size = 4;
    host.ProcessPlugins(reinterpret_cast<uint8_t*>(samples.data()), size);
    EXPECT_EQ(samples, Frames({{7, 8}}));
}

TEST_F(PlugInsTest, ANameLoadsOnceAndUnloadFollowsPositions) {
    ASSERT_TRUE(host.LoadPlugin(kPlugins, "dsp_gain.so"));
    // A second load of a name that is already in the list fails.
    EXPECT_FALSE(host.LoadPlugin(kPlugins, "dsp_gain.so"));
    EXPECT_FALSE(host.LoadPlugin(kPlugins, "dsp_broken_init_fails.so"));
    EXPECT_FALSE(host.LoadPlugin(kPlugins, "dsp_broken_init_fails.so"));  // no second attempt
    // An unknown folder and an empty name fail too. The list ends with three items, the swap last
    // at position 2.
    EXPECT_FALSE(host.LoadPlugin("/no/such/folder", "dsp_swap.so"));
    EXPECT_FALSE(host.LoadPlugin(kPlugins, ""));
    ASSERT_TRUE(host.LoadPlugin(kPlugins, "dsp_swap.so"));
    EXPECT_EQ(host.Plugins().size(), 3u);
    EXPECT_EQ(host.PositionOf("dsp_swap.so"), 2);

    host.UnloadPlugin(7);  // outside: ignored
    // ConfigPlugin also ignores a position outside the list.
    host.ConfigPlugin(7);
    // Item 0 was the gain. Removing it moves every later item down by one, so the swap goes from 2
    // to 1.
    host.UnloadPlugin(0);
    EXPECT_EQ(host.PositionOf("dsp_swap.so"), 1);
    EXPECT_EQ(host.PositionOf("dsp_gain.so"), -1);
    std::vector<int16_t> samples = Frames({{1, 2}});
    uint32_t size = 4;
    host.ProcessPlugins(reinterpret_cast<uint8_t*>(samples.data()), size);
    EXPECT_EQ(samples, Frames({{2, 1}}));  // only the swap is left
    // FreePlugins empties the whole list, loaded and unloaded items alike.
    host.FreePlugins();
    EXPECT_TRUE(host.Plugins().empty());
}

TEST_F(PlugInsTest, ScanMatchesThePatternIgnoringCase) {
    test::TempDir dir;
    // Only regular files whose names start with dsp and end in .so, in any case, are expected. The
    // hidden name, the prefix before dsp, the .so.1 ending and the text file all stay out.
    for (const char* name : {"dsp_b.so", "DSP_a.SO", "dsp.so", "dspfolder.so", ".dsp_hidden.so",
                             "mydsp.so", "dsp_c.so.1", "readme.txt"}) {
        std::ofstream(dir.Path(name)) << "x";
    }
    // This name is replaced by a folder, so the scan meets a directory whose name matches and must
    // leave it out.
    fs::remove(dir.Path("dspfolder.so"));
    fs::create_directory(dir.Path("dspfolder.so"));
    host.ScanPlugins(dir.Root().string());
    // The order ignores case. '.' sorts before '_', so dsp.so comes first, and DSP_a.SO stays
    // before dsp_b.so even though a byte order would put the capitals first.
    EXPECT_EQ(host.PluginFiles(), (std::vector<std::string>{"dsp.so", "DSP_a.SO", "dsp_b.so"}));
    // A scan of a missing folder or of an empty path clears the earlier result instead of keeping
    // it.
    host.ScanPlugins("/no/such/folder");
    EXPECT_TRUE(host.PluginFiles().empty());
    host.ScanPlugins("");
    EXPECT_TRUE(host.PluginFiles().empty());
}

TEST_F(PlugInsTest, LoadingTheInUseListLogsEachFailure) {
    std::vector<std::string> log;
    LoadPluginsInUse(host, kPlugins, {"dsp_gain.so", "dsp_gone.so", "dsp_broken_no_module.so"},
                     [&](const std::string& line) { log.push_back(line); });
    // A missing file is logged with its full path and never reaches LoadPlugin. A failed load is
    // logged as Error load. The gain plug-in loads and logs nothing.
    EXPECT_EQ(log,
              (std::vector<std::string>{"Plugins: file don't exists " + kPlugins + "/dsp_gone.so",
                                        "Error load " + kPlugins + "/dsp_broken_no_module.so"}));
    EXPECT_EQ(host.Plugins().size(), 2u);  // the missing file made no item
}

// The blocking plug-in's side of the test: the steps it tells of, from
// whichever thread runs them, and the gate its configuration waits at.
class StepLog {
  public:
    // Notifies under the lock: the configuration thread is never joined, so
    // nothing else orders its last use of the log before the log's end.
    void Add(const char* step) {
        std::lock_guard lock(mutex_);
        steps_.emplace_back(step);
        // One condition variable serves both WaitFor and Gate, so notify_all wakes every waiter,
        // and each one rechecks its own predicate.
        changed_.notify_all();
    }
    // Waits, at most 10 s, until the step has been told count times.
    bool WaitFor(const std::string& step, long count) {
        std::unique_lock lock(mutex_);
        // It counts matching entries, so a step told a second time, such as the second
        // configuration, can be waited for separately.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::count(steps_.begin(), steps_.end(), step) >= count;
        });
    }
    std::vector<std::string> All() {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        steps_.clear();
    }

    // The configuration's wait: returns once the test released it.
    void Gate() {
        std::unique_lock lock(mutex_);
        // A Release that comes before the Gate is kept in permits_, so the two can happen in
        // either order, and each Release lets exactly one Gate through.
        changed_.wait(lock, [&] { return permits_ > 0; });
        --permits_;
    }
    // Lets one configuration return.
    void Release() {
        std::lock_guard lock(mutex_);
        ++permits_;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> steps_;
    // Releases that no Gate has used yet.
    int permits_ = 0;
};

StepLog& Steps() {
    // A function-local static, because the hooks given to the plug-in are plain function pointers:
    // the lambdas in LoadBlocking capture nothing and can reach the log only this way. It outlives
    // each test.
    static StepLog log;
    return log;
}

// True once the condition holds, checked for at most 10 s.
bool Eventually(const std::function<bool()>& condition) {
    // Polls every millisecond. It is used where the state sought follows a logged step after an
    // unknown delay.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The plug-in whose configuration blocks until the test releases it.
struct BlockingConfigTest : PlugInsTest {
    const std::string path = kPlugins + "/dsp_blocking.so";

    void SetUp() override {
        PlugInsTest::SetUp();
        // The static step log lives on from earlier tests, so it is emptied before each one.
        Steps().Clear();
    }

    static void Release() { Steps().Release(); }

    // Loads it into the host and gives it the test's hooks.
    void LoadBlocking(TPluginHost& into) {
        ASSERT_TRUE(into.LoadPlugin(kPlugins, "dsp_blocking.so"));
        // With RTLD_NOLOAD, dlopen returns a handle only if the library is already mapped, here by
        // LoadPlugin; it never loads the library itself.
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(library, nullptr);
        // The plug-in's export takes a step callback and a gate callback.
        auto hooks = reinterpret_cast<void (*)(void (*)(const char*), void (*)())>(
            dlsym(library, "dsp_blocking_hooks"));
        dlclose(library);  // the host's reference keeps it open
        ASSERT_NE(hooks, nullptr);
        // From here on, the plug-in tells its steps to Steps(), and its configuration waits at
        // Gate until the test calls Release.
        hooks([](const char* step) { Steps().Add(step); }, [] { Steps().Gate(); });
    }

    bool LibraryOpen() const {
        // This asks, without loading, whether the library is still mapped. The extra reference is
        // dropped at once so that the check itself does not keep the library open.
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (library != nullptr) {
            dlclose(library);
        }
        return library != nullptr;
    }

    static std::vector<int16_t> Processed(TPluginHost& by) {
        // One frame {1,2}. A chain holding the blocking plug-in turns it into {2,3}, and an empty
        // chain leaves it unchanged.
        std::vector<int16_t> samples = Frames({{1, 2}});
        uint32_t size = 4;
        by.ProcessPlugins(reinterpret_cast<uint8_t*>(samples.data()), size);
        return samples;
    }
};

TEST_F(BlockingConfigTest, ConfigurationRunsOnItsOwnThreadOneAtATimeWhileTheChainGoesOn) {
    LoadBlocking(host);
    // Returns while the plug-in's configuration is still open.
    ASSERT_TRUE(ConfigPluginByName(host, "dsp_blocking.so"));
    ASSERT_TRUE(Steps().WaitFor("config", 1));
    // The chain keeps running while the configuration waits at the gate.
    EXPECT_EQ(Processed(host), Frames({{2, 3}}));
    // While the first configuration is open, a second one of the same plug-in is refused, by
    // position and by name alike.
    EXPECT_FALSE(host.ConfigPlugin(0));
    EXPECT_FALSE(ConfigPluginByName(host, "dsp_blocking.so"));

    Release();
    ASSERT_TRUE(Steps().WaitFor("config done", 1));
    EXPECT_TRUE(Eventually([&] { return host.ConfigPlugin(0); }));  // once closed, again
    ASSERT_TRUE(Steps().WaitFor("config", 2));
    Release();
    // FreePlugins leads to quit only after the second configuration has returned, so the log shows
    // both runs and then quit, in that order.
    host.FreePlugins();
    ASSERT_TRUE(Steps().WaitFor("quit", 1));
    EXPECT_EQ(Steps().All(),
              (std::vector<std::string>{"config", "config done", "config", "config done", "quit"}));
}

TEST_F(BlockingConfigTest, PluginLeftOrHostFreedDuringConfigurationIsQuitOnlyAfterItReturns) {
    // Runs once with the plug-in unloaded and once with the whole host destroyed, each time while
    // a configuration waits at the gate.
    for (const bool freeHost : {false, true}) {
        SCOPED_TRACE(freeHost ? "host freed" : "plug-in unloaded");
        Steps().Clear();
        // A host of its own, so that it can be destroyed mid-test without touching the fixture's
        // host.
        auto owner = std::make_unique<TPluginHost>();
        owner->InitPlugins();
        LoadBlocking(*owner);
        ASSERT_TRUE(owner->ConfigPlugin(0));
        ASSERT_TRUE(Steps().WaitFor("config", 1));
        if (freeHost) {
            // The reset returns while the configuration thread is still blocked, because only this
            // thread can release it, further down.
            owner.reset();
        } else {
            // Unloading also returns at once, while the configuration is still blocked.
            owner->UnloadPlugin(0);
            EXPECT_EQ(owner->PositionOf("dsp_blocking.so"), -1);
            EXPECT_EQ(Processed(*owner), Frames({{1, 2}}));  // out of the chain at once
            // Not loaded again while the old instance waits to be quit.
            EXPECT_FALSE(owner->LoadPlugin(kPlugins, "dsp_blocking.so"));
        }
        // In both cases the library stays mapped, and quit has not yet been told.
        EXPECT_TRUE(LibraryOpen());
        EXPECT_EQ(Steps().All(), std::vector<std::string>{"config"});

        // Once released, the configuration finishes, quit follows, and the library is closed some
        // time after that.
        Release();
        ASSERT_TRUE(Steps().WaitFor("quit", 1));
        EXPECT_EQ(Steps().All(), (std::vector<std::string>{"config", "config done", "quit"}));
        EXPECT_TRUE(Eventually([&] { return !LibraryOpen(); }));
        if (owner) {
            // Once the old instance has been quit, the same name loads again in the same host.
            EXPECT_TRUE(owner->LoadPlugin(kPlugins, "dsp_blocking.so"));
        }
    }
}

}  // namespace
}  // namespace brivanta::audio
