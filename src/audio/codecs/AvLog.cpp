/*
 * Sets one process-wide libav log callback that formats each error-level message, prefixes the
 * name of the libav component, and hands it under a global lock to the newest live TAvLogRoute.
 * That route's TAvLogThinning decides whether, and in what words, the line reaches its log
 * function. Routes register in their constructor and unregister in their destructor under the same
 * lock, so the callback never reaches a destroyed route.
 */
#include "audio/codecs/AvLog.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace brivanta::audio::codecs {

namespace {

// Every route made and not yet destroyed, newest last, and the lock that
// guards them and their thinning.
std::mutex& RoutesLock() {
    // Function-local statics are built thread-safely on first use, so they exist whenever the
    // callback first runs.
    static std::mutex lock;
    return lock;
}
std::vector<TAvLogRoute*>& Routes() {
    static std::vector<TAvLogRoute*> routes;
    return routes;
}

// A steady clock, so the minute window does not jump when the wall clock is changed.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "libav: mp3float: Header missing": the text with the name of the part of
// libav that said it, without the object's address, so that the same
// complaint of another decoder instance reads the same.
std::string MessageText(void* object, const char* format, va_list args) {
    char body[512];
    // vsnprintf returns the untruncated length: a 600-character message reports 600 while only 511
    // fit, hence the min below.
    const int length = std::vsnprintf(body, sizeof body, format, args);
    if (length <= 0) {
        return {};
    }
    std::string text(body, std::min(static_cast<size_t>(length), sizeof body - 1));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (text.empty()) {
        return {};
    }
    // libav objects that log start with a pointer to their AVClass, whose item_name gives the
    // component name.
    const AVClass* objectClass = object != nullptr ? *static_cast<AVClass**>(object) : nullptr;
    const char* name = objectClass != nullptr && objectClass->item_name != nullptr
                           ? objectClass->item_name(object)
                           : nullptr;
    return std::string("libav: ") + (name != nullptr ? std::string(name) + ": " : "") + text;
}

void RouteMessage(void* object, int level, const char* format, va_list args) {
    // Higher levels are less severe, so warnings and chatter are dropped before the lock is taken.
    if (level > AV_LOG_ERROR) {
        return;
    }
    const std::lock_guard<std::mutex> hold(RoutesLock());
    if (Routes().empty()) {
        return;
    }
    va_list copy;
    // Formatting uses up a va_list, so a copy is formatted and args stays untouched.
    va_copy(copy, args);
    const std::string text = MessageText(object, format, copy);
    va_end(copy);
    if (!text.empty()) {
        Routes().back()->Take(text, SteadyMs());
    }
}

}  // namespace

std::optional<std::string> TAvLogThinning::Filter(const std::string& text, int64_t nowMs) {
    // Fixed windows: the first message 60000 ms or more after a window began starts the next one.
    if (nowMs - minuteStartMs_ >= kMinuteMs) {
        minuteStartMs_ = nowMs;
        linesThisMinute_ = 0;
    }
    // After kMaxTexts first showings the repeat memory is emptied, so an old text may show again
    // as new.
    if (texts_ >= kMaxTexts) {
        repeats_.Reset();
        texts_ = 0;
    }
    std::optional<std::string> line = repeats_.Filter(text, nowMs);
    // A line equal to the text counts as a first showing; reminder lines differ and are not
    // counted.
    if (line && *line == text) {
        ++texts_;
    }
    if (!line) {
        return std::nullopt;
    }
    if (linesThisMinute_ >= kMaxLinesPerMinute) {
        ++heldBack_;
        return std::nullopt;
    }
    ++linesThisMinute_;
    // E.g. after 10 lines in a minute, 3 more are held back; the next line let through ends with
    // "(3 more libav messages not shown)".
    if (heldBack_ > 0) {
        *line += " (" + std::to_string(heldBack_) + " more libav messages not shown)";
        heldBack_ = 0;
    }
    return line;
}

TAvLogRoute::TAvLogRoute(std::function<void(const std::string&)> log) : log_(std::move(log)) {
    InstallAvLogCallback();
    const std::lock_guard<std::mutex> hold(RoutesLock());
    Routes().push_back(this);
}

TAvLogRoute::~TAvLogRoute() {
    const std::lock_guard<std::mutex> hold(RoutesLock());
    // Once this route is gone, the route made before it, if any, takes the messages again.
    std::erase(Routes(), this);
}

void TAvLogRoute::Take(const std::string& text, int64_t nowMs) {
    if (std::optional<std::string> line = thinning_.Filter(text, nowMs)) {
        log_(*line);
    }
}

void InstallAvLogCallback() {
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(&RouteMessage); });
}

}  // namespace brivanta::audio::codecs
