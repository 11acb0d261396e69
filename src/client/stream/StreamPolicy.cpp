/*
 * The policy owns one or two TStreamPath objects and serves as the Stream they all share: each
 * path calls back into it to open the decoder, to start streaming and to route its blocks. The
 * public entry points first hand a state the engine set to every path (TakeEngineState), then let
 * the paths act, then write the most advanced path state back to the shared run state (Compose).
 * Blocks from any path pass through merge_, which hands each block it takes to TakeMerged: music
 * goes to the player, other blocks to the external forwarder. composed_ holds the state the policy
 * last saw or set, so a change by the engine shows up as a difference from it.
 */
#include "client/stream/StreamPolicy.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace brivanta::client {

TStreamPolicy::TStreamPolicy(common::TEventLoop& loop, common::IClock& clock, TSetting& settings,
                             TClientRun& run, TPlaybackPath& playback, TExternalForwarder& external,
                             TBreakWatch& breaks, Hooks hooks,
                             TStreamSession::AwaitNetwork awaitNetwork)
    : loop_(loop),
      clock_(clock),
      settings_(settings),
      run_(run),
      playback_(playback),
      external_(external),
      breaks_(breaks),
      awaitNetwork_(std::move(awaitNetwork)),
      log_(std::move(hooks.log)),
      setSystemTime_(std::move(hooks.setSystemTime)),
      showSetting_(std::move(hooks.showSetting)),
      levelsCleared_(std::move(hooks.levelsCleared)),
      published_(std::move(hooks.published)) {
    // The policy starts with a single path; FollowServer raises the count to two when PathCount
    // allows it.
    SetPathCount(1);
}

TStreamPolicy::~TStreamPolicy() = default;

void TStreamPolicy::SetPathCount(size_t count) {
    // Shrinking drops paths from the back and growing appends them with their position as index,
    // so the indexes stay 0 and 1, matching the merge's per-path counters.
    while (paths_.size() > count) {
        paths_.pop_back();
    }
    while (paths_.size() < count) {
        TStreamPath::Stream& stream = *this;
        auto path =
            std::make_unique<TStreamPath>(paths_.size(), loop_, clock_, settings_, run_, stream,
                                          TStreamPath::Hooks{log_, setSystemTime_}, awaitNetwork_);
        // A path added while the client runs starts its retry series at once; one added while
        // stopped stays in Stop until Start.
        if (run_.state != csStop) {
            path->Start();
        }
        paths_.push_back(std::move(path));
    }
    // Prefixes are set again on every call, so path 1 loses its "Path 1: " prefix when the count
    // falls back to one.
    for (const auto& path : paths_) {
        path->SetLogPrefix(count > 1 ? "Path " + std::to_string(path->Index() + 1) + ": " : "");
    }
}

void TStreamPolicy::TakeEngineState() {
    // Only a state that differs from the last composed one is handed on; without this check each
    // cycle would overwrite every path's own state (Login, Offline) with the composed best one.
    if (run_.state == composed_) {
        return;
    }
    for (const auto& path : paths_) {
        path->Follow(run_.state);
    }
    composed_ = run_.state;
}

void TStreamPolicy::Compose() {
    TClientState best = csStop;
    for (const auto& path : paths_) {
        // max relies on the order of the TClientState values: with one path Online and the other
        // Offline, the engine sees Online.
        best = std::max(best, path->State());
    }
    run_.state = composed_ = best;
}

void TStreamPolicy::Tick() {
    // The engine's change reaches the paths before they tick, and Compose afterwards lets the
    // engine see the outcome of the cycle.
    TakeEngineState();
    for (const auto& path : paths_) {
        path->Tick();
    }
    Compose();
}

void TStreamPolicy::Start() {
    for (const auto& path : paths_) {
        path->Start();
    }
    Compose();
}

void TStreamPolicy::RestartRetry(int64_t now) {
    for (const auto& path : paths_) {
        path->RestartRetry(now);
    }
}

void TStreamPolicy::CheckManualStop() {
    TakeEngineState();
    for (const auto& path : paths_) {
        path->CheckManualStop();
    }
    // This is checked before Compose, so it sees the Stop the engine set, or the state composed
    // last time.
    if (run_.state == csStop) {
        external_.Stop();
    }
    Compose();
}

void TStreamPolicy::PlayerFinish() {
    // The player closes and the merge restarts before the connections close, so the next login
    // finds no resume point (NextSeq -1) and starts afresh.
    playback_.ClosePlayer();
    RestartStream();
    TakeEngineState();
    for (const auto& path : paths_) {
        path->CloseConnection();
    }
    Compose();
}

