#include "client/ControlLink.h"

#include <unistd.h>

#include "common/ProfileSettings.h"

namespace brivanta::client {

TControlLink::TControlLink(common::EventLoop& loop, TClientLinks& links)
    : links_(links), owner_(loop) {}

TControlLink::~TControlLink() {
    Close();
}

void TControlLink::Open(const std::string& folder, const TSetting& settings,
                        const std::string& settingsPath, Commands commands) {
    if (folder.empty()) {
        return;
    }
    commands_ = std::move(commands);
    link::TWinMSGOptions options;
    options.Folder = folder;
    options.ProgramName = "BrivantaClient";
    options.OnCommand = commands_.receive;
    options.Log = commands_.log;
    options.OnRestore = commands_.restore;
    winMsg_ = std::make_unique<link::TWinMSG>(owner_, std::move(options));
    links_.SetOwn(winMsg_.get());
    Describe(settings, settingsPath);
}

void TControlLink::Describe(const TSetting& settings, const std::string& settingsPath) {
    if (winMsg_) {
        winMsg_->SetDescription({link::ProgramKind::Client, settings.Mode == 2, settings.PID,
                                 static_cast<uint32_t>(getpid()),
                                 common::AbsoluteSettingsPath(settingsPath)});
    }
}

int32_t TControlLink::Receive(const link::TLinkMessage& message, const TSetting& settings) {
    if (!winMsg_ || settings.Mode != 2) {
        return 0;
    }
    int32_t code = 0;
    int32_t value = 0;
    if (winMsg_->HandleCommand(message, code, value)) {
        // The probe's answer: the number, sign-extended.
        return code == link::LINK_CONTROL && value == link::LINK_PROBE ? int32_t{settings.PID} : 0;
    }
    switch (code) {
        case 0:
            commands_.runPlay(value == 2);
            break;
        case 1:
            commands_.stopPlay(value == 3);
            break;
        case 2:
        case 3:
            commands_.fade(code == 2);
            break;
        case 16:
            commands_.volume(value);
            break;
        default:
            break;
    }
    return 0;
}

void TControlLink::Close() {
    links_.SetOwn(nullptr);
    winMsg_.reset();
}

}  // namespace brivanta::client
