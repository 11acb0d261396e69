#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/FallbackLoader.h"
#include "common/Clock.h"
#include "common/WaveFormat.h"
#include "server/fallback/FallbackSlot.h"
#include "server/fallback/FallbackStream.h"
#include "server/net/LogFunction.h"
#include "server/settings/ServerSetting.h"

namespace brivanta::server {

// The send pipeline's fallback as the settings ask for it: the switch's
// rule, and the fallback's PCM installed into the pipeline at the stream's
// format. Either the file, opened off the loop thread
// (audio::TFallbackLoader): one that does not open, or fails while playing,
// is tried again every kRetryMs (its failure logged once until it changes).
// Or, while no file is set, another server's stream (TFallbackStream), kept
// connected while the chain runs and installed only while it delivers.
// Meanwhile the stream stays on the capture.
//
// Threads: the engine's loop thread (a TFallbackStream runs a thread of its
// own behind it).
class TFallbackInput {
  public:
    static constexpr int64_t kRetryMs = 10000;
    // The stream waits this long at most for a file's first opening (a slow
    // disk or a hung network share must not keep it off the air).
    static constexpr int64_t kFirstLoadWaitMs = 2000;

    TFallbackInput(IFallbackSlot& pipeline, common::IClock& clock, LogFn log);

    // Every tick: applies changed settings, takes a finished load, retries a
    // failed one. False while the file of new settings is still opening for
    // the first time (the stream waits for it).
    bool Prepare(const TSetting& settings);
    // Removes the fallback and stops watching (a relay, or the chain closes).
    void Close();
    // Why the file did not open at its last load, while it is tried again;
    // empty once it opened, without a file, and while a new one opens.
    const std::string& FileFailure() const { return lastError_; }

  private:
    // What the pipeline was last set up for.
    struct Applied {
        TFallbackSetting rule;
        common::TWaveFormatEx format;
        // The input is watched for silence: with a fallback file, or for the
        // alarm alone when an alarm command is set.
        bool watch = false;
        bool operator==(const Applied&) const = default;
    };

    void Apply(const Applied& wanted);
    void Load();
    void TakeLoad();
    void ConnectSource();
    // The source's reader in the pipeline while the source delivers, else none.
    void FollowSource();

    IFallbackSlot& pipeline_;
    common::IClock& clock_;
    const LogFn log_;
    Applied applied_;
    bool active_ = false;    // applied_ holds settings
    bool settled_ = false;   // the first load of applied_ has finished
    bool wasReady_ = false;  // the pipeline held the fallback at the last tick
    audio::TFallbackLoader loader_;
    std::unique_ptr<TFallbackStream> stream_;  // while the rule uses a Source
    int64_t nextLoadMs_ = 0;
    int64_t settleByMs_ = 0;  // the first load's wait ends here
    std::string lastError_;   // of the last failed load, logged
};

}  // namespace brivanta::server
