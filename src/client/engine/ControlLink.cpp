/*
 * Bridges the client's local link socket and the engine. Open builds a TWinMSG whose callbacks
 * route commands to Receive, status requests to StatusJson of the published state, and restore
 * requests to RequestShowWindow, then registers it with the links. SetInteractive refreshes the
 * description given to control programs. Close unregisters the link before destroying it.
 */
#include "client/engine/ControlLink.h"

#include <unistd.h>

#include "common/ProfileSettings.h"

namespace brivanta::client {

TControlLink::TControlLink(common::TEventLoop& loop, TClientLinks& links, IClientControl& engine,
                           std::function<void(const std::string&)> log)
    : links_(links), engine_(engine), log_(std::move(log)), owner_(loop) {}

TControlLink::~TControlLink() {
    Close();
}

link::TProgramDescription TControlLink::Description() const {
    // The description joins the interactive flag, the probe number, this process's id and the
    // settings file's absolute path.
    return {link::TProgramKind::Client, interactive_, pid_, static_cast<uint32_t>(getpid()),
            common::AbsoluteSettingsPath(settingsPath_)};
}

void TControlLink::Open(const std::string& folder, const std::string& settingsPath) {
    if (folder.empty()) {
        return;
    }
    // Kept so that later SetInteractive calls can rebuild the same description.
    settingsPath_ = settingsPath;
    link::TWinMSGOptions options;
    options.Folder = folder;
    options.ProgramName = "BrivantaClient";
    options.Description = Description();
    options.OnCommand = [this](const link::TLinkMessage& message) { return Receive(message); };
    options.AnswerBehindPostedWork = true;
    options.OnStatus = [this] { return StatusJson(*engine_.State()); };
    options.Log = log_;
    options.OnRestore = [this] {
        log_("Asked to show the window");
        engine_.RequestShowWindow();
    };
    winMsg_ = std::make_unique<link::TWinMSG>(owner_, std::move(options));
    // The links now send through this link, so the engine's broadcasts reach its control programs.
    links_.SetOwn(winMsg_.get());
}

void TControlLink::SetInteractive(bool interactive, int32_t pid) {
    interactive_ = interactive;
    pid_ = pid;
    if (winMsg_) {
        winMsg_->SetDescription(Description());
    }
}

int32_t TControlLink::Receive(const link::TLinkMessage& message) {
    if (!winMsg_) {
        return 0;
    }
    int32_t code = 0;
    int32_t value = 0;
    // Joins and leaves in every mode, so that a control program may watch a
    // client it does not drive; the probe's answer, the number sign-extended,
    // only in interactive mode.
    if (winMsg_->HandleCommand(message, code, value)) {
        // Example: a probe to an interactive client whose pid_ is 1234 is answered 1234. Any other
        // handled command, or a probe to a non-interactive client, is answered 0.
        return interactive_ && code == link::LINK_CONTROL && value == link::LINK_PROBE ? pid_ : 0;
    }
    if (!interactive_) {
        return 0;
    }
    switch (code) {
        // Code 0 starts play, fading when value is 2. Code 1 stops play, fading when value is 3.
        // Code 2 fades in and 3 fades out. Code 16 passes value as the volume. Every other code is
        // ignored and answered 0.
        case 0:
            engine_.RequestRunPlay(value == 2);
            break;
        case 1:
            engine_.RequestStopPlay(value == 3);
            break;
        case 2:
        case 3:
            engine_.RequestFade(code == 2);
            break;
        case 16:
            engine_.RequestVolume(value);
            break;
        default:
            break;
    }
    return 0;
}

void TControlLink::Close() {
    // The links drop the pointer before the link is destroyed, so nothing broadcasts through a
    // freed link.
    links_.SetOwn(nullptr);
    winMsg_.reset();
}

}  // namespace brivanta::client
