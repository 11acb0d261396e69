// Fuzz target: any bytes as what a client sends a server that has just
// announced its stream (hello, password and start record), fed to the
// server's login state machine in pieces, as reads would deliver them.

#include <cstddef>
#include <cstdint>

#include "server/net/LoginMachine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brivanta;
    server::TLoginMachine machine("pw", 1000);
    auto step = machine.Begin(0, protocol::Bytes{1, 2, 3}, 0);
    // The piece size follows from the input's length, so that inputs of
    // neighbouring lengths split the answer differently.
    const size_t piece = 1 + size % 13;
    int64_t now = 0;
    for (size_t offset = 0; offset < size && !machine.Finished(); offset += piece) {
        const size_t length = offset + piece <= size ? piece : size - offset;
        step = machine.Feed(protocol::ByteView(data + offset, length), ++now);
        if (step.result && step.result->code == protocol::lrAdmitted &&
            (step.result->bufferLength == 0 || step.result->banTenths != 0)) {
            __builtin_trap();  // an admission always carries a buffer length and no ban
        }
    }
    if (!machine.Finished()) {
        step = machine.ReadFailed();
        if (!step.result || step.result->banTenths == 0) {
            __builtin_trap();  // a read failure always ends in a refusal
        }
    }
    return 0;
}
