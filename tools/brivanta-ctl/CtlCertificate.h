#pragma once

#include <ostream>

#include "CtlArguments.h"

namespace brivanta::ctl {

// The server's TLS certificate: made self-signed, or its fingerprint read.
// Each returns the program's exit code and writes its reason for a failure as
// one line on err.

// Writes server.crt and server.key into the request's folder and prints the
// ServerFingerprint= line for the clients. Existing files are replaced only
// with --force, and then only once both new files are complete.
int RunMakeCertificate(const CtlRequest& request, std::ostream& out, std::ostream& err);

// Prints the ServerFingerprint= line of the PEM certificate in request.file.
int RunFingerprint(const CtlRequest& request, std::ostream& out, std::ostream& err);

}  // namespace brivanta::ctl
