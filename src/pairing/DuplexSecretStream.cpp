/*
 * Keeps two one-way XChaCha20-Poly1305 secret streams keyed from one shared secret. start derives
 * a push key from the label and pushWord and an incoming key from the label and pullWord. It then
 * opens the push stream, whose header goes into header_. acceptHeader opens the pull stream from
 * the other end's header, and only after that does open work. The other end's push key must equal
 * this end's incoming key, so the two ends use the words swapped. encrypt and encryptAppend seal
 * one message record each.
 */
#include "pairing/DuplexSecretStream.h"

#include "platform/Crypto.h"

namespace slate {
namespace {

constexpr std::size_t maxLabelAndWord = 64;

// Keyed BLAKE2b-256 over label || word. The message holds only public
// constants; the output is a key and is wiped by the caller.
bool deriveKey(std::uint8_t* out, ByteView secret, std::string_view label, std::string_view word) {
    std::array<std::uint8_t, maxLabelAndWord> message{};
    // Inputs longer than the 64-byte buffer are refused, never truncated.
    if (label.size() + word.size() > message.size()) return false;
    std::copy(label.begin(), label.end(), message.begin());
    std::copy(word.begin(), word.end(), message.begin() + label.size());
    return crypto_generichash(out, DuplexSecretStream::keyLength, message.data(), label.size() + word.size(),
                              secret.data(), secret.size()) == 0;
}

}  // namespace

DuplexSecretStream::~DuplexSecretStream() {
    // Both stream states and the incoming key hold key material, so all are wiped on destruction.
    crypto::wipe(&push_, sizeof push_);
    crypto::wipe(&pull_, sizeof pull_);
    crypto::wipe(incoming_);
}

Status<RelayError> DuplexSecretStream::start(ByteView secret, std::string_view label,
                                             std::string_view pushWord, std::string_view pullWord) {
    if (!crypto::ready()) return fail(RelayError::crypto);
    // The secret must have keyLength bytes, the same length deriveKey passes as the hash output
    // size.
    if (secret.size() != keyLength) return fail(RelayError::crypto);
    std::array<std::uint8_t, keyLength> pushKey{};
    // Short-circuiting leaves the incoming key underived when the push derivation fails.
    bool derived = deriveKey(pushKey.data(), secret, label, pushWord) &&
                   deriveKey(incoming_.data(), secret, label, pullWord);
    bool pushed = derived && crypto_secretstream_xchacha20poly1305_init_push(&push_, header_.data(),
                                                                             pushKey.data()) == 0;
    // The push key is wiped on every path. After init_push the stream state holds what it needs.
    crypto::wipe(pushKey);
    if (!pushed) return fail(RelayError::crypto);
    return {};
}

Status<RelayError> DuplexSecretStream::acceptHeader(ByteView header) {
    // The pull side is set up once. A second header, or one of the wrong length, is refused as a
    // frame error.
    if (initialized_ || header.size() != headerLength) return fail(RelayError::invalidFrame);
    if (crypto_secretstream_xchacha20poly1305_init_pull(&pull_, header.data(), incoming_.data()) != 0) {
        return fail(RelayError::crypto);
    }
    initialized_ = true;
    return {};
}

Result<Bytes, RelayError> DuplexSecretStream::encrypt(ByteView plaintext) {
    if (plaintext.size() > maxPlaintextLength) return fail(RelayError::invalidFrame);
    // Each record is the plaintext plus the fixed overhead, so the buffer is sized before the
    // push.
    Bytes record(plaintext.size() + overhead);
    unsigned long long written = 0;
    if (crypto_secretstream_xchacha20poly1305_push(&push_, record.data(), &written, plaintext.data(),
                                                   plaintext.size(), nullptr, 0,
                                                   crypto_secretstream_xchacha20poly1305_TAG_MESSAGE) != 0) {
        return fail(RelayError::crypto);
    }
    record.resize(std::size_t(written));
    return record;
}

Status<RelayError> DuplexSecretStream::encryptAppend(ByteView plaintext, Bytes& out) {
    if (plaintext.size() > maxPlaintextLength) return fail(RelayError::invalidFrame);
    const std::size_t at = out.size();
    out.resize(at + plaintext.size() + overhead);
    unsigned long long written = 0;
    if (crypto_secretstream_xchacha20poly1305_push(&push_, out.data() + at, &written, plaintext.data(),
                                                   plaintext.size(), nullptr, 0,
                                                   crypto_secretstream_xchacha20poly1305_TAG_MESSAGE) != 0) {
        // On failure the output shrinks back to its earlier length, so the bytes that were already
        // there are kept.
        out.resize(at);
        return fail(RelayError::crypto);
    }
    out.resize(at + std::size_t(written));
    return {};
}

Result<Bytes, DuplexSecretStream::OpenError> DuplexSecretStream::open(ByteView record) {
    // Records are refused before acceptHeader and outside the length bounds, so the size
    // subtraction below stays in range.
    if (!initialized_ || record.size() < minRecordLength || record.size() > maxRecordLength) {
        return std::unexpected(OpenError{OpenFailure::frame});
    }
    Bytes plaintext(record.size() - overhead);
    unsigned long long length = 0;
    unsigned char tag = 0;
    if (crypto_secretstream_xchacha20poly1305_pull(&pull_, plaintext.data(), &length, &tag, record.data(),
                                                   record.size(), nullptr, 0) != 0) {
        // A record that fails authentication has its partly written output wiped before returning.
        crypto::wipe(plaintext);
        return std::unexpected(OpenError{OpenFailure::validation});
    }
    // Only message-tagged records are accepted. Any other tag is returned in the error so the
    // caller can tell which one it was.
    if (tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE) {
        crypto::wipe(plaintext);
        return std::unexpected(OpenError{OpenFailure::tag, tag});
    }
    plaintext.resize(std::size_t(length));
    return plaintext;
}

}  // namespace slate
