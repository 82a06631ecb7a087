// The LAN handshake as a pending connection reads it: exact reads of a
// 4-byte length and then its body, each body through the strict object
// reader, the first object as the host's offer against a stored pairing and
// the second as its acceptance. Objects the reader takes must frame and read
// back to the same value.

#include "receiver/LANPairingAttempt.h"
#include "receiver/LANPairingWire.h"
#include "streams/HandshakeFrame.h"
#include "support/FuzzInput.h"

using namespace slate;

namespace {

LANPairedHost storedPairing(std::uint8_t variant) {
    LANPairedHost host;
    host.id = "4f0c9d2e-6a1b-4c3d-8e5f-7a6b5c4d3e2f";
    host.name = "Studio Mac";
    host.os = "macos";
    host.key = crypto::SecretBytes(Bytes(32, 7));
    if (variant & 1) {
        host.token = "0f5c6b0e-9b7a-4f58-9a51-2f0c4b0b7a11";
        host.invitationExpires = 1'900'000'000'000;
    } else {
        host.lastSuccessfulUse = 1'700'000'000'000;
    }
    return host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t variant = input.byte();
    constexpr std::int64_t now = 1'800'000'000'000;

    streams::HandshakeFrameReader reader;
    std::optional<LANPairingAttempt> attempt;
    while (!input.empty()) {
        const std::size_t want = reader.expected();
        const ByteView read = input.take(want);
        auto taken = reader.take(read);
        if (read.size() != want) {
            SLATE_FUZZ_CHECK(!taken);
            break;
        }
        if (!taken) break;
        if (!*taken) continue;
        const Bytes& body = **taken;
        SLATE_FUZZ_CHECK(streams::isValidHandshakeLength(body.size()));

        auto object = LANPairingWire::object(body, LANPairingWire::kMessageLimit);
        if (!object) continue;
        SLATE_FUZZ_CHECK(object->is_object());
        if (auto framed = streams::frameHandshakeJSON(*object)) {
            streams::HandshakeFrameReader again;
            auto header = again.take(ByteView(*framed).first(streams::kHandshakeHeaderSize));
            SLATE_FUZZ_CHECK(header && !*header);
            auto echoed = again.take(ByteView(*framed).subspan(streams::kHandshakeHeaderSize));
            SLATE_FUZZ_CHECK(echoed && *echoed);
            auto reread = LANPairingWire::object(**echoed, LANPairingWire::kMessageLimit);
            SLATE_FUZZ_CHECK(reread && *reread == *object);
        }

        if (!attempt) {
            auto created = LANPairingAttempt::create(
                *object, storedPairing(variant), "9b2f6c1e-3d4a-4b5c-8d7e-1f2a3b4c5d6e", now,
                variant & 2 ? std::optional<std::string>("bm9uY2U=") : std::nullopt);
            if (!created) break;
            attempt.emplace(std::move(*created));
            (void)attempt->response();
        } else {
            (void)attempt->accept(*object, now);
            SLATE_FUZZ_CHECK(attempt->consumed());
            break;
        }
    }
    return 0;
}
