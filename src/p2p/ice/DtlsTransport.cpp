/*
 * Runs DTLS 1.2 on OpenSSL without a socket. Incoming datagrams are written into a memory BIO, and
 * a custom write BIO collects each record write as its own datagram in outgoing_; flush hands
 * those to sendDatagram. start must run before receive, send or tick. receive drives the handshake
 * and, once connected, reads application data. tick handles retransmission timeouts until the
 * connection is up. Handshake datagrams with no path yet are held, at most 16 of them, until
 * pathReady. failed_ is terminal and is set by any hard error or by close.
 */
#include "p2p/ice/DtlsTransport.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>

#include "p2p/ice/LibraryLog.h"

namespace slate::ice {

namespace {
// Used both as the answer to MTU queries and as the MTU set on the session, so records stay within
// 1200 bytes.
constexpr long kMtu = 1200;
}

// Each write from OpenSSL becomes a separate datagram. The BIO data is the transport attached in
// start, and a null pointer makes the write fail.
int dtlsBioWrite(BIO* bio, const char* data, int length) {
    auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
    if (self == nullptr || length < 0) return -1;
    // The bytes are copied, because OpenSSL's buffer is not kept after the call.
    self->outgoing_.emplace_back(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + length);
    return length;
}

namespace {

// Flush succeeds at once because writes are already collected outside the BIO. The pending counts
// are 0 because the BIO buffers nothing itself.
long dtlsBioCtrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU: return kMtu;
        case BIO_CTRL_WPENDING:
        case BIO_CTRL_PENDING: return 0;
        default: return 0;
    }
}

// Marked initialised immediately; the transport pointer is attached later with BIO_set_data.
int dtlsBioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The method table is immutable once made; one serves every transport.
BIO_METHOD* datagramWriteMethod() {
    static BIO_METHOD* method = [] {
        // Built once by the function-local static, even if several threads call this for the first
        // time at once.
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ice datagram out");
        BIO_meth_set_write(m, dtlsBioWrite);
        BIO_meth_set_ctrl(m, dtlsBioCtrl);
        BIO_meth_set_create(m, dtlsBioCreate);
        return m;
    }();
    return method;
}

}  // namespace

std::string certificateFingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest returns an empty string, which then differs in size from any non-empty
    // expected fingerprint.
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
    std::string out;
    char hex[4];
    for (unsigned int i = 0; i < length; ++i) {
        // A colon goes before every byte except the first, so 32 SHA-256 bytes give 95 characters.
        std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", digest[i]);
        out += hex;
    }
    return out;
}

Result<std::shared_ptr<DtlsCertificate>, DtlsError> DtlsCertificate::generate() {
    // The constructor is private, so make_shared cannot be used. The shared_ptr still frees the
    // key and certificate on every failure return below.
    std::shared_ptr<DtlsCertificate> cert(new DtlsCertificate());
    cert->key_ = EVP_EC_gen("P-256");
    cert->x509_ = X509_new();
    if (!cert->key_ || !cert->x509_) return fail(DtlsError::certificate);
    // Version value 2 denotes an X.509 v3 certificate.
    X509_set_version(cert->x509_, 2);
    uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    // The serial is limited to 63 random bits.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert->x509_), serial >> 1);
    // Valid from one hour ago until 30 days from now, so a peer whose clock is slightly behind
    // still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert->x509_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert->x509_), 30L * 24 * 3600);
    X509_set_pubkey(cert->x509_, cert->key_);
    X509_NAME* name = X509_get_subject_name(cert->x509_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("slate"), -1, -1, 0);
    // Issuer equals subject, which makes the certificate self-signed.
    X509_set_issuer_name(cert->x509_, name);
    if (X509_sign(cert->x509_, cert->key_, EVP_sha256()) == 0) return fail(DtlsError::certificate);
    cert->fingerprint_ = certificateFingerprint(cert->x509_);
    return cert;
}

DtlsCertificate::~DtlsCertificate() {
    X509_free(x509_);
    EVP_PKEY_free(key_);
}

DtlsTransport::DtlsTransport(std::shared_ptr<DtlsCertificate> certificate, bool client, std::string remoteFingerprint,
                             Callbacks callbacks)
    : certificate_(std::move(certificate)),
      client_(client),
      remoteFingerprint_(std::move(remoteFingerprint)),
      callbacks_(std::move(callbacks)) {}

DtlsTransport::~DtlsTransport() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
}

int DtlsTransport::verifyCertificate(X509_STORE_CTX* store, void* arg) {
    // The certificate is self-signed; what authenticates the peer is the
    // fingerprint it committed to in its description.
    auto* self = static_cast<DtlsTransport*>(arg);
    X509* peer = X509_STORE_CTX_get0_cert(store);
    // A missing peer certificate, or no expected fingerprint, refuses the handshake.
    if (peer == nullptr || self->remoteFingerprint_.empty()) return 0;
    std::string actual = certificateFingerprint(peer);
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (actual.size() != self->remoteFingerprint_.size() ||
        CRYPTO_memcmp(actual.data(), self->remoteFingerprint_.data(), actual.size()) != 0) {
        logLine(LogLevel::error, "DTLS certificate fingerprint mismatch");
        return 0;
    }
    return 1;
}

