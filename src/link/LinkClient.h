#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link/LinkFrame.h"

namespace brivanta::link {

// A Command or Data frame that a program sent to this control program.
struct TLinkArrival {
    TFrameKind Kind = TFrameKind::Command;
    uint32_t Sender = 0;
    int32_t Param = 0;  // Code x 65536 + Value
    bool Wait = false;  // the program waits for the answer
    std::vector<uint8_t> Bytes;

    int32_t Code() const { return ParamCode(Param); }
    int32_t Value() const { return ParamValue(Param); }
};

// The control program's side of the link: one connection to one program.
// It reads only while one of its calls runs; every waiting arrival read then
// is answered at once, with the arrival handler's result when one is set
// (the handler then receives the arrivals) or with 0 (the arrival is kept for
// NextArrival).
//
// Threads: one thread uses an object at a time; the handler runs on it.
class TLinkClient {
  public:
    using ArrivalHandler = std::function<int32_t(const TLinkArrival&)>;

    TLinkClient() = default;
    ~TLinkClient() { Close(); }
    TLinkClient(const TLinkClient&) = delete;
    TLinkClient& operator=(const TLinkClient&) = delete;

    // Connects to a program's socket and reads its greeting within timeoutMs.
    // A connect refused while the program's backlog is full (EAGAIN) or while
    // its socket file exists (ECONNREFUSED: it may be starting) is tried again
    // for up to 2 s. 0 or an errno value: ECONNREFUSED when no program listens
    // there, ETIMEDOUT without a greeting, EPROTO for one of another version.
    int Connect(const std::string& path, int timeoutMs = 1000);
    bool IsOpen() const { return fd_ >= 0; }
    void Close();

    // From the greeting.
    const TProgramDescription& Description() const { return description_; }
    uint32_t Identity() const { return identity_; }
    uint32_t ProgramIdentity() const { return programIdentity_; }

    // Announces the class name (at most 252 bytes are kept). 0 or an errno value.
    int Announce(const std::string& className);
    // Asks to become a peer (admitted at the program's next check) or leaves.
    int Join();
    int Leave();
    // Asks the program to show its window. 0 or an errno value.
    int AskToShowWindow();

    // One WM_LINK. With wait: the program's result, or nullopt when it did not
    // answer within timeoutMs or the connection ended. Without: 0 once
    // written, nullopt when it could not be.
    std::optional<int32_t> SendCommand(int32_t code, int32_t value, bool wait,
                                       int timeoutMs = 1000);
    // One copy-data block, waiting for the program's result as above.
    std::optional<int32_t> SendData(int32_t code, int32_t value, std::span<const uint8_t> bytes,
                                    int timeoutMs = 1000);

    // The program's status, one JSON object (answered in any mode); nullopt
    // when it did not come within timeoutMs or the connection ended.
    std::optional<std::string> RequestStatus(int timeoutMs = 1000);

    void SetArrivalHandler(ArrivalHandler handler) { handler_ = std::move(handler); }
    // The next kept arrival, reading for at most timeoutMs; nullopt on
    // time-out or when the connection has ended (then IsOpen is false).
    std::optional<TLinkArrival> NextArrival(int timeoutMs);

  private:
    int Write(const std::vector<uint8_t>& frame);
    // Reads and handles frames until done() holds, the deadline passes or the
    // connection ends; returns done().
    bool ReadUntil(int timeoutMs, const std::function<bool()>& done);
    bool ReadSome(int waitMs);
    bool TakeFrames();
    void Dispatch(TFrame frame);

    int fd_ = -1;
    std::vector<uint8_t> input_;
    bool greeted_ = false;
    bool badGreeting_ = false;
    TProgramDescription description_;
    uint32_t identity_ = 0;
    uint32_t programIdentity_ = 0;
    uint32_t nextSerial_ = 1;
    std::map<uint32_t, int32_t> replies_;       // by serial
    std::map<uint32_t, std::string> statuses_;  // by serial
    std::deque<TLinkArrival> arrivals_;
    ArrivalHandler handler_;
};

}  // namespace brivanta::link
