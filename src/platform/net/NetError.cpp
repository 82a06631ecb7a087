/*
 * Builds NetError values from errno values, asio error codes and TLS status codes. It also decides
 * which dial failures a connection should wait out and retry.
 */
#include "platform/net/NetError.h"

#include <asio/error.hpp>
#include <cerrno>
#include <cstring>

namespace slate::net {

NetError NetError::posix(int errnoValue) {
    return NetError{Domain::posix, errnoValue, std::strerror(errnoValue)};
}

NetError NetError::from(const std::error_code& error) {
    // Resolver categories are checked first, so their EAI-style codes keep the dns domain and are
    // not read as errno values.
    if (error.category() == asio::error::get_addrinfo_category() ||
        error.category() == asio::error::get_netdb_category()) {
        return NetError{Domain::dns, error.value(), error.message()};
    }
    // The abort code is checked before the system categories, so it always becomes cancelled(),
    // which isCancelled recognizes.
    if (error == asio::error::operation_aborted) return cancelled();
    if (error.category() == asio::error::get_system_category() ||
        error.category() == std::system_category() || error.category() == std::generic_category()) {
        return posix(error.value());
    }
    // An error from any other category becomes EIO but keeps its own message text.
    return NetError{Domain::posix, EIO, error.message()};
}

NetError NetError::tls(int status, std::string description) {
    return NetError{Domain::tls, status, std::move(description)};
}

const char* NetError::domainName() const {
    switch (domain) {
        case Domain::dns:
            return "dns";
        case Domain::tls:
            return "tls";
        case Domain::posix:
            break;
    }
    return "posix";
}

bool NetError::isTransientDialError(bool tlsIsTransient) const {
    if (domain == Domain::dns) return true;
    if (domain == Domain::tls) return tlsIsTransient;
    // Only these errno values mean the peer or the network may not be reachable yet; every other
    // posix code is final.
    switch (code) {
        case ECONNREFUSED:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ETIMEDOUT:
        case ENETDOWN:
        case EHOSTDOWN:
        case EADDRNOTAVAIL:
            return true;
        default:
            return false;
    }
}

}  // namespace slate::net
