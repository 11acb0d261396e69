#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "CtlArguments.h"
#include "CtlFolders.h"

namespace brivanta::ctl {

// The running programs a watch or status names (CtlRequest's kind, ID and
// process id), and where brivanta-ctl looked for them.
struct Selection {
    std::vector<FolderLook> looks;
    std::vector<link::TLinkedProgram> programs;  // sorted by kind, then process id
    bool anyRunning = false;                     // some program was found, named or not
};

Selection SelectPrograms(const CtlRequest& request);

// How a program names itself in brivanta-ctl's messages: "server 7" when
// interactive, else "client (process 4790)".
std::string ProgramName(const link::TProgramDescription& description);

// Says on err that nothing matched: which program was asked for and, when no
// program runs at all, where brivanta-ctl looked and why it found none.
void SayNothingSelected(const CtlRequest& request, const Selection& selection, std::ostream& err);

// Says on err where brivanta-ctl looked and why it found nothing.
void SayNothingFound(const std::vector<FolderLook>& looks, std::ostream& err);

}  // namespace brivanta::ctl
