/*
 * Runs the program side of the local link on top of TLinkListener. The constructor prepares the
 * link folder, starts the listener with the process id as its own identity, and installs a
 * repeating peer check on the owner's timer. Frames that arrive on the link thread are posted to
 * the owner, passed to the configured handlers, and a frame that waits gets the handler's result
 * back through Reply. A join only records a pending peer; CheckPeers later admits it if a matching
 * connection is open. Posted tasks and the timer hold a weak pointer to alive_, so none of them
 * runs the object's code once the destructor has reset it.
 */
#include "link/WinMSG.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <span>
#include <stdexcept>

#include "link/LinkFolder.h"

namespace brivanta::link {

namespace {

// Throws before any frame is encoded, so MakeParam only ever sees a Code in 0..kMaxCode and a
// Value in 0..kMaxValue, and a rejected send queues nothing.
void CheckRange(int32_t code, int32_t value) {
    if (code < 0 || code > kMaxCode) {
        throw std::out_of_range("link Code " + std::to_string(code) + " outside 0.." +
                                std::to_string(kMaxCode));
    }
    if (value < 0 || value > kMaxValue) {
        throw std::out_of_range("link Value " + std::to_string(value) + " outside 0.." +
                                std::to_string(kMaxValue));
    }
}

// Comparator for lower_bound over peers_, which is kept sorted by Window read as a signed 32-bit
// number, the same order OpenPeers uses; for example 0x80000000 sorts before 1.
bool ByWindow(const TWinMSGPeer& a, uint32_t window) {
    return static_cast<int32_t>(a.Window) < static_cast<int32_t>(window);
}

}  // namespace

TWinMSG::TWinMSG(ILinkOwner& owner, TWinMSGOptions options)
    : owner_(owner),
      options_(std::move(options)),
      listener_(TLinkListener::Events{[this](TFrame frame) { Deliver(std::move(frame)); },
                                      options_.Log}) {
    // Written as the Sender of every frame this side encodes.
    ownWindow_ = static_cast<uint32_t>(getpid());
    const std::string folder = options_.Folder.empty() ? DefaultLinkFolder() : options_.Folder;
    std::string error;
    initStatus_ = PrepareLinkFolder(folder, error);
    // The listener starts only if the folder was prepared. Either failure leaves initStatus_
    // nonzero and is logged, and the timer is still installed.
    if (initStatus_ == 0) {
        socketPath_ = LinkSocketPath(folder, options_.ProgramName, getpid());
        initStatus_ = listener_.Start(socketPath_, ownWindow_, options_.Description, error);
    }
    if (initStatus_ != 0) {
        Log("Local link: " + error);
    }
    timer_ = owner_.AddTimer(kCheckIntervalMs, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) {
            CheckPeers();
        }
    });
}

TWinMSG::~TWinMSG() {
    // The timer goes first so no new check is scheduled, then the listener stops so nothing more
    // is posted, and alive_ is reset last so tasks already queued on the owner return without
    // touching the object.
    owner_.RemoveTimer(timer_);
    listener_.Stop();
    alive_.reset();
}

void TWinMSG::SetDescription(TProgramDescription description) {
    listener_.SetDescription(std::move(description));
}

void TWinMSG::Deliver(TFrame frame) {
    // Link thread: hand over to the owner, whose result is the reply.
    owner_.Post([this, alive = std::weak_ptr<bool>(alive_), frame = std::move(frame)] {
        if (!alive.lock()) {
            return;
        }
        const TFrameHeader& header = frame.Header;
        // A status request skips the handlers and Reply; the answer is a Status frame under the
        // request's serial.
        if (header.Kind == TFrameKind::StatusRequest) {
            SendStatus(header.Sender, header.Serial);
            return;
        }
        // Stays 0 when no handler is set for the kind, for Restore, and when the handler throws,
        // so a waiting peer then receives 0.
        int32_t result = 0;
        try {
            if (header.Kind == TFrameKind::Command && options_.OnCommand) {
                result = options_.OnCommand(TLinkMessage{header.Sender, header.Param});
            } else if (header.Kind == TFrameKind::Data && options_.OnData) {
                result = options_.OnData(
                    TCopyDataStruct{header.Sender, header.Param, std::move(frame.Payload)});
            } else if (header.Kind == TFrameKind::Restore && options_.OnRestore) {
                options_.OnRestore();
            }
        } catch (const std::exception& e) {
            Log(std::string("Local link: handler failed: ") + e.what());
        }
        if (!header.Wait()) {
            return;
        }
        // Posting again puts the reply behind any tasks the handler posted before it returned.
        if (!options_.AnswerBehindPostedWork) {
            listener_.Reply(header.Sender, header.Serial, result);
            return;
        }
        owner_.Post([this, alive, sender = header.Sender, serial = header.Serial, result] {
            if (alive.lock()) {
                listener_.Reply(sender, serial, result);
            }
        });
    });
}

void TWinMSG::SendStatus(uint32_t peer, uint32_t serial) {
    std::string json = "{}";
    try {
        if (options_.OnStatus) {
            json = options_.OnStatus();
        }
    } catch (const std::exception& e) {
        Log(std::string("Local link: the status could not be made: ") + e.what());
    }
    // If OnStatus throws, "{}" is still sent. Queue's result is ignored, so a peer that has gone
    // simply gets nothing.
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size());
    listener_.Queue(peer, std::make_shared<const std::vector<uint8_t>>(
                              EncodeFrame(TFrameKind::Status, 0, serial, ownWindow_, 0, bytes)));
}

