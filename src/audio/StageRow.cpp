#include "audio/StageRow.h"

#include <algorithm>
#include <stdexcept>

namespace brivanta::audio {

void IAudioStage::Next::operator()(uint8_t* data, uint32_t& size) const {
    row_.RunFrom(index_, data, size);
}

void TStageRow::InsertBefore(const IAudioStage& before, IAudioStage& stage) {
    const auto at = std::find(stages_.begin(), stages_.end(), &before);
    if (at == stages_.end()) {
        throw std::logic_error("a stage is inserted before one that is not in the row");
    }
    stages_.insert(at, &stage);
}

void TStageRow::RunFrom(size_t index, uint8_t* data, uint32_t& size) const {
    if (index < stages_.size() && size > 0) {
        stages_[index]->Process(data, size, IAudioStage::Next(*this, index + 1));
    }
}

}  // namespace brivanta::audio