// A server keeps one connection for each client address (a listener that
// logs in again takes over its own slot), so two paths to the same server
// from the same local address would keep closing each other.
size_t TStreamPolicy::PathCount() const {
    if (settings_.Paths < 2) {
        return 1;
    }
    std::vector<std::string> rejected;
    const TServerList first = TServerList::ForPath(settings_, 0, 2, rejected);
    const TServerList second = TServerList::ForPath(settings_, 1, 2, rejected);
    // For example, both server lists beginning with the same host and port while BindAddress1
    // equals BindAddress2 leaves one path.
    if (first.Current().host == second.Current().host &&
        first.Current().port == second.Current().port &&
        settings_.BindAddress1 == settings_.BindAddress2) {
        log_("Path 2 is left out: it would reach " + first.Current().Text() +
             " from the same local address as path 1, and a server keeps one connection for "
             "each address; set BindAddress1 and BindAddress2, or Backup1");
        return 1;
    }
    return 2;
}

void TStreamPolicy::FollowServer() {
    TakeEngineState();
    // The count is settled first, so a path added here takes its servers in the same call.
    const size_t count = PathCount();
    SetPathCount(count);
    for (const auto& path : paths_) {
        path->FollowServers(settings_, count);
    }
    Compose();
}

void TStreamPolicy::DecoderStarted() {
    if (playback_.PlaysElsewhere()) {
        PlayerFinish();
    }
}

// While a login opens the decoder, a failed candidate may report an error
// while another one opens; whether a decoder was found decides the login,
// not the report.
void TStreamPolicy::DecoderError(const std::string& text) {
    log_("Error decoder: " + text);
    // opening_ is set only around StartStream in OpenStream: an error reported while a login opens
    // the decoder is logged and nothing more.
    if (opening_) {
        return;
    }
    // Otherwise every path drops its connection and waits kDelayDecoderError steps before its next
    // attempt.
    for (const auto& path : paths_) {
        path->CloseConnection();
        path->Set_Delayer(kDelayDecoderError);
    }
    Compose();
}

bool TStreamPolicy::Resuming() const {
    // All three must hold: the merge has a next block, audio reached the decoder since the last
    // restart, and the player still buffers audio.
    return merge_.Next() != -1 && audioTaken_ && playback_.Buffered() > 0;
}

void TStreamPolicy::RestartStream() {
    merge_.Restart();
    audioTaken_ = false;
}

bool TStreamPolicy::OtherOnline(const TStreamPath& path) const {
    return std::any_of(paths_.begin(), paths_.end(), [&](const auto& other) {
        return other.get() != &path && other->State() == csOnline;
    });
}

void TStreamPolicy::AttemptStarts(const TStreamPath& path) {
    if (OtherOnline(path)) {
        return;
    }
    levelsCleared_();
    if (playback_.Buffered() <= 0) {
        showSetting_();
    }
}

// The first path to log in opens the decoder; a path that joins a playing
// stream must bring the same stream, which the decoder already plays.
std::optional<TPlaybackPath::Opened> TStreamPolicy::OpenStream(
    const TStreamPath& path, const protocol::TStreamParams& params, std::string& refusal) {
    if (OtherOnline(path)) {
        // A joining path must announce parameters equal to those the decoder was opened for; it
        // then gets the settled codec and bitrate texts without opening anything.
        if (!(params == params_)) {
            refusal = "The server sends " + params.formatName + ", the other path " +
                      params_.formatName + ": both paths must carry the same stream";
            return std::nullopt;
        }
        return TPlaybackPath::Opened{true, codecText_, bitrateText_};
    }
    // opening_ brackets StartStream so that DecoderError, called meanwhile, does not close the
    // paths.
    opening_ = true;
    const auto opened = playback_.StartStream(params, Resuming(), BufferTenths(settings_.Buffer));
    opening_ = false;
    // Resuming is asked again after the decoder opened; when it no longer holds, the merge starts
    // over, so the next routed block counts as fresh.
    if (!Resuming()) {
        RestartStream();  // nothing of the stream is held: it starts afresh, padded
    }
    params_ = params;
    return opened;
}

void TStreamPolicy::LoginSettled(const TPlaybackPath::Opened& opened) {
    codecText_ = opened.codec;
    bitrateText_ = opened.bitrate;
}

// A path streams: the player opens (a fresh stream padded to its target),
// external data flows, and unless another path already plays, the stream is
// online from now on.
void TStreamPolicy::StreamStarts(const TStreamPath& path) {
    // alone is fixed before the player opens, so the padding, the break time and the break watch
    // all follow the same answer.
    const bool alone = !OtherOnline(path);
    playback_.OpenPlayer();
    if (alone && merge_.Next() == -1) {
        playback_.PadToTarget();
    }
    external_.Start();
    if (alone) {
        run_.stateSince = run_.now;
    }
    ++connects_;
    merge_.PathStarts(path.Index());
    path.Log("Connected to " + path.Server().Text() + ": " + codecText_ + ", " + bitrateText_);
    if (alone) {
        breaks_.StreamOnline();  // armed anew at every login; the break state stays
    }
}

