#pragma once
// The message rules of remote pairing: the receiver's "remotePairRequest",
// the host's "remotePairGrant", the request transcript both ends sign and
// hash, and the comparison code shown on both screens. Pure functions of
// their arguments (apart from the crypto library); the attempt that uses
// them is RemotePairingAttempt, the LAN session tie is LANRemoteBinding.
//
// Value rules shared by every message here:
//   canonical base64  a JSON string of at most 4096 bytes, standard padded
//                     base64 that encodes back to exactly the same text
//   version one       a JSON integer (not a boolean, not a fraction) equal to 1
//   room              64 lowercase hexadecimal characters
//   request id        a lowercase canonical UUID

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate::RemotePairingEnvelope {

// `invalid`: a format rule, an echo or the invitation's match failed.
// `crypto`: a cryptographic step failed or a proof did not match.
// `consumed`: the attempt was already opened or closed, is already bound,
// or the LAN binding it needs was closed.
enum class Failure { invalid, crypto, consumed };
std::string_view describe(Failure failure);

// The checked texts of a request object, exactly as they stand in it.
struct Request {
    std::string requestID;
    std::string room;
    std::string nonce;         // standard base64 of 32 bytes
    std::string recipientKey;  // standard base64 of 32 bytes
};

inline constexpr std::size_t kBase64TextLimit = 4096;
inline constexpr std::size_t kMinCiphertext = 49;    // a sealed box of a 1-byte code
inline constexpr std::size_t kMaxCiphertext = 2096;  // a sealed box of a 2048-byte code
inline constexpr std::size_t kTranscriptSize = 245;
inline constexpr std::size_t kSasLength = 29;

// The member `name` of an object, or null.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name);

// The canonical base64 rule; without `count` any decoded length passes.
Result<Bytes, Failure> bytes(const nlohmann::json* value, std::optional<std::size_t> count);
// The version-one rule.
bool version(const nlohmann::json* value);
// The room rule.
bool roomValid(std::string_view room);

// Checks a request object: exactly the six request keys (optionally with
// "priorProof", 64 bytes of canonical base64) and each value's rule.
Result<Request, Failure> validateRequest(const nlohmann::json& object);

// Each field as a 4-byte big-endian length and its bytes, back to back.
Bytes fields(std::initializer_list<ByteView> list);

// The transcript label, room, host key, request id, decoded nonce and
// decoded recipient key as fields: always 245 bytes.
Result<Bytes, Failure> transcript(const Request& request, ByteView hostPublicKey);

// What the host signs: the grant label, the transcript and the ciphertext
// as fields.
Bytes signedMessage(ByteView transcript, ByteView ciphertext);

// The comparison code: the first 12 bytes of SHA-256 of the transcript as
// six groups of four upper-case hexadecimal digits joined by "-".
Result<std::string, Failure> sas(const nlohmann::json& request, ByteView hostPublicKey);

}  // namespace slate::RemotePairingEnvelope
