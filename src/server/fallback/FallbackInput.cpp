/*
 * Keeps the pipeline's fallback matched to the settings on each tick. Prepare compares the wanted
 * rule, format and watch flag with what was applied. Apply sets the switch, and when the file,
 * source or format changed it clears the old fallback and starts a file load or a source
 * connection. Later ticks take a finished load, follow the source's delivery, or reload a file the
 * pipeline dropped, no more often than kRetryMs. Close undoes all of this, so the next Prepare
 * applies the settings afresh.
 */
#include "server/fallback/FallbackInput.h"

namespace brivanta::server {

TFallbackInput::TFallbackInput(IFallbackSlot& pipeline, common::IClock& clock, LogFn log)
    : pipeline_(pipeline), clock_(clock), log_(std::move(log)) {}

bool TFallbackInput::Prepare(const TSetting& settings) {
    // 16-bit PCM at the settings' rate and channels; the watch is on with a fallback or with an
    // alarm command.
    const Applied wanted{settings.Fallback,
                         common::MakePcmFormat(static_cast<uint32_t>(settings.SampleRate),
                                               static_cast<uint16_t>(settings.Channels), 16),
                         settings.Fallback.Enabled() || !settings.AlarmCommand.empty()};
    if (!active_ || !(wanted == applied_)) {
        Apply(wanted);
    }
    if (loader_.Loading()) {
        TakeLoad();
        // A first load still running after kFirstLoadWaitMs is settled anyway, so the stream
        // starts without it; this is logged once.
        if (!settled_ && clock_.NowMs() >= settleByMs_) {
            settled_ = true;
            log_("Fallback: " + applied_.rule.File +
                 " is still opening; the stream starts without it");
        }
    } else if (stream_) {
        FollowSource();
    } else if (!applied_.rule.File.empty()) {
        // Ready at the last tick but not now means the installed file source failed while playing.
        if (wasReady_ && !pipeline_.FallbackReady()) {
            log_("Fallback: " + applied_.rule.File + " stopped playing; loaded again in " +
                 std::to_string(kRetryMs / 1000) + " s");
        }
        // nextLoadMs_ was set when the last load started, so loads come no faster than kRetryMs
        // apart.
        if (!pipeline_.FallbackReady() && clock_.NowMs() >= nextLoadMs_) {
            Load();
        }
    }
    wasReady_ = pipeline_.FallbackReady();
    return settled_;
}

void TFallbackInput::Apply(const Applied& wanted) {
    // Only what concerns the opened source decides a reload. A change in the silence rule alone
    // just sets the switch again.
    const bool sameFile = active_ && wanted.rule.File == applied_.rule.File &&
                          wanted.rule.Source == applied_.rule.Source &&
                          wanted.rule.SourcePassword == applied_.rule.SourcePassword &&
                          wanted.format == applied_.format;
    applied_ = wanted;
    active_ = true;
    const TFallbackSetting& rule = applied_.rule;
    pipeline_.SetupSwitch(applied_.watch, rule.SilenceSeconds, rule.SilenceLevel,
                          kFallbackReturnSeconds);
    if (sameFile) {
        return;
    }
    loader_ = {};  // a load under way for the old file finishes unseen
    stream_.reset();
    lastError_.clear();
    pipeline_.InstallFallback(nullptr);
    settled_ = rule.File.empty();  // a source is not waited for: it may be down for long
    if (!rule.File.empty()) {
        // A load started at 10000 ms makes the stream wait until 12000 ms at most.
        settleByMs_ = clock_.NowMs() + kFirstLoadWaitMs;
        Load();
    } else if (rule.UsesSource()) {
        ConnectSource();
    }
}

void TFallbackInput::ConnectSource() {
    std::string error;
    const std::optional<common::THostPort> source =
        common::ParseHostPort(applied_.rule.Source, error);
    // An unparsable Source leaves stream_ null, so nothing is followed until the settings change.
    if (!source) {
        log_("Fallback: Source " + applied_.rule.Source + " is not host:port: " + error);
        return;
    }
    stream_ = std::make_unique<TFallbackStream>(clock_, *source, applied_.rule.SourcePassword,
                                                applied_.format, log_);
}

void TFallbackInput::FollowSource() {
    const bool delivering = stream_->Delivering();
    // Ready false while the source delivers means no reader is held (for example, the last one
    // failed), so a fresh reader goes in.
    if (delivering && !pipeline_.FallbackReady()) {
        pipeline_.InstallFallback(stream_->Reader());
    } else if (!delivering && pipeline_.FallbackReady()) {
        pipeline_.InstallFallback(nullptr);
    }
}

void TFallbackInput::Load() {
    // The retry time counts from the start of the load, not from its end.
    nextLoadMs_ = clock_.NowMs() + kRetryMs;
    loader_.Start(applied_.rule.File, applied_.format);
}

void TFallbackInput::TakeLoad() {
    std::optional<audio::TFallbackLoader::Outcome> outcome = loader_.Take();
    if (!outcome) {
        return;
    }
    // A finished load settles even when it failed, so a missing file does not hold the stream
    // back.
    settled_ = true;
    if (!outcome->source) {
        // An error repeated at each retry is logged once; a different one is logged again.
        if (outcome->error != lastError_) {
            log_("Warning: Fallback: " + outcome->error + "; tried again every " +
                 std::to_string(kRetryMs / 1000) + " s");
            lastError_ = outcome->error;
        }
        return;
    }
    lastError_.clear();
    log_("Fallback ready: " + applied_.rule.File);
    pipeline_.InstallFallback(std::move(outcome->source));
}

void TFallbackInput::Close() {
    loader_ = {};
    stream_.reset();
    pipeline_.InstallFallback(nullptr);
    // watch false turns the silence watch off and sends the switch back to the capture.
    pipeline_.SetupSwitch(false, 0, 0, 0);
    active_ = false;
    settled_ = false;
    wasReady_ = false;
    lastError_.clear();
}

}  // namespace brivanta::server
