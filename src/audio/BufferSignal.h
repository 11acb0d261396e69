#pragma once

#include <semaphore.h>

#include <cstdint>

namespace brivanta::audio {

// A wake-up from a device to the thread that polls it: raised when the
// device has finished a buffer, waited for with a bound. Raise is safe on an
// audio thread: lock-free, no allocation, a system call only while a thread
// waits. Raises that come while nobody waits count as one.
//
// Threads: any thread raises; one thread at a time waits.
class TBufferSignal {
  public:
    TBufferSignal();
    ~TBufferSignal();
    TBufferSignal(const TBufferSignal&) = delete;
    TBufferSignal& operator=(const TBufferSignal&) = delete;

    void Raise() noexcept;
    // Waits until the signal is raised, at most timeoutMs (0: does not wait);
    // true when it was raised since the last wait.
    bool Wait(int64_t timeoutMs);

  private:
    sem_t semaphore_;
};

}  // namespace brivanta::audio
