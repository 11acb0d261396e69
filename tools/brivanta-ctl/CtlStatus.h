#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "CtlArguments.h"
#include "CtlJson.h"
#include "link/LinkFrame.h"

namespace brivanta::ctl {

// Asks every program the request names for its status over the link and
// prints it: aligned lines for a person, or with --json one array of
// {"program","id","pid","settings","status"} objects. Exit code 1 when no
// program runs or one did not answer, 2 when none is the one named.
int RunStatus(const CtlRequest& request, std::ostream& out, std::ostream& err);

// A program's status as label and text rows (the program, its settings file,
// then what its status object holds); a label may be empty on a row that
// goes on the one before.
std::vector<std::pair<std::string, std::string>> StatusRows(
    const link::TProgramDescription& program, const JsonValue& status);

}  // namespace brivanta::ctl
