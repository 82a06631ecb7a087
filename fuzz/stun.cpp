// STUN messages as they arrive on an ICE agent's socket from anyone who
// knows its port. Parsing must never read out of bounds; a message that
// parses must survive checking its integrity under any key, and what the
// agent would send back about it (re-encoded with integrity and fingerprint)
// must parse again to the same fields. The first input byte picks the key
// length so integrity checks see keys of every size, including empty.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "p2p/ice/Stun.h"

using namespace slate::ice;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t keyLength = std::min<std::size_t>(data[0] % 33, size - 1);
    const std::string key(reinterpret_cast<const char*>(data + 1), keyLength);
    std::span<const std::uint8_t> message(data + 1 + keyLength, size - 1 - keyLength);

    auto parsed = parseStun(message);
    if (!parsed) return 0;
    check(looksLikeStun(message));
    (void)verifyStunIntegrity(message, *parsed, key);
    (void)verifyStunIntegrity(message, *parsed, "");

    const std::string replyKey = key.empty() ? "k" : key;
    auto wire = encodeStun(*parsed, replyKey);
    auto again = parseStun(wire);
    check(again.has_value());
    check(again->messageClass == parsed->messageClass);
    check(again->method == parsed->method);
    check(again->transactionId == parsed->transactionId);
    check(again->username == parsed->username);
    check(again->priority == parsed->priority);
    check(again->useCandidate == parsed->useCandidate);
    check(again->iceControlling == parsed->iceControlling);
    check(again->iceControlled == parsed->iceControlled);
    check(again->mappedAddress == parsed->mappedAddress);
    check(again->errorCode.has_value() == parsed->errorCode.has_value());
    check(again->hasFingerprint);
    check(verifyStunIntegrity(wire, *again, replyKey));
    return 0;
}
