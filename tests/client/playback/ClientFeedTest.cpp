/*
 * Tests a TClientFeed that hands decoded PCM to a TWavePlayer on a fake wave backend, with a
 * virtual clock that moves only when a test advances it. The fixture opens the player on one
 * usable output after setting buffer levels for 10 tenths, which the tests treat as a 0.96 s
 * target. Written() reports only the blocks handed to the device since its last call, so each
 * expectation sees just what one feed produced. The checks cover chunking and whole-frame
 * reassembly, the overflow gate, stretch and shrink corrections, the silence pre-fill, the tap to
 * the link, decoder reuse through the ACM and bitrate normalisation.
 */
#include "client/playback/ClientFeed.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/DeviceFake.h"
#include "common/Clock.h"

namespace brivanta::client {
namespace {

using audio::testing::FakeWaveBackend;
using audio::testing::UsableDevice;

// A link that keeps what it was sent.
struct RecordingLink final : IClientLink {
    // Answer to HasPeers; a test sets it false to check that the feed then sends nothing to the
    // tap.
    bool peers = true;
    std::vector<std::vector<uint8_t>> blocks;
    void Broadcast(int32_t, int32_t, bool) override {}
    // The feed taps played audio with code and value both zero; each call is kept as one block so
    // its byte layout can be inspected.
    void BroadcastData(int32_t code, int32_t value, const uint8_t* data, size_t size) override {
        EXPECT_EQ(code, 0);
        EXPECT_EQ(value, 0);
        blocks.emplace_back(data, data + size);
    }
    bool HasPeers() const override { return peers; }
};

// 44.1 kHz 16-bit stereo: 176400 bytes a second.
constexpr int kBytesPerSecond = 176400;

struct ClientFeedTest : ::testing::Test {
    common::TVirtualClock clock{5000};
    FakeWaveBackend devices;
    audio::TPluginHost plugins;
    RecordingLink link;
    TClientFeed feed{clock, plugins, link};
    std::unique_ptr<TWavePlayer> player;

    void SetUp() override {
        devices.outputs = {UsableDevice(0, "Speakers")};
        player = std::make_unique<TWavePlayer>(devices);
        feed.SetPlayer(player.get());
        feed.SetBufferLevels(10);
        ASSERT_EQ(player->Open(), 0);
    }

    // Sizes of the blocks handed to the device since the last call.
    std::vector<size_t> Written() {
        std::vector<size_t> sizes;
        // seen_ counts the handed-over buffers already reported, so Queue can call this to hide
        // its own blocks from the next check.
        for (size_t i = seen_; i < devices.handedOver.size(); ++i) {
            sizes.push_back(devices.handedOver[i]->bytesUsed);
        }
        seen_ = devices.handedOver.size();
        return sizes;
    }

    // Queues `seconds` of silence in blocks of 4410 bytes (1/40 s).
    void Queue(double seconds) {
        const std::vector<uint8_t> block(4410, 0);
        // The added 0.5 rounds to the nearest block count, so 3.0 s gives 120 blocks even if the
        // product falls just under 120.
        for (int i = 0; i < static_cast<int>(seconds * 40 + 0.5); ++i) {
            ASSERT_TRUE(player->Write(block.data(), 4410));
        }
        Written();
    }

    // The device finishes its oldest block; the player learns of it.
    void PlayOne() {
        devices.PlayNext();
        player->Poll();
    }

