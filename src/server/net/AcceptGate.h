#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/net/LogFunction.h"
#include "server/net/Reactor.h"

namespace brivanta::server {

// A port's listening socket: opened and watched by the port's reactor, and
// taken from a bounded number of connections per pass so that a flood of
// arrivals cannot starve the connections already there. Arrivals noted in a
// pass are taken at its end, after the events of the connections already
// there, and only while the port has room for them (the others wait in the
// system's queue, which holds thousands). When the process is out of
// descriptors the socket is left unwatched for a moment instead of being
// spun on, and the failure is logged at most every 10 s.
//
// Threads: Open and Close belong to the owner's thread while the reactor is
// stopped; the rest to the reactor's thread. Owned by its port.
class TAcceptGate {
  public:
    // name: how the log calls the socket ("Stream listener").
    explicit TAcceptGate(std::string name) : name_(std::move(name)) {}
    ~TAcceptGate() { Close(); }
    TAcceptGate(const TAcceptGate&) = delete;
    TAcceptGate& operator=(const TAcceptGate&) = delete;

    // Listens on bindAddress:port (0: a free port) and watches the socket
    // under the port's tag and key; 0 or an errno value.
    int Open(TReactor& reactor, uint8_t tag, uint64_t key, const std::string& bindAddress,
             uint16_t port);
    void Close();
    bool IsOpen() const { return listenFd_ >= 0; }
    uint16_t LocalPort() const { return localPort_; }
    const std::string& Name() const { return name_; }

    // The socket had news in this pass.
    void NoteArrivals() { arrivals_ = true; }
    // At the end of a pass with news: hands each accepted descriptor to
    // admit while mayTake says there is room; without room, the rest wait
    // in the system's queue and the socket is held until Release.
    void AdmitArrivals(int64_t now, const std::function<bool()>& mayTake,
                       const std::function<void(int fd)>& admit, const LogFn& log);
    // The same with room for every arrival.
    void AdmitArrivals(int64_t now, const std::function<void(int fd)>& admit, const LogFn& log) {
        AdmitArrivals(
            now, [] { return true; }, admit, log);
    }
    // Watches the socket again once the pause is over.
    void ResumeWhenDue(int64_t now);
    bool Paused() const { return paused_; }
    // Held for want of room; Release watches the socket again.
    bool Held() const { return held_; }
    void Release();
    // The reactor stopped: news of its last pass is forgotten.
    void ForgetArrivals() { arrivals_ = false; }

  private:
    void Watch(uint32_t events);

    const std::string name_;
    TReactor* reactor_ = nullptr;
    uint8_t tag_ = 0;
    int listenFd_ = -1;
    uint16_t localPort_ = 0;
    uint64_t listenKey_ = 0;
    bool arrivals_ = false;
    bool paused_ = false;
    bool held_ = false;
    int64_t resumeAt_ = 0;
    int64_t lastLog_ = 0;
};

}  // namespace brivanta::server
