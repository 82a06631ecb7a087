// A route frame as a route probe reads it once its handshake was accepted:
// one handshake frame through the strict object reader, checked as the
// host's "lanRouteCommit". The attempt is a real one (an offer for a used
// pairing carrying our preference nonce, accepted with the host proof the
// harness computes under the pairing's known key), so the checks behind
// the proof are reached. A frame that verifies must be exactly the frame
// the attempt itself builds for that type and role.

#include "receiver/LANPairingAttempt.h"
#include "receiver/LANPairingWire.h"
#include "streams/HandshakeFrame.h"
#include "support/FuzzInput.h"

using namespace slate;

namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr const char* kHost = "4f0c9d2e-6a1b-4c3d-8e5f-7a6b5c4d3e2f";
constexpr const char* kReceiver = "9b2f6c1e-3d4a-4b5c-8d7e-1f2a3b4c5d6e";
// Standard base64 of 32 bytes of 7 (the key and the host's nonce) and of 9
// (the preference nonce).
constexpr const char* kSevens = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
constexpr const char* kNines = "CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk=";

std::optional<LANPairingAttempt> acceptedProbe() {
    LANPairedHost host;
    host.id = kHost;
    host.name = "Studio Mac";
    host.os = "macos";
    host.key = crypto::SecretBytes(Bytes(32, 7));
    host.lastSuccessfulUse = kNow - 1000;
    const nlohmann::json offer = {
        {"type", "lanAuthOffer"}, {"v", 1},           {"host", kHost},    {"name", "Studio Mac"},
        {"os", "macos"},          {"nonce", kSevens}, {"routeProbeV", 1}, {"routeNonce", kNines}};
    auto attempt = LANPairingAttempt::create(offer, host, kReceiver, kNow, std::string(kNines));
    if (!attempt) return std::nullopt;
    const nlohmann::json accept = {
        {"type", "lanAuthOK"},
        {"v", 1},
        {"host", kHost},
        {"receiver", kReceiver},
        {"nonce", kSevens},
        {"clientNonce", attempt->clientNonce()},
        {"token", ""},
        {"proof", LANPairingWire::proof(host.key.view(), "host", kHost, kReceiver, kSevens,
                                        attempt->clientNonce(), "")},
    };
    if (!attempt->accept(accept, kNow)) return std::nullopt;
    return std::move(*attempt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::optional<LANPairingAttempt> attempt = acceptedProbe();
    SLATE_FUZZ_CHECK(attempt && attempt->accepted());

    fuzz::FuzzInput input(data, size);
    streams::HandshakeFrameReader reader;
    while (!input.empty()) {
        const std::size_t want = reader.expected();
        const ByteView read = input.take(want);
        auto taken = reader.take(read);
        if (read.size() != want || !taken) break;
        if (!*taken) continue;
        auto object = LANPairingWire::object(**taken, LANPairingWire::kMessageLimit);
        if (!object) continue;
        if (attempt->verifyRoute(*object, "lanRouteCommit", "commit")) {
            const auto expected = attempt->routeFrame("lanRouteCommit", "commit");
            SLATE_FUZZ_CHECK(expected && *object == *expected);
        }
        // The same frame never passes for another role or type.
        SLATE_FUZZ_CHECK(!(attempt->verifyRoute(*object, "lanRouteCommit", "ready") &&
                           attempt->verifyRoute(*object, "lanRouteCommit", "commit")));
    }
    return 0;
}
