#include "server/engine/LocalLink.h"

#include <unistd.h>

#include <vector>

#include "common/ProfileSettings.h"
#include "server/engine/StateJson.h"

namespace brivanta::server {

TLocalLink::TLocalLink(common::TEventLoop& loop, IServerControl& engine, TStreamQueue& queue,
                       Options options, LogFn log)
    : engine_(engine),
      queue_(queue),
      options_(std::move(options)),
      log_(std::move(log)),
      owner_(loop) {}

TLocalLink::~TLocalLink() {
    link_.reset();
}

link::TProgramDescription TLocalLink::Description() const {
    return {link::TProgramKind::Server, interactive_, extPid_, static_cast<uint32_t>(getpid()),
            common::AbsoluteSettingsPath(options_.settingsPath)};
}

void TLocalLink::Open() {
    if (options_.folder.empty()) {
        return;
    }
    link::TWinMSGOptions link;
    link.Folder = options_.folder;
    link.ProgramName = "BrivantaServer";
    link.Description = Description();
    link.OnCommand = [this](const link::TLinkMessage& message) { return ReceiveCMD(message); };
    link.OnData = [this](const link::TCopyDataStruct& record) { return ReceiveData(record); };
    link.OnStatus = [this] { return StateJson(*engine_.State()); };
    link.Log = log_;
    link_ = std::make_unique<link::TWinMSG>(owner_, std::move(link));
}

void TLocalLink::SetInteractive(bool interactive, int32_t extPid) {
    interactive_ = interactive;
    extPid_ = extPid;
    if (link_) {
        link_->SetDescription(Description());
    }
}

int32_t TLocalLink::ReceiveCMD(const link::TLinkMessage& message) {
    if (!link_) {
        return 0;
    }
    int32_t code = 0;
    int32_t value = 0;
    // Joins and leaves in every mode, so that a control program may watch a
    // server it does not drive; the probe is answered in interactive mode.
    if (link_->HandleCommand(message, code, value)) {
        return interactive_ && code == link::LINK_CONTROL && value == link::LINK_PROBE
                   ? engine_.State()->settings.ExtPID
                   : 0;
    }
    if (!interactive_) {
        return 0;
    }
    if (code == 0) {
        engine_.RequestRun();
    } else if (code == 1) {
        engine_.RequestStop();
    }
    return 0;
}

int32_t TLocalLink::ReceiveData(const link::TCopyDataStruct& record) {
    if (!link_ || !interactive_) {
        return 0;
    }
    int32_t code = 0;
    int32_t value = 0;
    size_t size = 0;
    const uint8_t* data = nullptr;
    link::TWinMSG::DecodeData(record, code, value, size, data);
    const auto type = static_cast<uint8_t>(code & 0xFF);
    // Queued, such a block would reach the listeners cut or be dropped by the clients.
    if (const std::string problem = link::StreamBlockProblem(type, size); !problem.empty()) {
        log_("Local link: refused a block of type " + std::to_string(type) + " (" +
             std::to_string(size) + " bytes) from peer " + std::to_string(record.Sender) + ": " +
             problem);
        return 0;
    }
    const auto state = engine_.State();
    if (!state->online) {
        return 0;
    }
    if (state->settings.IsRelay()) {
        // A relay's numbers are its origin's: a block of its own would take
        // one of them. Data for a relay's listeners goes to the origin.
        log_("Local link: refused a block of type " + std::to_string(type) +
             ": a relay passes on its origin's stream only; send data blocks to the origin");
        return 0;
    }
    queue_.Append(data, size, type);
    return 1;
}

void TLocalLink::Close() {
    SetInteractive(false, extPid_);
    if (!link_) {
        return;
    }
    for (const link::TWinMSGPeer& peer : std::vector(link_->Peers())) {
        link_->SendCommand(peer.Window, link::LINK_CONTROL, link::kLinkLeaveClosing, true);
    }
    link_.reset();
}

}  // namespace brivanta::server
