/*
 * Picks those programs that match a CtlRequest from all the programs LookForPrograms finds in its
 * folders, and turns an empty pick into lines on err.
 */
#include "CtlSelection.h"

namespace brivanta::ctl {

namespace {

// Each filter is switched off on its own: by anyKind, by withId being false, or by a pid of 0. An
// ID matches only interactive programs, so a non-interactive program never matches when an ID is
// asked for.
bool Named(const CtlRequest& request, const link::TProgramDescription& d) {
    return (request.anyKind || d.Kind == request.kind) &&
           (!request.withId || (d.Interactive && d.Number == request.id)) &&
           (request.pid == 0 || d.ProcessId == request.pid);
}

std::string AskedFor(const CtlRequest& request) {
    // Builds, for example, the kind's name followed by " 3 with process id 4790" from the kind,
    // the ID and the pid.
    std::string name = request.anyKind ? "server or client" : KindName(request.kind);
    if (request.withId) {
        name += " " + std::to_string(request.id);
    }
    if (request.pid != 0) {
        name += " with process id " + std::to_string(request.pid);
    }
    return name;
}

}  // namespace

Selection SelectPrograms(const CtlRequest& request) {
    Selection selection{LookForPrograms(), {}, false};
    for (const FolderLook& look : selection.looks) {
        for (const link::TLinkedProgram& program : look.programs) {
            // Set for each program found, whether it matches or not, so callers can tell "nothing
            // matched" apart from "nothing runs".
            selection.anyRunning = true;
            if (Named(request, program.Description)) {
                selection.programs.push_back(program);
            }
        }
    }
    return selection;
}

std::string ProgramName(const link::TProgramDescription& d) {
    return KindName(d.Kind) + (d.Interactive ? " " + std::to_string(d.Number)
                                             : " (process " + std::to_string(d.ProcessId) + ")");
}

void SayNothingSelected(const CtlRequest& request, const Selection& selection, std::ostream& err) {
    if (selection.anyRunning) {
        err << "brivanta-ctl: no running " << AskedFor(request)
            << " (brivanta-ctl list shows what runs)\n";
        return;
    }
    SayNothingFound(selection.looks, err);
}

void SayNothingFound(const std::vector<FolderLook>& looks, std::ostream& err) {
    for (const std::string& line : NothingFoundLines(looks)) {
        err << "brivanta-ctl: " << line << "\n";
    }
}

}  // namespace brivanta::ctl
