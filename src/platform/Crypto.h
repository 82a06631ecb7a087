#pragma once
// Thin wrappers over libsodium for the primitives the receiver uses:
// secure random bytes, SHA-256, HMAC-SHA-256, constant-time comparison and
// wiping. Every function first makes sure libsodium is initialised.

#include <array>
#include <cstdint>
#include <string>

#include "platform/Bytes.h"

namespace slate::crypto {

using Digest = std::array<std::uint8_t, 32>;

// False when libsodium cannot be initialised (then nothing here is usable).
bool ready();

void randomBytes(std::uint8_t* out, std::size_t count);
Bytes randomBytes(std::size_t count);
// Uniform in [0, upperBound).
std::uint32_t randomUniform(std::uint32_t upperBound);

Digest sha256(ByteView data);

// HMAC-SHA-256 in one call; key of any length.
Digest hmacSha256(ByteView key, ByteView message);

// Incremental HMAC-SHA-256, for messages assembled from several fields.
class HmacSha256 {
public:
    explicit HmacSha256(ByteView key);
    ~HmacSha256();
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;

    void update(ByteView data);
    Digest finish();

private:
    alignas(64) unsigned char state_[512];
};

// Constant-time equality of two equally long byte strings; false when the
// lengths differ (the length itself is not secret).
bool constantTimeEqual(ByteView a, ByteView b);

void wipe(void* data, std::size_t size);
inline void wipe(Bytes& bytes) { wipe(bytes.data(), bytes.size()); }
// Zeroes the text where it lies, then empties it (its storage stays).
inline void wipe(std::string& text) {
    wipe(text.data(), text.size());
    text.clear();
}
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& bytes) {
    wipe(bytes.data(), N);
}

// A byte string that wipes itself when it goes away: keys and secret
// plaintexts live in these.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
    explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
    ~SecretBytes() { wipe(bytes_); }
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes& operator=(const SecretBytes& other) {
        if (this != &other) {
            wipe(bytes_);
            bytes_ = other.bytes_;
        }
        return *this;
    }
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe(bytes_);
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }

    ByteView view() const { return bytes_; }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::uint8_t* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    bool operator==(const SecretBytes& other) const { return constantTimeEqual(bytes_, other.bytes_); }

private:
    Bytes bytes_;
};

}  // namespace slate::crypto
