/*
 * Opens a fallback source away from the owner's thread. Start makes a fresh Shared block and a
 * detached thread that runs OpenSource and stores the outcome under the block's mutex. Take moves
 * the outcome out under the same lock. The thread and the loader each hold the block, so a new
 * Start only swaps the loader's pointer, and the old thread's outcome lands in a block that nobody
 * reads. Take drops the block once it yields an outcome, which makes Loading false.
 */
#include "audio/FallbackLoader.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace brivanta::audio {

struct TFallbackLoader::Shared {
    std::mutex mutex;
    std::optional<Outcome> outcome;  // guarded by mutex
};

namespace {

// Runs on the opening thread; never throws.
TFallbackLoader::Outcome OpenSource(const std::string& path, const common::TWaveFormatEx& format) {
    TFallbackLoader::Outcome outcome;
    try {
        auto source = std::make_unique<TFallbackSource>();
        // Open writes its own reason into outcome.error on failure, and the source stays null
        // then.
        if (source->Open(path, format, outcome.error)) {
            outcome.source = std::move(source);
        }
    } catch (const std::exception& error) {
        outcome.error = path + ": " + error.what();
    } catch (...) {
        outcome.error = path + ": the file could not be opened";
    }
    return outcome;
}

}  // namespace

void TFallbackLoader::Start(const std::string& path, const common::TWaveFormatEx& format) {
    // Each load gets a new block, and the abandoned thread's copy of the pointer keeps the old one
    // alive until that thread ends.
    shared_ = std::make_shared<Shared>();
    try {
        std::thread([shared = shared_, path, format] {
            Outcome outcome = OpenSource(path, format);
            std::lock_guard lock(shared->mutex);
            shared->outcome = std::move(outcome);
        }).detach();
    } catch (const std::system_error& error) {  // no thread to be had
        // No thread ran, so nothing else holds the new block and the outcome is set without the
        // lock; the next Take hands it out.
        shared_->outcome = Outcome{nullptr, path + ": " + error.what()};
    }
}

std::optional<TFallbackLoader::Outcome> TFallbackLoader::Take() {
    if (!shared_) {
        return std::nullopt;
    }
    std::optional<Outcome> outcome;
    {
        std::lock_guard lock(shared_->mutex);
        outcome = std::move(shared_->outcome);
        // A moved-from optional stays engaged, so reset is what makes the next Take find nothing.
        shared_->outcome.reset();
    }
    if (outcome) {
        shared_.reset();  // taken: the load is over
    }
    return outcome;
}

}  // namespace brivanta::audio
