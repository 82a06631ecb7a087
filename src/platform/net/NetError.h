#pragma once
// The error value every network object reports: where the code comes from
// (the operating system's errno, the name resolver's EAI_* code, or the TLS
// layer's status) and a text that can be shown to the user as is.

#include <string>
#include <system_error>

namespace slate::net {

struct NetError {
    // TLS codes are negative: minus the certificate verification result
    // (X509_V_ERR_*) when the peer's certificate did not verify, else minus
    // (10000 + the TLS library's reason code) for other handshake failures.
    enum class Domain { posix, dns, tls };

    Domain domain = Domain::posix;
    int code = 0;
    std::string description;

    static NetError posix(int errnoValue);
    // Converts an error from the socket layer; resolver failures keep their
    // resolver code, everything else is taken as an errno value.
    static NetError from(const std::error_code& error);
    static NetError cancelled() { return posix(ECANCELED); }
    static NetError tls(int status, std::string description);

    // "posix", "dns" or "tls".
    const char* domainName() const;
    bool isCancelled() const { return domain == Domain::posix && code == ECANCELED; }
    // A dial error after which a connection waits and tries again rather
    // than failing: the peer or the network may simply not be there yet.
    // Resolver errors count; TLS errors count only for dialers that retry
    // the handshake (`tlsIsTransient`).
    bool isTransientDialError(bool tlsIsTransient = false) const;

    friend bool operator==(const NetError& a, const NetError& b) {
        return a.domain == b.domain && a.code == b.code;
    }
};

}  // namespace slate::net
