/*
 * Moves audio between a device callback and a ring of wave buffers. Record fills front buffers
 * with whole frames and Play copies their used bytes out. Finished buffers are marked, popped and
 * reported by one signal raise per callback. After Detach, Record drops its data and Play writes
 * silence.
 */
#include "audio/DeviceRingTransfer.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace brivanta::audio {

// The count rises before the flag is read, so a Detach that sets the flag and then sees zero knows
// no callback is past this check.
bool TDeviceRingTransfer::Enter() {
    inside_.fetch_add(1);
    if (detached_.load()) {
        inside_.fetch_sub(1);
        return false;
    }
    return true;
}

// Once this returns, no callback is inside RecordAttached or PlayAttached, and later callbacks
// return at Enter.
void TDeviceRingTransfer::Detach() {
    detached_.store(true);
    while (inside_.load() != 0) {
        std::this_thread::yield();  // one callback at most, which never blocks
    }
}

void TDeviceRingTransfer::Record(const uint8_t* source, size_t bytes) {
    if (Enter()) {
        RecordAttached(source, bytes);
        TellFinished();
        Leave();
    }
}

void TDeviceRingTransfer::Play(uint8_t* target, size_t bytes) {
    if (Enter()) {
        PlayAttached(target, bytes);
        TellFinished();
        Leave();
    } else {
        std::memset(target, silence_, bytes);
    }
}

void TDeviceRingTransfer::Clear() {
    while (ring_.Front() != nullptr) {
        ring_.Pop();
    }
    position_ = 0;
    starving_ = false;
}

// Counts one overrun or underrun per dry spell and none before the first buffer was fed, so an
// empty ring at start-up is not counted.
void TDeviceRingTransfer::RanDry(std::atomic<uint64_t>& counter) {
    if (hadBuffer_ && !starving_) {
        counter.fetch_add(1, std::memory_order_relaxed);
    }
    starving_ = true;
}

void TDeviceRingTransfer::Fed() {
    hadBuffer_ = true;
    starving_ = false;
}

void TDeviceRingTransfer::FinishFront(TWaveBuffer& buffer) {
    buffer.MarkFinished();
    ring_.Pop();
    position_ = 0;
    finishedAny_ = true;
}

// Several buffers finished in one callback raise the signal once; with no signal set, nothing is
// raised.
void TDeviceRingTransfer::TellFinished() {
    if (!finishedAny_) {
        return;
    }
    finishedAny_ = false;
    if (TBufferSignal* signal = signal_.load(std::memory_order_acquire)) {
        signal->Raise();
    }
}

void TDeviceRingTransfer::RecordAttached(const uint8_t* source, size_t bytes) {
    while (bytes >= frameBytes_) {
        TWaveBuffer* buffer = ring_.Front();
        if (buffer == nullptr) {
            RanDry(overruns_);
            return;
        }
        Fed();
        buffer->TryClaim();
        size_t room = buffer->data.size() - position_;
        // With 4-byte frames and 1002 bytes of room, room becomes 1000; 10 input bytes give a
        // chunk of 8, and the loop ends with the last 2 unused.
        room -= room % frameBytes_;
        const size_t chunk = std::min(bytes - bytes % frameBytes_, room);
        uint8_t* target = buffer->data.data() + position_;
        if (chunk > 0 && source != nullptr) {
            std::memcpy(target, source, chunk);
            source += chunk;
        } else if (chunk > 0) {
            std::memset(target, silence_, chunk);
        }
        bytes -= chunk;
        position_ += chunk;
        // A buffer whose remaining space is shorter than a frame is finished, with bytesUsed at
        // the end of the last whole frame.
        if (buffer->data.size() - position_ < frameBytes_) {
            buffer->bytesUsed = static_cast<uint32_t>(position_);
            FinishFront(*buffer);
        }
    }
}

void TDeviceRingTransfer::PlayAttached(uint8_t* target, size_t bytes) {
    while (bytes > 0) {
        TWaveBuffer* buffer = ring_.Front();
        if (buffer == nullptr) {
            RanDry(underruns_);
            break;
        }
        if (!buffer->TryClaim()) {
            break;  // its owner is rewriting it; it plays from the next callback on
        }
        Fed();
        const size_t length = std::min<size_t>(buffer->bytesUsed, buffer->data.size());
        const size_t chunk = std::min(bytes, length - position_);
        if (chunk > 0) {
            std::memcpy(target, buffer->data.data() + position_, chunk);
        }
        target += chunk;
        bytes -= chunk;
        position_ += chunk;
        if (position_ == length) {
            FinishFront(*buffer);
        }
    }
    // Whatever the ring could not supply, from a dry ring or an unclaimed buffer, is filled with
    // silence.
    std::memset(target, silence_, bytes);
}

}  // namespace brivanta::audio
