#pragma once

#include <mutex>
#include <string>

namespace brivanta::server {

// The Icecast output as the status reports show it.
struct TIcecastStatus {
    enum class Phase {
        kOff,         // no Icecast output: the section names no host, or the stream is stopped
        kConnecting,  // the first attempt of a run is under way
        kConnected,   // the server took the source; the stream goes to it
        kFailed,      // the last attempt failed or the connection was lost; retried
    };
    Phase phase = Phase::kOff;
    std::string target;     // "host:port/mount"; empty while off
    std::string lastError;  // the log line's failure text of the last failure; empty: none yet
};

// "off", "connecting", "connected", "failed".
const char* IcecastPhaseName(TIcecastStatus::Phase phase);

// The Icecast output's status, written by its source thread and read by the
// status reports on the reactor's thread: a copy under a lock.
class TIcecastState {
  public:
    void Set(TIcecastStatus status);
    TIcecastStatus Get() const;

  private:
    mutable std::mutex mutex_;
    TIcecastStatus status_;  // guarded by mutex_
};

}  // namespace brivanta::server
