#pragma once
// DTLS 1.2 over the ICE path with OpenSSL 3. Records go in through a memory
// BIO and come out through a BIO that keeps each datagram separate, so the
// transport never touches a socket. The peer's certificate is accepted only
// when its SHA-256 fingerprint equals the one in the remote description.
// Loop thread only.

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "p2p/ice/IoLoop.h"
#include "platform/Result.h"

namespace slate::ice {

enum class DtlsError { certificate, setup };

// A self-signed ECDSA P-256 certificate, one per connection.
class DtlsCertificate {
public:
    static Result<std::shared_ptr<DtlsCertificate>, DtlsError> generate();
    ~DtlsCertificate();
    // "AB:CD:..." upper-case hex of the SHA-256 of the DER form.
    const std::string& fingerprint() const { return fingerprint_; }
    X509* x509() const { return x509_; }
    EVP_PKEY* key() const { return key_; }

private:
    DtlsCertificate() = default;
    X509* x509_ = nullptr;
    EVP_PKEY* key_ = nullptr;
    std::string fingerprint_;
};

std::string certificateFingerprint(X509* certificate);

class DtlsTransport {
public:
    struct Callbacks {
        // False when there is no path yet; the datagram is kept for pathReady().
        std::function<bool(std::span<const uint8_t>)> sendDatagram;
        std::function<void()> onConnected;
        std::function<void(std::span<const uint8_t>)> onData;
        std::function<void(const char* reason)> onFailed;  // handshake refused, fingerprint mismatch, closed
    };

    DtlsTransport(std::shared_ptr<DtlsCertificate> certificate, bool client, std::string remoteFingerprint,
                  Callbacks callbacks);
    ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    Status<DtlsError> start();
    void receive(std::span<const uint8_t> datagram);
    bool send(std::span<const uint8_t> data);
    void tick();
    // Sends close_notify; nothing is sent or delivered afterwards.
    void close();
    // The ICE path came up: sends the handshake datagrams that found none.
    void pathReady();
    bool connected() const { return connected_; }
    bool client() const { return client_; }

private:
    static int verifyCertificate(X509_STORE_CTX* store, void* arg);
    void flush();
    void afterOperation(int result);
    void drainReads();

    std::shared_ptr<DtlsCertificate> certificate_;
    bool client_;
    std::string remoteFingerprint_;
    Callbacks callbacks_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;   // owned by ssl_
    bool connected_ = false;
    bool failed_ = false;
    std::vector<std::vector<uint8_t>> outgoing_;
    std::vector<std::vector<uint8_t>> held_;  // handshake datagrams that had no path (bounded)

    friend int dtlsBioWrite(BIO*, const char*, int);
};

}  // namespace slate::ice
