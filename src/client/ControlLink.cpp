/*
 * Opens the client's local control link, tells control programs what this client is, and maps
 * their commands onto the Commands callbacks. Open stores the callbacks, creates the TWinMSG on
 * the loop, registers it with the client's links and sends the description. Close unregisters the
 * link before destroying it, and the destructor calls Close.
 */
#include "client/ControlLink.h"

#include <unistd.h>

#include "common/ProfileSettings.h"

namespace brivanta::client {

TControlLink::TControlLink(common::EventLoop& loop, TClientLinks& links, const TSetting& settings)
    : links_(links), settings_(settings), owner_(loop) {}

TControlLink::~TControlLink() {
    Close();
}

void TControlLink::Open(const std::string& folder, const std::string& settingsPath,
                        Commands commands) {
    // With an empty folder winMsg_ stays null, so Describe and Receive do nothing.
    if (folder.empty()) {
        return;
    }
    commands_ = std::move(commands);
    link::TWinMSGOptions options;
    options.Folder = folder;
    options.ProgramName = "BrivantaClient";
    options.OnCommand = [this](const link::TLinkMessage& message) { return Receive(message); };
    options.Log = commands_.log;
    options.OnRestore = [this] {
        commands_.log("Asked to show the window");
        commands_.restore();
    };
    winMsg_ = std::make_unique<link::TWinMSG>(owner_, std::move(options));
    // links_ keeps only the raw pointer, which is why Close clears it before winMsg_ is reset.
    links_.SetOwn(winMsg_.get());
    Describe(settingsPath);
}

void TControlLink::Describe(const std::string& settingsPath) {
    if (winMsg_) {
        // The second field is true only for Mode 2.
        winMsg_->SetDescription({link::ProgramKind::Client, settings_.Mode == 2, settings_.PID,
                                 static_cast<uint32_t>(getpid()),
                                 common::AbsoluteSettingsPath(settingsPath)});
    }
}

int32_t TControlLink::Receive(const link::TLinkMessage& message) {
    if (!winMsg_ || settings_.Mode != 2) {
        return 0;
    }
    int32_t code = 0;
    int32_t value = 0;
    // A true result means the link itself handled the message. Only a probe gets a non-zero
    // answer, and that answer is the client's PID.
    if (winMsg_->HandleCommand(message, code, value)) {
        // The probe's answer: the number, sign-extended.
        return code == link::LINK_CONTROL && value == link::LINK_PROBE ? int32_t{settings_.PID} : 0;
    }
    // Code 0 starts play (fading when value is 2), and code 1 stops it (fading when value is 3).
    // Code 2 fades in, code 3 fades out, and code 16 sets the volume to value.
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
    commands_.obeyed();
    return 0;
}

void TControlLink::Close() {
    links_.SetOwn(nullptr);
    winMsg_.reset();
}

}  // namespace brivanta::client
