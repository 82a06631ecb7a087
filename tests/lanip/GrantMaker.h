#pragma once
// Builds "ipPairGrant" frames in the test, as a host would, straight on
// libsodium: a LAN pairing code for the host, sealed to the request's key,
// and the host's signature over the transcript. Every piece can be bent to
// make the faults the receiver must catch.

#include <sodium.h>

#include <array>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "pairing/lanip/LANIPLabels.h"
#include "platform/Bytes.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "platform/Uuid.h"

namespace slate::test {

// "QLLAN1." + base64url of the code's JSON.
inline std::string lanCode(const std::string& host, const std::string& os, std::int64_t expires,
                           const std::string& name = "Test Mac") {
    nlohmann::json body = {{"v", 1},
                           {"host", host},
                           {"token", uuid::randomLower()},
                           {"name", name},
                           {"os", os},
                           {"key", encoding::base64(crypto::randomBytes(32))},
                           {"expires", expires}};
    return "QLLAN1." + encoding::base64Url(viewOf(body.dump()));
}

struct GrantMaker {
    std::string host = uuid::randomLower();
    std::array<std::uint8_t, 32> publicKey{};
    std::array<std::uint8_t, 64> secretKey{};
    std::int64_t now = 0;  // ms since 1970, for the code's expiry

    explicit GrantMaker(std::int64_t nowMs) : now(nowMs) {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(publicKey.data(), secretKey.data());
    }

    // What the grant carries; tests change pieces before build().
    struct Parts {
        nlohmann::json plaintext;
        Bytes recipient;                    // the key the plaintext is sealed to
        Bytes cipher;                       // filled by seal(); may be replaced
        std::optional<Bytes> signedCipher;  // sign over another ciphertext than sent
        nlohmann::json grant;               // the frame object; filled by build()
    };

    Parts parts(const nlohmann::json& request, const std::string& code) const {
        Parts p;
        p.plaintext = {{"v", 1},
                       {"requestID", request["requestID"]},
                       {"receiver", request["receiver"]},
                       {"nonce", request["nonce"]},
                       {"recipientKey", request["recipientKey"]},
                       {"host", host},
                       {"code", code}};
        p.recipient = *encoding::fromBase64(request["recipientKey"].get<std::string>());
        return p;
    }

    static Bytes seal(const nlohmann::json& plaintext, const Bytes& recipient) {
        const std::string text = plaintext.dump();
        Bytes cipher(text.size() + crypto_box_SEALBYTES);
        crypto_box_seal(cipher.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                        recipient.data());
        return cipher;
    }

    static void field(ByteWriter& out, ByteView bytes) {
        out.u32(static_cast<std::uint32_t>(bytes.size())).bytes(bytes);
    }

    nlohmann::json grant(const nlohmann::json& request, const Bytes& cipher,
                         const Bytes& signedCipher) const {
        ByteWriter t;
        field(t, viewOf(LANIPLabels::kGrantLabel));
        field(t, viewOf(request["requestID"].get<std::string>()));
        field(t, viewOf(request["receiver"].get<std::string>()));
        field(t, *encoding::fromBase64(request["nonce"].get<std::string>()));
        field(t, *encoding::fromBase64(request["recipientKey"].get<std::string>()));
        field(t, viewOf(host));
        field(t, publicKey);
        field(t, signedCipher);
        std::array<std::uint8_t, 64> signature{};
        crypto_sign_detached(signature.data(), nullptr, t.data().data(), t.data().size(), secretKey.data());
        return {{"type", "ipPairGrant"},
                {"v", 1},
                {"requestID", request["requestID"]},
                {"receiver", request["receiver"]},
                {"nonce", request["nonce"]},
                {"recipientKey", request["recipientKey"]},
                {"host", host},
                {"hostPublicKey", encoding::base64(publicKey)},
                {"signature", encoding::base64(signature)},
                {"ciphertext", encoding::base64(cipher)}};
    }

    // A good grant for `request`, with its code for this host on macOS.
    nlohmann::json goodGrant(const nlohmann::json& request) const {
        auto p = parts(request, lanCode(host, "macos", now + 120000));
        auto cipher = seal(p.plaintext, p.recipient);
        return grant(request, cipher, cipher);
    }
};

}  // namespace slate::test
