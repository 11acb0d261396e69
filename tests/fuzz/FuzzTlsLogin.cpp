// Fuzz target: a client's login over TLS as the stream port reads it. After
// a real handshake, the input's first byte picks the way the rest reaches
// the server: even, as the plaintext of TLS records that the server decrypts
// and feeds to its login state machine, piece by piece as reads deliver it;
// odd, as raw bytes on the socket where records belong (forged or broken
// records after the handshake).

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/TlsCertificate.h"
#include "common/TlsContext.h"
#include "common/TlsSession.h"
#include "server/net/LoginMachine.h"

namespace {

using namespace brivanta;

struct Contexts {
    std::shared_ptr<const common::TTlsContext> server;
    std::shared_ptr<const common::TTlsContext> client;
};

// One certificate for the whole run, made in a folder removed at once.
const Contexts& SharedContexts() {
    static const Contexts contexts = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "brivanta-fuzz-XXXXXX").string();
        const std::filesystem::path dir = mkdtemp(pattern.data());
        const std::string certificate = (dir / "server.crt").string();
        const std::string key = (dir / "server.key").string();
        common::TlsFingerprint fingerprint{};
        std::string error;
        Contexts made;
        if (common::MakeSelfSignedCertificate(certificate, key, {"localhost"}, 1, fingerprint,
                                              error)) {
            made.server = common::TTlsContext::ForServer(certificate, key, error);
            made.client = common::TTlsContext::ForClient({"", fingerprint}, error);
        }
        std::filesystem::remove_all(dir);
        if (!made.server || !made.client) {
            std::abort();
        }
        return made;
    }();
    return contexts;
}

// Both ends' handshakes over the pair, in turn; false when either failed.
bool Handshake(common::TTlsSession& server, common::TTlsSession& client) {
    for (int round = 0; round < 16; ++round) {
        const auto clientEnd = client.Handshake();
        const auto serverEnd = server.Handshake();
        if (clientEnd == common::TTlsSession::Progress::kFailed ||
            serverEnd == common::TTlsSession::Progress::kFailed) {
            return false;
        }
        if (clientEnd == common::TTlsSession::Progress::kDone &&
            serverEnd == common::TTlsSession::Progress::kDone) {
            return true;
        }
    }
    return false;
}

// What the stream port does with what arrives: reads until nothing more
// has come, each read fed to the login.
void FeedLogin(common::TTlsSession& server, server::TLoginMachine& machine, int64_t& now) {
    uint8_t buffer[512];
    while (!machine.Finished()) {
        size_t got = 0;
        if (server.Receive(buffer, sizeof buffer, got) != 0) {
            machine.ReadFailed();
            return;
        }
        if (got == 0) {
            return;
        }
        machine.Feed(protocol::ByteView(buffer, got), ++now);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Contexts& contexts = SharedContexts();
    if (size == 0) {
        return 0;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
        return 0;
    }
    {
        auto server = common::TTlsSession::Accept(contexts.server, fds[0]);
        auto client = common::TTlsSession::Connect(contexts.client, fds[1], "localhost");
        if (!Handshake(*server, *client)) {
            __builtin_trap();  // a pinned, matching certificate always gets in
        }
        server::TLoginMachine machine("pw", 1000);
        machine.Begin(0, protocol::Bytes{1, 2, 3}, 0);
        int64_t now = 0;
        const bool raw = (data[0] & 1) != 0;
        const size_t piece = 1 + size % 13;
        for (size_t offset = 1; offset < size && !machine.Finished(); offset += piece) {
            const size_t length = offset + piece <= size ? piece : size - offset;
            if (raw) {
                if (write(fds[1], data + offset, length) < 0) {
                    break;
                }
            } else {
                const iovec part{const_cast<uint8_t*>(data + offset), length};
                if (client->Send(&part, 1) < 0) {
                    break;
                }
            }
            FeedLogin(*server, machine, now);
        }
        if (!machine.Finished() && !machine.ReadFailed().result) {
            __builtin_trap();  // a read failure always ends the login
        }
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
