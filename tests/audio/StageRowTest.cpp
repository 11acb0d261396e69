#include "audio/StageRow.h"

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

namespace brivanta::audio {
namespace {

// Notes each block it sees, by the text of its bytes, and passes it on.
struct NotingStage : IAudioStage {
    std::vector<std::string> seen;
    void Process(uint8_t* data, uint32_t& size, const Next& next) override {
        seen.emplace_back(data, data + size);
        next(data, size);
    }
};

// Passes a buffer of its own: every byte twice.
struct DoublingStage : IAudioStage {
    std::vector<uint8_t> out;
    void Process(uint8_t* data, uint32_t& size, const Next& next) override {
        out.clear();
        for (uint32_t i = 0; i < size; ++i) {
            out.insert(out.end(), 2, data[i]);
        }
        auto length = static_cast<uint32_t>(out.size());
        next(out.data(), length);
    }
};

// Works in place: upper case, and the last byte dropped.
struct ShorteningStage : IAudioStage {
    void Process(uint8_t* data, uint32_t& size, const Next& next) override {
        for (uint32_t i = 0; i < size; ++i) {
            data[i] = static_cast<uint8_t>(std::toupper(data[i]));
        }
        size -= 1;
        next(data, size);
    }
};

uint32_t RunText(const TStageRow& row, std::string& text) {
    auto size = static_cast<uint32_t>(text.size());
    row.Run(reinterpret_cast<uint8_t*>(text.data()), size);
    return size;
}

// Each block goes through the stages in the row's order; what a stage passes
// on is what the next one sees; the one who ran the row sees the block as the
// in-place stages left it; a block shrunk to nothing goes no further.
TEST(StageRowTest, BlocksRunThroughTheStagesInOrder) {
    NotingStage first, last;
    DoublingStage doubling;
    ShorteningStage shortening;
    TStageRow row;
    row.Append(first);
    row.Append(shortening);
    row.Append(last);
    row.InsertBefore(last, doubling);
    EXPECT_EQ(row.Size(), 4u);

    std::string block = "abc";
    EXPECT_EQ(RunText(row, block), 2u);
    EXPECT_EQ(block.substr(0, 2), "AB");
    EXPECT_EQ(first.seen, std::vector<std::string>{"abc"});
    EXPECT_EQ(last.seen, std::vector<std::string>{"AABB"});

    std::string single = "z";  // shortened to nothing: the rest of the row sees nothing
    EXPECT_EQ(RunText(row, single), 0u);
    EXPECT_EQ(first.seen.size(), 2u);
    EXPECT_EQ(last.seen.size(), 1u);

    NotingStage outside;
    EXPECT_THROW(row.InsertBefore(outside, first), std::logic_error);
}

}  // namespace
}  // namespace brivanta::audio
