#pragma once

#include <atomic>
#include <istream>
#include <ostream>
#include <string>

#include "CtlArguments.h"
#include "link/LinkClient.h"

namespace brivanta::ctl {

// Each action returns the program's exit code and writes its reason for a
// failure as one line on err.

int RunList(std::ostream& out, std::ostream& err);
int RunCommand(const CtlRequest& request, std::ostream& err);
int RunSendData(const CtlRequest& request, std::ostream& err);
// Prints arrivals until stop is set or the program closes the link.
int RunWatch(const CtlRequest& request, std::ostream& out, std::ostream& err,
             const std::atomic<bool>& stop);

// Reads one password line from in (a trailing CR or LF removed) and prints
// its stored form on out.
int RunScramble(std::istream& in, std::ostream& out);

// One line of watch, without the time: "command CODE VALUE", "data CODE VALUE
// BYTES", "audio SIZE" or "leave".
std::string DescribeArrival(const link::TLinkArrival& arrival, link::TProgramKind from);

}  // namespace brivanta::ctl
