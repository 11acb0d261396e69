// Fuzz target: any bytes as the answer of an Icecast server, through the
// parsers the source reads it with.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/icecast/IcecastProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brivanta::server;
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    const size_t end = HttpHeadEnd(answer);
    if (end != std::string_view::npos && end > size) {
        __builtin_trap();
    }
    if (const auto status = ParseHttpStatus(answer.substr(0, end)); status) {
        if (status->code < 0 || status->code > 999 || status->reason.size() > size) {
            __builtin_trap();
        }
    }
    return 0;
}