bool TStreamPolicy::OtherCarries(const TStreamPath& path) const {
    return std::any_of(paths_.begin(), paths_.end(), [&](const auto& other) {
        return other.get() != &path && other->State() == csOnline && !merge_.Apart(other->Index());
    });
}

bool TStreamPolicy::Route(const TStreamPath& path, const protocol::TBlockHeader& header,
                          const protocol::Bytes& payload, bool resumeMissed) {
    // fresh is true only while the merged stream has no next block; std::exchange passes true to
    // the first block taken in this Offer and false to any later one.
    bool fresh = merge_.Next() == -1;
    const bool wasApart = merge_.Apart(path.Index());
    try {
        // The offer tells the merge whether no other path carries its numbering, and whether this
        // path's first block missed its resume point.
        merge_.Offer({path.Index(), !OtherCarries(path), resumeMissed}, header, payload,
                     [&](const protocol::TBlockHeader& taken, const protocol::Bytes& data,
                         TBlockMerge::Turn turn) {
                         SayTurn(path, taken.seq, turn);
                         TakeMerged(taken, data, std::exchange(fresh, false), turn);
                     });
    } catch (const std::exception& error) {
        path.Log(error.what());
        return false;
    }
    // The log line is written only when the path becomes Apart, not for every block while it
    // stands by.
    if (!wasApart && merge_.Apart(path.Index())) {
        path.Log(
            "The server numbers its blocks apart from the stream played: this path "
            "stands by while another one delivers");
    }
    return true;
}

void TStreamPolicy::SayTurn(const TStreamPath& path, uint16_t seq, TBlockMerge::Turn turn) const {
    switch (turn) {
        case TBlockMerge::Turn::Renumbered:
            path.Log("The server numbers its stream anew: it plays on from block " +
                     std::to_string(seq));
            break;
        case TBlockMerge::Turn::Switched:
            path.Log("The stream goes on from this path's server, in its numbering, from block " +
                     std::to_string(seq));
            break;
        case TBlockMerge::Turn::Continues:
        case TBlockMerge::Turn::ResumedElsewhere:
            break;
    }
}

void TStreamPolicy::TakeMerged(const protocol::TBlockHeader& header, const protocol::Bytes& payload,
                               bool fresh, TBlockMerge::Turn turn) {
    // A block in a new numbering comes from another server's clock, so the playback is told the
    // server changed.
    if (turn == TBlockMerge::Turn::Renumbered || turn == TBlockMerge::Turn::Switched) {
        playback_.ServerChanged();
    }
    if (header.type == protocol::btMusic) {
        audioTaken_ = true;
        playback_.Take(header, payload, fresh);
    } else {
        // The player's buffered time in whole milliseconds, truncated: 1.2349 s gives 1234.
        const auto heardInMs = static_cast<int64_t>(std::trunc(playback_.Buffered() * 1000.0));
        external_.Take(header, payload, heardInMs);
    }
}

void TStreamPolicy::StreamLost(const TStreamPath& path) {
    // A break is counted from now only when no other path is online to carry the stream.
    if (!OtherOnline(path)) {
        run_.stateSince = run_.now;
    }
}

void TStreamPolicy::Published() {
    // The run state is composed before the hook runs, so whatever the hook triggers sees the state
    // after the blocks taken.
    Compose();
    published_();
}

void TStreamPolicy::Describe(TClientStatus& status) const {
    // The single-value fields come from the first path; every path also gets its own row below.
    const TStreamPath& first = *paths_.front();
    status.server = first.Server().Text();
    status.nextSeq = merge_.Next();
    status.connects = connects_;
    status.blocksLost = merge_.Lost();
    status.retryAt = first.Retry().At();
    status.retrySteps = first.Retry().Steps();
    status.codec = codecText_;
    status.bitrate = bitrateText_;
    status.paths.resize(paths_.size());
    for (size_t i = 0; i < paths_.size(); ++i) {
        const TStreamPath& path = *paths_[i];
        const TBlockMerge::PathCounters& counters = merge_.Counters(i);
        // Connects minus one counts the reconnections after the first connect: 3 connects show 2,
        // and none shows 0.
        status.paths[i] = {path.Server().Text(),
                           path.State(),
                           counters.first,
                           counters.copies,
                           path.Connects() > 0 ? path.Connects() - 1 : 0,
                           counters.standby};
    }
}

}  // namespace brivanta::client