Status<DtlsError> DtlsTransport::start() {
    ctx_ = SSL_CTX_new(DTLS_method());
    if (!ctx_) return fail(DtlsError::setup);
    // Setting both bounds pins the protocol to exactly DTLS 1.2.
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
    // SSL_OP_NO_QUERY_MTU makes OpenSSL use the MTU set below instead of querying the BIO; session
    // tickets are turned off.
    SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
    SSL_CTX_set_cipher_list(ctx_, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                                  "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA");
    SSL_CTX_set1_groups_list(ctx_, "P-256:X25519:P-384");
    // No media travels here, but some stacks refuse a handshake that does
    // not negotiate an SRTP profile, as browsers always do.
    SSL_CTX_set_tlsext_use_srtp(ctx_, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
    if (SSL_CTX_use_certificate(ctx_, certificate_->x509()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, certificate_->key()) != 1)
        return fail(DtlsError::setup);
    // A peer certificate is required on both sides. The callback set next replaces chain
    // verification entirely.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx_, &DtlsTransport::verifyCertificate, this);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return fail(DtlsError::setup);
    in_ = BIO_new(BIO_s_mem());
    // An empty memory BIO reports a retry instead of EOF, so a used-up datagram yields WANT_READ
    // rather than an error.
    BIO_set_mem_eof_return(in_, -1);
    BIO* out = BIO_new(datagramWriteMethod());
    BIO_set_data(out, this);
    // ssl_ takes ownership of both BIOs, and SSL_free in the destructor releases them.
    SSL_set_bio(ssl_, in_, out);
    SSL_set_mtu(ssl_, kMtu);
    DTLS_set_link_mtu(ssl_, kMtu);
    if (client_)
        SSL_set_connect_state(ssl_);
    else
        SSL_set_accept_state(ssl_);
    // Only the client sends first; a server waits in receive for the ClientHello.
    if (client_) afterOperation(SSL_do_handshake(ssl_));
    return {};
}

void DtlsTransport::flush() {
    // clear() leaves the moved-from member in a defined empty state, ready for the records written
    // during these callbacks.
    auto out = std::move(outgoing_);
    outgoing_.clear();
    for (auto& d : out) {
        // Held datagrams are kept only before the connection is up, and only the first 16 are
        // kept.
        bool sent = callbacks_.sendDatagram && callbacks_.sendDatagram(d);
        // A reply to the peer's first flight can be ready before our own
        // checks have validated the path; keep it rather than wait a full
        // retransmission timeout once the path is there.
        if (!sent && !connected_ && held_.size() < 16) held_.push_back(std::move(d));
    }
}

void DtlsTransport::pathReady() {
    // Each held datagram is offered exactly once; a send failure here is not held again.
    auto held = std::move(held_);
    held_.clear();
    for (const auto& d : held)
        if (callbacks_.sendDatagram) callbacks_.sendDatagram(d);
}

void DtlsTransport::afterOperation(int result) {
    flush();
    // A positive result means success. WANT_READ and WANT_WRITE below mean waiting for more
    // datagrams or for the timer.
    if (result > 0) return;
    int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
    // Empties the thread's OpenSSL error queue so that a later SSL_get_error is not confused by
    // stale entries.
    ERR_clear_error();
    // onFailed is reported at most once.
    if (!failed_) {
        failed_ = true;
        if (callbacks_.onFailed) callbacks_.onFailed(error == SSL_ERROR_ZERO_RETURN ? "closed" : "handshake failed");
    }
}

void DtlsTransport::drainReads() {
    // The buffer is larger than the plaintext of any single record.
    uint8_t buffer[65536];
    while (!failed_) {
        int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0) {
            afterOperation(n);
            return;
        }
        // Records produced while reading, such as alerts, are sent before the data is passed up.
        flush();
        if (callbacks_.onData) callbacks_.onData(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    }
}

void DtlsTransport::receive(std::span<const uint8_t> datagram) {
    if (!ssl_ || failed_) return;
    // The whole datagram goes in before the handshake or read step runs.
    BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
    if (!connected_) {
        int r = SSL_do_handshake(ssl_);
        afterOperation(r);
        // The first successful handshake reports onConnected exactly once. Application data in the
        // same datagram is then read right away by drainReads.
        if (r == 1 && !failed_) {
            connected_ = true;
            if (callbacks_.onConnected) callbacks_.onConnected();
        }
        if (!connected_) return;
    }
    drainReads();
    // Leftover bytes of a datagram that could not be used are dropped so the
    // next datagram starts clean.
    (void)BIO_reset(in_);
}

bool DtlsTransport::send(std::span<const uint8_t> data) {
    // Refused before the handshake completes and after a failure or close.
    if (!connected_ || failed_) return false;
    int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    afterOperation(n);
    return n > 0;
}

void DtlsTransport::close() {
    if (!ssl_ || failed_) return;
    if (connected_) {
        // Sends close_notify without waiting for the peer's reply. failed_ then stops every later
        // receive, send and tick.
        SSL_shutdown(ssl_);
        flush();
    }
    failed_ = true;
}

void DtlsTransport::tick() {
    if (!ssl_ || connected_ || failed_) return;
    // A positive return means a flight was retransmitted, which flush then sends.
    if (DTLSv1_handle_timeout(ssl_) > 0) flush();
}

}  // namespace slate::ice