bool TWinMSG::HandleCommand(const TLinkMessage& message, int32_t& code, int32_t& value) {
    // Code and Value are filled in even when the message is not LINK_CONTROL and false is
    // returned.
    code = ParamCode(message.LParam);
    value = ParamValue(message.LParam);
    if (code != LINK_CONTROL) {
        return false;
    }
    const uint32_t window = message.WParam;
    // A join for an already admitted window is ignored. A repeated join while the window is still
    // pending adds a second entry, which CheckPeers skips once the first has been inserted.
    if (value == LINK_JOIN) {
        const auto at = std::lower_bound(peers_.begin(), peers_.end(), window, ByWindow);
        if (at == peers_.end() || at->Window != window) {
            pending_.push_back(TWinMSGPeer{DefaultActive, window, {}});
        }
    } else if (value != LINK_PROBE) {
        std::erase_if(peers_, [window](const TWinMSGPeer& peer) { return peer.Window == window; });
    }
    return true;
}

int32_t TWinMSG::SendCommand(uint32_t window, int32_t code, int32_t value, bool wait) {
    CheckRange(code, value);
    const int32_t param = MakeParam(code, value);
    // A nullopt from Request (peer gone, hung or timed out) becomes 0, which cannot be told apart
    // from a handler's result of 0.
    if (wait) {
        return listener_.Request(window, TFrameKind::Command, param, {}, kSendWaitMs).value_or(0);
    }
    const auto frame = std::make_shared<const std::vector<uint8_t>>(
        EncodeFrame(TFrameKind::Command, 0, 0, ownWindow_, param));
    return listener_.Queue(window, frame) ? 0 : 1;
}

void TWinMSG::Broadcast(int32_t code, int32_t value, bool wait) {
    CheckRange(code, value);
    // One frame for all: the peers answer a waiting one, but nobody waits here.
    const auto frame = std::make_shared<const std::vector<uint8_t>>(EncodeFrame(
        TFrameKind::Command, wait ? kFlagWait : 0, 0, ownWindow_, MakeParam(code, value)));
    // Peers are visited in peers_ order, which is identity order, and all of them share one frame
    // buffer. Queue failures are ignored, so a dropped peer stays in peers_ until CheckPeers
    // removes it.
    for (const TWinMSGPeer& peer : peers_) {
        if (peer.Active) {
            listener_.Queue(peer.Window, frame);
        }
    }
}

int32_t TWinMSG::SendData(uint32_t window, int32_t code, int32_t value, const uint8_t* data,
                          size_t size) {
    CheckRange(code, value);
    if (size > kMaxPayload) {
        throw std::out_of_range("link block of " + std::to_string(size) + " bytes");
    }
    return listener_
        .Request(window, TFrameKind::Data, MakeParam(code, value), {data, size}, kSendWaitMs)
        .value_or(0);
}

void TWinMSG::BroadcastData(int32_t code, int32_t value, const uint8_t* data, size_t size) {
    CheckRange(code, value);
    if (size > kMaxPayload) {
        throw std::out_of_range("link block of " + std::to_string(size) + " bytes");
    }
    // Unlike Broadcast, this always sets kFlagWait. The serial is 0 and no waiter is registered.
    const auto frame = std::make_shared<const std::vector<uint8_t>>(EncodeFrame(
        TFrameKind::Data, kFlagWait, 0, ownWindow_, MakeParam(code, value), {data, size}));
    for (const TWinMSGPeer& peer : peers_) {
        if (peer.Active) {
            listener_.Queue(peer.Window, frame);
        }
    }
}

void TWinMSG::DecodeData(const TCopyDataStruct& record, int32_t& code, int32_t& value, size_t& size,
                         const uint8_t*& data) {
    code = ParamCode(record.DwData);
    value = ParamValue(record.DwData);
    size = record.Bytes.size();
    data = record.Bytes.data();
}

void TWinMSG::CheckPeers() {
    // A call made while a check is already running returns at once.
    if (busy_) {
        return;
    }
    busy_ = true;
    // The open connections stand for the desktop's windows.
    const std::vector<TOpenPeer> open = listener_.OpenPeers();
    const auto find = [&open](uint32_t window) {
        const auto at = std::lower_bound(
            open.begin(), open.end(), window, [](const TOpenPeer& note, uint32_t w) {
                return static_cast<int32_t>(note.Identity) < static_cast<int32_t>(w);
            });
        return at != open.end() && at->Identity == window ? &*at : nullptr;
    };
    // Each pending entry is admitted only if its window is open right now; an entry whose window
    // is not open is discarded by the clear below and never retried. Inserting at the lower_bound
    // position keeps peers_ sorted, and the admitted peer takes its class name from the connection
    // and the current DefaultActive.
    for (TWinMSGPeer& request : pending_) {
        const auto at = std::lower_bound(peers_.begin(), peers_.end(), request.Window, ByWindow);
        if (at != peers_.end() && at->Window == request.Window) {
            continue;
        }
        if (const TOpenPeer* note = find(request.Window)) {
            request.ClassName = note->ClassName;
            request.Active = DefaultActive;
            peers_.insert(at, std::move(request));
        }
    }
    pending_.clear();
    // A peer is removed when its connection is closed or when the connection's class name no
    // longer matches the one recorded at admission.
    std::erase_if(peers_, [&find](const TWinMSGPeer& peer) {
        const TOpenPeer* note = find(peer.Window);
        return note == nullptr || note->ClassName != peer.ClassName;
    });
    busy_ = false;
}

void TWinMSG::Log(const std::string& text) const {
    if (options_.Log) {
        options_.Log(text);
    }
}

}  // namespace brivanta::link
