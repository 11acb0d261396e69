#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/external/ExternalForwarder.h"
#include "client/playback/BreakWatch.h"
#include "client/playback/PlaybackPath.h"
#include "client/report/ClientLog.h"
#include "client/report/ClientStatus.h"
#include "client/settings/ClientSetting.h"
#include "client/stream/BlockMerge.h"
#include "client/stream/StreamPath.h"
#include "common/Clock.h"
#include "common/DateTime.h"
#include "common/EventLoop.h"

namespace brivanta::client {

// The engine's stream over one or two paths (setting Paths): each path is a
// connection of its own with its own retry delay; the blocks they deliver
// are merged by number (each block once, from whichever path brought it
// first) and routed: music to the playback path, define blocks to the
// external forwarder. The policy keeps what the paths share: where the
// stream resumes, the decoder's login, and the run state the engine sees,
// which is the best of the paths' states (Online while any path streams).
//
// The engine sets the run state to Stop, or to Connect once the device is
// there; the next call into the policy hands that to every path.
//
// Threads: the client's loop thread only: the engine's cycles call Tick, and
// the sessions' socket watches take blocks whenever bytes arrive.
class TStreamPolicy final : private TStreamPath::Stream {
  public:
    struct Hooks {
        std::function<void(const std::string&)> log;
        std::function<void(common::DayCount)> setSystemTime;  // may be empty
        std::function<void()> showSetting;                    // a fresh attempt shows the settings
        std::function<void()> levelsCleared;                  // the meter falls to -100 dB
        std::function<void()> published;                      // blocks were taken outside a cycle
    };

    TStreamPolicy(common::TEventLoop& loop, common::IClock& clock, TSetting& settings,
                  TClientRun& run, TPlaybackPath& playback, TExternalForwarder& external,
                  TBreakWatch& breaks, Hooks hooks, TStreamSession::AwaitNetwork awaitNetwork);
    ~TStreamPolicy() override;

    // One main cycle in the states Offline, Connect, Login and Online.
    void Tick();
    // A start from Stop: the retry series begins again.
    void Start();
    // Start-up: the first attempt may start at now.
    void RestartRetry(int64_t now);
    // While stopped: no connection, no external data.
    void CheckManualStop();
    // The player is closed: the next login starts afresh.
    void PlayerFinish();
    // Takes the settings' paths and servers; a path reconnects at once when
    // its servers changed and it is connected to another one.
    void FollowServer();
    void DecoderStarted();
    void DecoderError(const std::string& text);

    int32_t NextSeq() const override { return merge_.Next(); }
    // The policy's part of the status: servers, paths, resume point, logins,
    // retry, codec.
    void Describe(TClientStatus& status) const;

  private:
    static constexpr int kDelayDecoderError = 10;  // tenths

    // TStreamPath::Stream
    bool Resuming() const override;
    bool OtherOnline(const TStreamPath& path) const override;
    void AttemptStarts(const TStreamPath& path) override;
    std::optional<TPlaybackPath::Opened> OpenStream(const TStreamPath& path,
                                                    const protocol::TStreamParams& params,
                                                    std::string& refusal) override;
    void LoginSettled(const TPlaybackPath::Opened& opened) override;
    void StreamStarts(const TStreamPath& path) override;
    bool Route(const TStreamPath& path, const protocol::TBlockHeader& header,
               const protocol::Bytes& payload, bool resumeMissed) override;
    void StreamLost(const TStreamPath& path) override;
    void Published() override;
    double Buffered() const override { return playback_.Buffered(); }

    // Another path than this one carries the merged stream's numbering: it
    // is online and does not stand by.
    bool OtherCarries(const TStreamPath& path) const;
    // The log line of a stream that goes on in another numbering.
    void SayTurn(const TStreamPath& path, uint16_t seq, TBlockMerge::Turn turn) const;
    // The merged stream starts afresh at its next block.
    void RestartStream();
    // One block the merged stream takes: music to the player, the rest to
    // the external forwarder. fresh: the first block of a new stream; turn:
    // how it follows the block before (another server's clock: the drift
    // is estimated afresh).
    void TakeMerged(const protocol::TBlockHeader& header, const protocol::Bytes& payload,
                    bool fresh, TBlockMerge::Turn turn);
    // Hands a run state the engine set (Stop, Connect) to every path.
    void TakeEngineState();
    // The run state the engine sees: Stop when stopped, else the best path's.
    void Compose();
    // The paths the settings ask for and that can work: 1 or 2.
    size_t PathCount() const;
    void SetPathCount(size_t count);

    common::TEventLoop& loop_;
    common::IClock& clock_;
    TSetting& settings_;
    TClientRun& run_;
    TPlaybackPath& playback_;
    TExternalForwarder& external_;
    TBreakWatch& breaks_;
    const TStreamSession::AwaitNetwork awaitNetwork_;
    const std::function<void(const std::string&)> log_;
    const std::function<void(common::DayCount)> setSystemTime_;
    const std::function<void()> showSetting_;
    const std::function<void()> levelsCleared_;
    const std::function<void()> published_;

    TBlockMerge merge_{2};
    // Audio of the merged stream went to the decoder since it last started:
    // data blocks alone leave nothing to resume.
    bool audioTaken_ = false;
    bool opening_ = false;            // a login opens the decoder
    TClientState composed_ = csStop;  // the run state as the policy last set it
    protocol::TStreamParams params_;  // of the stream the decoder was opened for
    uint64_t connects_ = 0;
    std::string codecText_;
    std::string bitrateText_;
    std::vector<std::unique_ptr<TStreamPath>>
        paths_;  // one or two; last, so their watches go first
};

}  // namespace brivanta::client
