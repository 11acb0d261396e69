/*
 * Holds define blocks in a TExternalScheduler until their audio is heard. A 10 ms loop timer asks
 * the scheduler for whatever is due by the engine's current cycle time and passes it to Send. Send
 * routes each block by ExternalMode: mode 1 broadcasts it through the client link, mode 2 queues
 * it on the LAN sender, and any other mode drops it. Start and Stop bracket streaming, and Stop
 * also empties the schedule.
 */
#include "client/external/ExternalForwarder.h"

namespace brivanta::client {

TExternalForwarder::TExternalForwarder(common::TEventLoop& loop, common::IClock& clock,
                                       const TSetting& settings, IClientLink& link,
                                       CycleTime cycleTime, LogFn log)
    : loop_(loop),
      clock_(clock),
      settings_(settings),
      link_(link),
      cycleTime_(std::move(cycleTime)),
      log_(std::move(log)),
      portSender_(log_) {}

TExternalForwarder::~TExternalForwarder() {
    if (timer_ != 0) {
        loop_.RemoveTimer(timer_);
    }
}

void TExternalForwarder::Take(const protocol::TBlockHeader& header, const protocol::Bytes& payload,
                              int64_t heardInMs) {
    // The scheduler is given the arrival time and the delay until hearing. A full queue drops its
    // oldest blocks, which is logged once per Take.
    if (scheduler_.Add(header, payload, clock_.NowMs(), heardInMs) ==
        TExternalScheduler::Queued::DroppedFirst) {
        log_("External data queue full: blocks dropped");
    }
}

// The timer is removed before this object goes (Stop, destructor), so its
// task never outlives it.
void TExternalForwarder::Start() {
    // Checking timer_ keeps a second Start from adding a second timer.
    if (timer_ == 0) {
        timer_ = loop_.AddTimer(10, [this] {
            scheduler_.SendDue(cycleTime_(), [this](const TExternalBlock& block) { Send(block); });
        });
    }
}

void TExternalForwarder::Stop() {
    if (timer_ != 0) {
        loop_.RemoveTimer(timer_);
        timer_ = 0;
    }
    scheduler_.Clear();
    portSender_.Close();
}

void TExternalForwarder::Send(const TExternalBlock& block) {
    if (settings_.ExternalMode == 1) {
        // Text goes whole; the other types carry a code and a value in front.
        if (block.Type == link::kTextBlockType) {
            link_.BroadcastData(block.Type, 0, block.Data.data(), block.Data.size());
        } else if (block.Data.size() >= 4) {
            const protocol::ByteView bytes(block.Data);
            link_.BroadcastData(protocol::GetU16(bytes, 0), protocol::GetU16(bytes, 2),
                                block.Data.data() + 4, block.Data.size() - 4);
        }
    } else if (settings_.ExternalMode == 2) {
        // The settings are read on each send, so a changed ExtIP, ExtPort or password takes effect
        // with the next block, and the sender reconnects.
        portSender_.Send(
            {settings_.ExtIP, static_cast<uint16_t>(settings_.ExtPort), settings_.ExtPassword},
            block.Type, block.Data);
    }
}

}  // namespace brivanta::client
