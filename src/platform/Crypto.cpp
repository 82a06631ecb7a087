/*
 * Thin layer over libsodium for random bytes, SHA-256, HMAC-SHA-256 (one call, or incremental
 * through HmacSha256, whose member buffer holds libsodium's HMAC state), constant-time comparison
 * and zeroing. The random, hash, HMAC-constructor and comparison paths call ready() first, so
 * libsodium's one-time set-up has run.
 */
#include "platform/Crypto.h"

#include <sodium.h>

namespace slate::crypto {

// HmacSha256 stores libsodium's state in a 512-byte member buffer; this stops the build if that
// state is larger.
static_assert(sizeof(crypto_auth_hmacsha256_state) <= 512);

bool ready() {
    // A function-local static, so sodium_init runs once even under concurrent first calls, and its
    // result is cached.
    static const bool initialised = sodium_init() >= 0;
    return initialised;
}

void randomBytes(std::uint8_t* out, std::size_t count) {
    ready();
    randombytes_buf(out, count);
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    randomBytes(out.data(), count);
    return out;
}

std::uint32_t randomUniform(std::uint32_t upperBound) {
    ready();
    return randombytes_uniform(upperBound);
}

Digest sha256(ByteView data) {
    ready();
    Digest out{};
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

Digest hmacSha256(ByteView key, ByteView message) {
    HmacSha256 mac(key);
    mac.update(message);
    return mac.finish();
}

HmacSha256::HmacSha256(ByteView key) {
    ready();
    crypto_auth_hmacsha256_init(reinterpret_cast<crypto_auth_hmacsha256_state*>(state_), key.data(),
                                key.size());
}

// The state holds key-derived material, so it is zeroed before the memory is released.
HmacSha256::~HmacSha256() { sodium_memzero(state_, sizeof state_); }

void HmacSha256::update(ByteView data) {
    crypto_auth_hmacsha256_update(reinterpret_cast<crypto_auth_hmacsha256_state*>(state_), data.data(),
                                  data.size());
}

Digest HmacSha256::finish() {
    Digest out{};
    crypto_auth_hmacsha256_final(reinterpret_cast<crypto_auth_hmacsha256_state*>(state_), out.data());
    return out;
}

bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    ready();
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(void* data, std::size_t size) {
    if (size) sodium_memzero(data, size);
}

}  // namespace slate::crypto