    // Index into devices.handedOver of the first buffer not yet returned by Written().
    size_t seen_ = 0;
};

TEST_F(ClientFeedTest, LongBlocksAreWrittenInChunks) {
    const std::vector<uint8_t> pcm(10000, 1);
    feed.FeedDecoded(pcm.data(), 10000);
    EXPECT_EQ(Written(), (std::vector<size_t>{4096, 5904}));
    feed.FeedDecoded(pcm.data(), 8192);
    EXPECT_EQ(Written(), (std::vector<size_t>{4096, 4096}));
    feed.FeedDecoded(pcm.data(), 8190);
    // 8190 bytes are 2047 frames plus 2 bytes; only the whole frames go out and the 2 bytes wait
    // for a later feed to complete them.
    EXPECT_EQ(Written(), (std::vector<size_t>{8188}));  // whole 16-bit stereo frames
    // Rate control was never reset or given time, so none of these writes carried a correction.
    EXPECT_EQ(feed.CorrectedChunks(), 0u);
}

// Counts the whole frames that reach it, and passes them on.
struct FrameCountingStage : audio::IAudioStage {
    uint64_t bytes = 0;
    // Passing the data to next keeps the chain going; a stage that skipped it would starve the
    // player.
    void Process(uint8_t* data, uint32_t& size, const Next& next) override {
        bytes += size;
        next(data, size);
    }
};

// A stage added before the player writer sees every whole frame the player
// is given, a partial frame only once it is whole, and nothing while the
// fallback holds the audio back.
TEST_F(ClientFeedTest, AnAddedStageSeesTheAudioOnItsWayToThePlayer) {
    FrameCountingStage counting;
    feed.AddStageBeforePlayer(counting);
    const std::vector<uint8_t> pcm(10002, 1);
    feed.FeedDecoded(pcm.data(), 10002);
    // 10002 bytes are 2500 frames plus 2 bytes, so the stage sees 10000; the next 2 bytes complete
    // the frame and bring it to 10004.
    EXPECT_EQ(counting.bytes, 10000u);
    feed.FeedDecoded(pcm.data(), 2);
    EXPECT_EQ(counting.bytes, 10004u);
    size_t written = 0;
    for (const size_t size : Written()) {
        written += size;
    }
    EXPECT_EQ(written, 10004u);

    feed.Hold();
    feed.FeedDecoded(pcm.data(), 4000);
    EXPECT_EQ(counting.bytes, 10004u);
}

TEST_F(ClientFeedTest, BlocksCutInsideFramesReachThePlayerAsTheSameWholeFrames) {
    std::vector<uint8_t> stream(4 * 3000);
    for (size_t i = 0; i < stream.size(); ++i) {
        // The pattern changes from byte to byte, so any byte that is dropped, doubled or moved
        // makes the comparison fail.
        stream[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    size_t at = 0;
    // These cuts add up to 9121 bytes and mostly end inside a frame; the final call feeds the
    // remaining 2879.
    for (const size_t cut : {3, 4097, 1, 6, 2, 5003, 9}) {
        feed.FeedDecoded(stream.data() + at, static_cast<uint32_t>(cut));
        at += cut;
    }
    feed.FeedDecoded(stream.data() + at, static_cast<uint32_t>(stream.size() - at));
    std::vector<uint8_t> played;
    for (const audio::TWaveBuffer* buffer : devices.handedOver) {
        EXPECT_EQ(buffer->bytesUsed % 4, 0u);
        played.insert(played.end(), buffer->data.begin(), buffer->data.begin() + buffer->bytesUsed);
    }
    EXPECT_EQ(played, stream);
}

TEST_F(ClientFeedTest, AStreamThatStartsAfreshDropsThePartialFrameOfTheOldOne) {
    const std::vector<uint8_t> old = {9, 9};
    feed.FeedDecoded(old.data(), 2);
    // Resetting rate control starts a fresh stream and discards the held 2 bytes; if they were
    // kept, the first frame played would be 9, 9, 1, 2.
    feed.ResetRateControl();
    const std::vector<uint8_t> fresh = {1, 2, 3, 4};
    feed.FeedDecoded(fresh.data(), 4);
    ASSERT_EQ(devices.handedOver.size(), 1u);
    const auto& data = devices.handedOver[0]->data;
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 4), fresh);
}

TEST_F(ClientFeedTest, AFloodIsDroppedUntilTheQueueDrainsToTargetPlusATenth) {
    // 3.0 s is above the overflow level of 3 × 0.96 = 2.88 s, so the next block is dropped.
    Queue(3.0);
    const std::vector<uint8_t> pcm(4408, 1);  // whole frames
    feed.FeedDecoded(pcm.data(), 4408);
    EXPECT_TRUE(Written().empty());
    EXPECT_TRUE(feed.Overflow());
    // While blocks are being dropped, the rate state stays at its default and earns no correction.
    EXPECT_EQ(feed.Rate(), (TRateState{}));
    // 3.0 s down to 1.075 s: every block is still dropped.
    while (player->Buffered() > 1.085) {
        PlayOne();
        feed.FeedDecoded(pcm.data(), 4408);
        EXPECT_TRUE(Written().empty()) << player->Buffered();
    }
    PlayOne();  // 1.05 s: at or below 1.06 the feed writes again
    feed.FeedDecoded(pcm.data(), 4408);
    EXPECT_EQ(Written(), (std::vector<size_t>{4408}));
    EXPECT_FALSE(feed.Overflow());
    EXPECT_EQ(feed.DroppedBytes(), 4408u * 78);
}

TEST_F(ClientFeedTest, BelowOverflowWithoutAFloodAudioIsKept) {
    // 2.0 s is under the 2.88 s overflow level and no flood is in progress, so the gate stays
    // open.
    Queue(2.0);
    const std::vector<uint8_t> pcm(4408, 1);
    feed.FeedDecoded(pcm.data(), 4408);
    EXPECT_EQ(Written(), (std::vector<size_t>{4408}));
}

TEST_F(ClientFeedTest, AShortQueueEarnsAStretchThatLengthensTheNextChunks) {
    const std::vector<uint8_t> pcm(4096, 1);
    feed.ResetRateControl();
    clock.Advance(10000);  // 10 s at about 0.94 s short: past 5 x 0.96
    feed.FeedDecoded(pcm.data(), 4096);
    EXPECT_EQ(Written(), (std::vector<size_t>{4096}));
    EXPECT_EQ(feed.Rate().Correction, 1);
    feed.FeedDecoded(pcm.data(), 4096);
    // 4104 bytes are 4096 plus 8, that is, two 4-byte frames of stretch.
    EXPECT_EQ(Written(), (std::vector<size_t>{4104}));  // 2 frames more
    EXPECT_EQ(feed.CorrectedChunks(), 1u);
}

TEST_F(ClientFeedTest, AnOverfullQueueEarnsAShrink) {
    Queue(1.5);
    const std::vector<uint8_t> pcm(4096, 1);
    feed.ResetRateControl();
    clock.Advance(10000);
    feed.FeedDecoded(pcm.data(), 4096);
    // 1.5 s queued is well over the 0.96 s target, so ten seconds of surplus earn a shrink.
    EXPECT_EQ(feed.Rate().Correction, -1);
    Written();
    feed.FeedDecoded(pcm.data(), 4096);
    // 4088 bytes are 4096 minus 8, two frames fewer.
    EXPECT_EQ(Written(), (std::vector<size_t>{4088}));
}

TEST_F(ClientFeedTest, SilencePreFillReachesTheGoalIn4096ByteBlocks) {
    feed.PutInList(feed.Levels().Target);
    const auto written = Written();
    EXPECT_EQ(written.size(), 42u);  // 41 blocks make 0.952 s, 42 make 0.975 s
    EXPECT_GE(player->Buffered(), 0.96);
    for (const auto* buffer : devices.handedOver) {
        EXPECT_EQ(buffer->data, std::vector<uint8_t>(4096, 0));
    }
}

TEST_F(ClientFeedTest, EightBitSilenceIsMidScale) {
    player->Close();
    player->BitsPerSample = 8;
    // The player is closed, so PutInList has to open it; unsigned 8-bit PCM is silent at 128, not
    // at 0.
    feed.PutInList(0.01);  // opens the player
    ASSERT_TRUE(player->Active());
    ASSERT_FALSE(devices.handedOver.empty());
    EXPECT_EQ(devices.handedOver.front()->data, std::vector<uint8_t>(4096, 128));
}

TEST_F(ClientFeedTest, PreFillEndsWhenThePlayerRefusesOrCannotOpen) {
    // The fake accepts three buffers and then refuses with kNoMemory; the pre-fill has to stop at
    // the refusal, or this call would never return.
    devices.acceptsLeft = 3;
    devices.addResult = audio::wave_error::kNoMemory;
    feed.PutInList(feed.Levels().Target);  // must return
    EXPECT_EQ(Written().size(), 3u);

    player->Close();
    // When the open fails, the pre-fill has no player to fill and leaves it inactive.
    devices.openResult = audio::wave_error::kAllocated;
    feed.PutInList(feed.Levels().Target);
    EXPECT_FALSE(player->Active());
}

TEST_F(ClientFeedTest, PlayedBlocksGoToTheTapWithTheLevelsBeforeTheVolume) {
    // At volume 50 the played samples are halved: 16384 reads as -6.02 dBFS and 8192 as -12.04
    // dBFS, so each level shows which buffer it was taken from.
    player->SetVolume(50);
    std::vector<uint8_t> pcm(400, 0);
    const int16_t loud[2] = {16384, -16384};
    std::memcpy(pcm.data(), loud, 4);
    std::vector<uint8_t> scaled(400, 0);
    const int16_t half[2] = {8192, -8192};
    std::memcpy(scaled.data(), half, 4);

    feed.BlockPlayed(*player, pcm.data(), 400, scaled.data(), false);
    ASSERT_EQ(link.blocks.size(), 1u);
    double left = 0;
    // In a tap block, the left level is a double at byte 6 and the PCM as written starts at byte
    // 22.
    std::memcpy(&left, link.blocks[0].data() + 6, 8);
    EXPECT_NEAR(left, -6.02, 0.01);                  // the tap carries the level as written
    EXPECT_NEAR(player->LeftLevel(), -12.04, 0.01);  // the meter shows it as played
    EXPECT_EQ(std::vector<uint8_t>(link.blocks[0].begin() + 22, link.blocks[0].end()), pcm);

    // With the last argument true, the meter reads the level of pcm rather than of scaled.
    feed.BlockPlayed(*player, pcm.data(), 400, scaled.data(), true);
    EXPECT_NEAR(player->LeftLevel(), -6.02, 0.01);

    // With no peers nothing is broadcast, so the count stays at the one block from the first call.
    link.peers = false;
    feed.BlockPlayed(*player, pcm.data(), 400, scaled.data(), false);
    EXPECT_EQ(link.blocks.size(), 2u);
}

struct DecoderStartTest : ::testing::Test {
    common::TVirtualClock clock;
    audio::TPluginHost plugins;
    TNullClientLink link;
    TClientFeed feed{clock, plugins, link};
    audio::TACM acm{audio::TACM::kDecode, 44100, 2, 0, true};
    int starts = 0;
    void SetUp() override {
        // Counts every opening of the decoder, so reuse can be told apart from a reopen.
        acm.OnStart = [this](audio::TACM&) { ++starts; };
    }
};

TEST_F(DecoderStartTest, ASecondLoginToTheSameStreamKeepsTheDecoderOpen) {
    const auto pcm = common::MakePcmFormat(44100, 2, 16);
    feed.ApplyBitrate(acm, 44100, 2, 16);
    const auto* first = feed.TryToStartDecoder(acm, pcm, "PCM");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(acm.DriverNameById(first->DriverId), "PCM");
    feed.ApplyBitrate(acm, 44100, 2, 16);
    // The format matches the open decoder, so the current one is returned whatever driver name is
    // announced, and starts stays at 1.
    EXPECT_EQ(feed.TryToStartDecoder(acm, pcm, "another driver name"), acm.Current());
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(acm.Active());
}

TEST_F(DecoderStartTest, AnotherFormatReopensAndAnUnknownOneFindsNothing) {
    feed.ApplyBitrate(acm, 44100, 2, 16);
    ASSERT_NE(feed.TryToStartDecoder(acm, common::MakePcmFormat(44100, 2, 16), "PCM"), nullptr);
    feed.ApplyBitrate(acm, 22050, 1, 16);
    const auto* mono = feed.TryToStartDecoder(acm, common::MakePcmFormat(22050, 1, 16), "PCM");
    ASSERT_NE(mono, nullptr);
    EXPECT_EQ(mono->Description().nChannels, 1);
    EXPECT_EQ(starts, 2);
    // A format tag with a byte rate that no catalogue format offers finds no decoder, and the ACM
    // is left inactive.
    const common::TWaveFormatEx unknown{85, 2, 44100, 12345, 1, 0, 0};
    EXPECT_EQ(feed.TryToStartDecoder(acm, unknown, "MPEG Layer-3 (LAME)"), nullptr);
    EXPECT_FALSE(acm.Active());
}

TEST_F(DecoderStartTest, TheAnnouncedDriverIsPreferredButAnyDriverWillDo) {
    feed.ApplyBitrate(acm, 44100, 2, 16);
    // Takes the first format of the LAME driver, so the description matches a real catalogue
    // entry.
    const common::TWaveFormatEx mp3 = [&] {
        for (int i = 0; i < acm.DriverCount(); ++i) {
            if (acm.DriverName(i) == "MPEG Layer-3 (LAME)") {
                acm.SelectDriver(acm.DriverName(i));
                return acm.FormatAt(0)->Description();
            }
        }
        return common::TWaveFormatEx{};
    }();
    ASSERT_EQ(mp3.wFormatTag, 85);
    // The announced name matches no driver, but the format still leads to the driver that offers
    // it.
    const auto* opened = feed.TryToStartDecoder(acm, mp3, "Some other LAME build");
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(acm.DriverNameById(opened->DriverId), "MPEG Layer-3 (LAME)");
}

TEST(ApplyBitrateTest, FormatsAreNormalisedAndAnOpenPlayerIsReopened) {
    common::TVirtualClock clock;
    audio::TPluginHost plugins;
    TNullClientLink link;
    TClientFeed feed{clock, plugins, link};
    audio::TACM acm{audio::TACM::kDecode, 44100, 2, 0, true};
    FakeWaveBackend devices;
    devices.outputs = {UsableDevice(0, "Speakers")};
    TWavePlayer player(devices);
    feed.SetPlayer(&player);
    ASSERT_EQ(player.Open(), 0);
    devices.calls.clear();

    // Six channels and 24 bits are reduced to 2 and 16 for both the ACM and the player; the rate
    // of 32000 is kept.
    feed.ApplyBitrate(acm, 32000, 6, 24);
    EXPECT_EQ(acm.SamplesPerSec(), 32000);
    EXPECT_EQ(acm.Channels(), 2);
    EXPECT_EQ(acm.BitsPerSample(), 16);
    EXPECT_EQ(player.SamplesPerSec, 32000);
    EXPECT_EQ(player.Channels, 2);
    EXPECT_TRUE(player.Active());
    EXPECT_EQ(devices.lastFormat, common::MakePcmFormat(32000, 2, 16));
    // An open player is reset, closed, queried and reopened in the new format, in this order.
    EXPECT_EQ(devices.calls,
              (std::vector<std::string>{"reset", "close", "query", "open", "start"}));

    devices.calls.clear();
    feed.ApplyBitrate(acm, 32000, 2, 16);
    EXPECT_TRUE(devices.calls.empty());  // nothing changed, nothing reopened
    // One channel and 8 bits are accepted as given, without normalising.
    feed.ApplyBitrate(acm, 32000, 1, 8);
    EXPECT_EQ(player.Channels, 1);
    EXPECT_EQ(player.BitsPerSample, 8);
}

}  // namespace
}  // namespace brivanta::client
