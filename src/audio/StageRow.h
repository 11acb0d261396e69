#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brivanta::audio {

class TStageRow;

// One step of an audio path. It is given a block of PCM in whole frames,
// may change it in place, and hands what it makes of it (the same block, a
// buffer of its own, nothing) to the next stage; the last stage of a row
// hands nothing on. A stage that changes the block in place leaves in size
// how much of it holds audio now, so that whoever ran the row sees the block
// as the in-place stages left it.
class IAudioStage {
  public:
    // The rest of the row after a stage.
    class Next {
      public:
        Next(const TStageRow& row, size_t index) : row_(row), index_(index) {}
        void operator()(uint8_t* data, uint32_t& size) const;

      private:
        const TStageRow& row_;
        size_t index_;
    };

    virtual ~IAudioStage() = default;
    virtual void Process(uint8_t* data, uint32_t& size, const Next& next) = 0;
};

// The stages a program's audio runs through, in order, assembled in one
// place. The row holds the stages by reference: their owner keeps them alive
// as long as the row. A block that a stage shrinks to nothing ends the pass.
// Threads: a row and its stages belong to the thread that runs the blocks;
// its owner changes the row only between two passes.
class TStageRow {
  public:
    void Append(IAudioStage& stage) { stages_.push_back(&stage); }
    // Puts stage in the row just before `before`, which must be in it.
    void InsertBefore(const IAudioStage& before, IAudioStage& stage);
    void Run(uint8_t* data, uint32_t& size) const { RunAt(0, data, size); }
    // Runs a block from `first` on, which must be in the row: for audio that
    // joins the path past its beginning.
    void RunFrom(const IAudioStage& first, uint8_t* data, uint32_t& size) const;
    size_t Size() const { return stages_.size(); }

  private:
    friend class IAudioStage::Next;
    size_t IndexOf(const IAudioStage& stage) const;
    void RunAt(size_t index, uint8_t* data, uint32_t& size) const;

    std::vector<IAudioStage*> stages_;
};

}  // namespace brivanta::audio
