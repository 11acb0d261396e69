// brivanta-ctl: the command-line control program of the local link, and the
// maker of the server's TLS certificate.

#include <signal.h>

#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "CtlActions.h"
#include "CtlArguments.h"
#include "CtlCertificate.h"
#include "CtlStatus.h"
#include "Version.h"

namespace {

// Set by OnSignal and polled by RunWatch's loop; it is atomic so the store made inside the signal
// handler is seen by the loop.
std::atomic<bool> interrupted{false};

void OnSignal(int) {
    interrupted = true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace brivanta::ctl;
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    // When parsing fails, the result is empty and `error` holds the reason. Nothing else runs
    // then, so bad arguments always end with kExitUsage.
    const auto request = ParseCtlArguments(args, error);
    if (!request) {
        std::cerr << "brivanta-ctl: " << error << " (try --help)\n";
        return kExitUsage;
    }
    try {
        switch (request->action) {
            case CtlRequest::Action::Help:
                std::cout << CtlUsage(request->level);
                return kExitDone;
            case CtlRequest::Action::Version:
                std::cout << "brivanta-ctl " << brivanta::kVersionText << "\n";
                return kExitDone;
            case CtlRequest::Action::Scramble:
                return RunScramble(std::cin, std::cout);
            case CtlRequest::Action::MakeCertificate:
                return RunMakeCertificate(*request, std::cout, std::cerr);
            case CtlRequest::Action::Fingerprint:
                return RunFingerprint(*request, std::cout, std::cerr);
            case CtlRequest::Action::Status:
                return RunStatus(*request, std::cout, std::cerr);
            case CtlRequest::Action::List:
                return RunList(std::cout, std::cerr);
            case CtlRequest::Action::Command:
                return RunCommand(*request, std::cerr);
            case CtlRequest::Action::SendData:
                return RunSendData(*request, std::cerr);
            // Handlers are installed only for a watch. SIGINT or SIGTERM then set `interrupted`
            // instead of killing the process, so RunWatch can leave the link and return kExitDone,
            // which is the exit code 0 a watch stopped with SIGTERM gives.
            case CtlRequest::Action::Watch: {
                struct sigaction action {};
                action.sa_handler = OnSignal;
                sigaction(SIGINT, &action, nullptr);
                sigaction(SIGTERM, &action, nullptr);
                return RunWatch(*request, std::cout, std::cerr, interrupted);
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "brivanta-ctl: " << e.what() << "\n";
    }
    return kExitFailed;
}
