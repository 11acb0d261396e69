#pragma once

namespace brivanta::common {

// A flag that wakes blocking socket waits: once raised, every wait of a
// TcpSocket bound to it returns ECANCELED at once, whichever thread raised it.
// Lowering it lets new waits block again.
//
// Threads: Raise may be called from any thread (a signal thread, a window);
// Lower and Fd are for the thread that owns the sockets.
class CancelSignal {
  public:
    CancelSignal();
    ~CancelSignal();
    CancelSignal(const CancelSignal&) = delete;
    CancelSignal& operator=(const CancelSignal&) = delete;

    void Raise();
    void Lower();
    bool Raised() const;
    // Readable while raised; for poll.
    int Fd() const { return fd_; }

  private:
    int fd_ = -1;
};

}  // namespace brivanta::common
