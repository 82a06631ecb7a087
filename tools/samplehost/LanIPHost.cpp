/*
 * Plays the host in pairing by LAN address, for one connection only. serveLanIPPairing listens on
 * an IPv4 address, accepts the first client, reads a single length-prefixed JSON request of at
 * most 4096 bytes, then answers as `answer` says. For approve, makeGrant derives the Ed25519 key
 * pair from the state folder's seed, gets a fresh pairing code from HostState (which saves its
 * token), seals the code to the request's recipient key and signs a transcript of the grant's
 * fields. The other answers send nothing or a deliberately broken frame. Both sockets close when
 * Socket goes out of scope.
 */
#include "LanIPHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "HostWire.h"
#include "StopSignals.h"
#include "pairing/lanip/LANIPLabels.h"
#include "platform/Bytes.h"
#include "platform/Encoding.h"

namespace samplehost {

namespace {

// The largest request body accepted, in bytes; a length of 0 or above this ends the run before any
// body is read.
constexpr std::size_t kMaxRequest = 4096;

void say(const std::string& line) {
    std::cout << "lanip: " << line << std::endl;
}

// Owns one descriptor and closes it on scope exit, so every early return closes the client and the
// listening socket.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

bool readAll(int fd, std::uint8_t* out, std::size_t count) {
    while (count > 0) {
        // recv returns 0 when the peer has closed and a negative value on error; both end the read
        // as a failure, since `count` bytes can no longer come.
        const auto got = ::recv(fd, out, count, 0);
        if (got <= 0) return false;
        out += got;
        count -= std::size_t(got);
    }
    return true;
}

bool writeAll(int fd, slate::ByteView bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE
        // ending the process.
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += std::size_t(n);
    }
    return true;
}

// Keeps the connection open for `seconds`, or until SIGINT or SIGTERM asks
// the run to stop.
void holdUnlessStopped(double seconds) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    // Polls every 50 ms, so a stop signal is noticed within about that long.
    while (stopSignal() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Each transcript field is its 32-bit length, then its bytes, so field boundaries cannot shift:
// "ab" then "c" signs differently from "a" then "bc".
void field(slate::ByteWriter& out, slate::ByteView bytes) {
    out.u32(static_cast<std::uint32_t>(bytes.size())).bytes(bytes);
}

// The grant for `request`, or a message saying what was wrong with it.
std::expected<nlohmann::json, std::string> makeGrant(HostState& state, const nlohmann::json& request) {
    // Every field the grant echoes must be a string before anything else is checked; the first
    // missing one names itself in the error.
    for (const char* key : {"requestID", "receiver", "nonce", "recipientKey", "name"}) {
        if (!request.contains(key) || !request[key].is_string())
            return std::unexpected(std::string("no ") + key);
    }
    if (request.value("type", "") != "ipPairRequest" || request.value("v", 0) != 1)
        return std::unexpected("not an ipPairRequest");
    auto nonce = slate::encoding::fromBase64(request["nonce"].get<std::string>());
    auto recipient = slate::encoding::fromBase64(request["recipientKey"].get<std::string>());
    // Both must decode to exactly 32 bytes: the nonce is echoed and signed, and the recipient key
    // is the public key the code is sealed to.
    if (!nonce || nonce->size() != 32 || !recipient || recipient->size() != 32)
        return std::unexpected("malformed nonce or recipient key");

    // The seed comes from signing.seed in the state folder, made on first use, so the public key
    // stays the same across runs until that file is deleted.
    auto seed = state.secret("signing.seed");
    if (!seed) return std::unexpected(seed.error());
    std::uint8_t publicKey[crypto_sign_PUBLICKEYBYTES];
    slate::crypto::SecretBytes secretKey(slate::Bytes(crypto_sign_SECRETKEYBYTES));
    crypto_sign_seed_keypair(publicKey, secretKey.data(), seed->data());

    // newPairingCode saves the new token before returning, so the code sent below is one a later
    // run can still accept.
    auto code = state.newPairingCode(wallMs());
    if (!code) return std::unexpected(code.error());
    const std::string host = state.identity().host;
    nlohmann::json plain = {{"v", 1},
                            {"requestID", request["requestID"]},
                            {"receiver", request["receiver"]},
                            {"nonce", request["nonce"]},
                            {"recipientKey", request["recipientKey"]},
                            {"host", host},
                            {"code", *code}};
    // crypto_box_seal encrypts to the recipient's public key only and adds crypto_box_SEALBYTES of
    // overhead, which is why the buffer is that much larger than the text.
    std::string plainText = plain.dump();
    slate::Bytes cipher(plainText.size() + crypto_box_SEALBYTES);
    crypto_box_seal(cipher.data(), reinterpret_cast<const unsigned char*>(plainText.data()), plainText.size(),
                    recipient->data());
    // The plaintext holds the pairing code, so it is wiped once sealed.
    slate::crypto::wipe(plainText.data(), plainText.size());

    // The signature covers the grant label, the request's identifiers, the raw nonce and recipient
    // key, the host id, the host's public key and the exact ciphertext, tying the sealed code to
    // this request and this host.
    slate::ByteWriter transcript;
    field(transcript, slate::viewOf(slate::LANIPLabels::kGrantLabel));
    field(transcript, slate::viewOf(request["requestID"].get<std::string>()));
    field(transcript, slate::viewOf(request["receiver"].get<std::string>()));
    field(transcript, *nonce);
    field(transcript, *recipient);
    field(transcript, slate::viewOf(host));
    field(transcript, slate::ByteView(publicKey, sizeof publicKey));
    field(transcript, cipher);
    std::uint8_t signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, transcript.data().data(), transcript.data().size(),
                         secretKey.data());

    return nlohmann::json{
        {"type", "ipPairGrant"},
        {"v", 1},
        {"requestID", request["requestID"]},
        {"receiver", request["receiver"]},
        {"nonce", request["nonce"]},
        {"recipientKey", request["recipientKey"]},
        {"host", host},
        {"hostPublicKey", slate::encoding::base64(slate::ByteView(publicKey, sizeof publicKey))},
        {"signature", slate::encoding::base64(slate::ByteView(signature, sizeof signature))},
        {"ciphertext", slate::encoding::base64(cipher)}};
}

}  // namespace

