/*
 * Runs stages as a chain. RunAt calls one stage's Process with a Next for the following index, and
 * that stage decides whether and with what data to go on.
 */
#include "audio/StageRow.h"

#include <algorithm>
#include <stdexcept>

namespace brivanta::audio {

void IAudioStage::Next::operator()(uint8_t* data, uint32_t& size) const {
    row_.RunAt(index_, data, size);
}

size_t TStageRow::IndexOf(const IAudioStage& stage) const {
    const auto at = std::find(stages_.begin(), stages_.end(), &stage);
    if (at == stages_.end()) {
        // A stage not in the row is a caller error, so it throws std::logic_error.
        throw std::logic_error("a stage named as a place in the row is not in it");
    }
    return static_cast<size_t>(at - stages_.begin());
}

void TStageRow::InsertBefore(const IAudioStage& before, IAudioStage& stage) {
    const size_t index = IndexOf(before);
    stages_.insert(stages_.begin() + static_cast<std::ptrdiff_t>(index), &stage);
}

void TStageRow::RunFrom(const IAudioStage& first, uint8_t* data, uint32_t& size) const {
    RunAt(IndexOf(first), data, size);
}

void TStageRow::RunAt(size_t index, uint8_t* data, uint32_t& size) const {
    // A pass ends past the last stage or once a stage leaves the size at 0.
    if (index < stages_.size() && size > 0) {
        stages_[index]->Process(data, size, IAudioStage::Next(*this, index + 1));
    }
}

}  // namespace brivanta::audio