std::expected<LanIPAnswer, std::string> parseLanIPAnswer(const std::string& text) {
    if (text == "approve") return LanIPAnswer::approve;
    if (text == "refuse") return LanIPAnswer::refuse;
    if (text == "silent") return LanIPAnswer::silent;
    if (text == "short") return LanIPAnswer::shortFrame;
    if (text == "length0") return LanIPAnswer::emptyFrame;
    if (text == "length16385") return LanIPAnswer::hugeFrame;
    return std::unexpected(
        "--lanip-answer wants approve, refuse, silent, short, length0 or length16385, got \"" + text + "\"");
}

std::expected<void, std::string> serveLanIPPairing(HostState& state, const Endpoint& listen,
                                                   LanIPAnswer answer, double holdSeconds) {
    // sodium_init must succeed before any libsodium call in makeGrant.
    if (sodium_init() < 0) return std::unexpected("libsodium cannot start");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listen.port);
    if (::inet_pton(AF_INET, listen.host.c_str(), &address.sin_addr) != 1)
        return std::unexpected("--lanip-listen wants an IPv4 address, got \"" + listen.host + "\"");
    Socket server{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const int yes = 1;
    ::setsockopt(server.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Any failure to create, bind or listen gives one error naming the address.
    if (server.fd < 0 || ::bind(server.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server.fd, 4) != 0)
        return std::unexpected("cannot listen on " + listen.host + ":" + std::to_string(listen.port));
    say("listening on " + listen.host + ":" + std::to_string(listen.port));

    // Only the first client is served; the run returns after it, whatever it sent.
    Socket client{::accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    if (client.fd < 0) return std::unexpected("accept failed");
    std::uint8_t header[4];
    if (!readAll(client.fd, header, 4)) return std::unexpected("the receiver closed before its request");
    const std::uint32_t length = slate::readBE32(header);
    // The length is checked before the body is allocated, so a bad prefix cannot force a large
    // buffer.
    if (length == 0 || length > kMaxRequest) return std::unexpected("request frame length out of range");
    slate::Bytes body(length);
    if (!readAll(client.fd, body.data(), length)) return std::unexpected("the receiver closed mid-request");
    auto request = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    // A body that is not a JSON object ends the run; its fields are checked only in makeGrant,
    // after the chosen answer.
    if (!request.is_object()) return std::unexpected("the request is no JSON object");
    // The receiver and name are printed as given, or "?" when missing.
    say("request from " + request.value("receiver", std::string("?")) +
        " name=" + request.value("name", std::string("?")));

    // Every answer but approve returns here without error, since these misbehaviours are what the
    // receiver's client is being tested against.
    switch (answer) {
        case LanIPAnswer::refuse:
            say("refused");
            return {};
        case LanIPAnswer::silent:
            say("silent");
            holdUnlessStopped(holdSeconds);
            return {};
        case LanIPAnswer::shortFrame: {
            const std::uint8_t announce[4] = {0, 0, 0, 100};
            // Only the 4 length bytes go out, so the client sees a promised body that never
            // arrives once the socket closes on return.
            writeAll(client.fd, slate::ByteView(announce, 4));
            say("sent 4 length bytes");
            return {};
        }
        case LanIPAnswer::emptyFrame:
        case LanIPAnswer::hugeFrame: {
            slate::Bytes announce(4);
            // 0 and 16385 are the two lengths just outside what the client takes, per the answer
            // names; the connection is then held open so the client itself must give up.
            slate::writeBE32(announce.data(), answer == LanIPAnswer::emptyFrame ? 0 : 16385);
            writeAll(client.fd, announce);
            say("sent a bad length");
            holdUnlessStopped(holdSeconds);
            return {};
        }
        case LanIPAnswer::approve:
            break;
    }
    // Request fields are validated only on approve; a malformed request there ends the run with
    // makeGrant's message.
    auto grant = makeGrant(state, request);
    if (!grant) return std::unexpected(grant.error());
    const std::string text = grant->dump();
    slate::Bytes frame(4 + text.size());
    slate::writeBE32(frame.data(), static_cast<std::uint32_t>(text.size()));
    std::copy(text.begin(), text.end(), frame.begin() + 4);
    if (!writeAll(client.fd, frame)) return std::unexpected("cannot send the grant");
    say("granted host=" + state.identity().host);
    // Let the receiver read the whole frame before the close.
    ::shutdown(client.fd, SHUT_WR);
    std::uint8_t drain[64];
    while (::recv(client.fd, drain, sizeof drain, 0) > 0) {
    }
    return {};
}

}  // namespace samplehost
