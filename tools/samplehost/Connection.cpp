/*
 * Provides blocking TCP client connections with deadlines. dial resolves a host, tries each
 * address with a non-blocking connect bounded by one deadline, and returns the socket switched
 * back to blocking, with Nagle off and a 5-second send timeout. Connection owns its descriptor and
 * moves it, leaving -1 behind. Every read goes through waitReadable, which polls in slices of at
 * most 60 seconds until the deadline and stops early when stopSignal reports a signal. readSome
 * returns one recv's worth of bytes, and readExact repeats readSome until the count is met;
 * failures come back as IoError kinds timeout, closed or failed.
 */
#include "Connection.h"

#include "StopSignals.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace samplehost {
namespace {

// Reads errno, so it must be called straight after the failing call, before anything else can
// overwrite it.
IoError failure(const std::string& what) {
    return {IoError::Kind::failed, what + ": " + std::strerror(errno)};
}

// ceil keeps a 0.2 ms remainder at 1 ms rather than 0, which would make poll return at once. The
// clamp to 0..60000 turns a past deadline into 0, and a long wait becomes repeated slices.
int pollTimeout(SteadyTime deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// Connects `fd` without blocking past `deadline`.
bool connectBefore(int fd, const addrinfo& address, SteadyTime deadline, std::string& error) {
    // The original flags are saved so the socket can be made blocking again after a successful
    // connect; on failure the caller closes it anyway.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int result = ::connect(fd, address.ai_addr, address.ai_addrlen);
    // EINPROGRESS means the handshake is under way. Writability then signals that it ended, and
    // SO_ERROR tells whether it succeeded.
    if (result != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        do {
            result = ::poll(&p, 1, pollTimeout(deadline));
        } while (result < 0 && errno == EINTR);
        if (result == 0) {
            error = "timed out";
            return false;
        }
        int soError = 0;
        socklen_t length = sizeof soError;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
        // Either poll itself failed or the handshake ended in an error such as ECONNREFUSED; the
        // message comes from whichever errno applies.
        if (result < 0 || soError != 0) {
            error = std::strerror(result < 0 ? errno : soError);
            return false;
        }
    } else if (result != 0) {
        error = std::strerror(errno);
        return false;
    }
    ::fcntl(fd, F_SETFL, flags);
    return true;
}

}  // namespace

std::expected<Connection, std::string> Connection::dial(const Endpoint& endpoint,
                                                        std::chrono::milliseconds timeout) {
    // One deadline covers resolution and every address, so later addresses only get whatever time
    // is left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    addrinfo hints{};
    // AF_UNSPEC returns both IPv4 and IPv6 results, which are tried in the order getaddrinfo gives
    // them.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(endpoint.port);
    if (const int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return std::unexpected("cannot resolve " + endpoint.host + ": " + ::gai_strerror(rc));
    }
    // Owning the list this way frees it on every return path, including the success return from
    // inside the loop.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    // Each failed address overwrites this, so the final message names the last failure. It stays
    // "no address" only when the list holds nothing usable.
    std::string error = "no address";
    for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        if (connectBefore(fd, *a, deadline, error)) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            timeval sendTimeout{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
            return Connection(fd);
        }
        ::close(fd);
    }
    return std::unexpected("cannot connect to " + endpoint.host + ":" + port + ": " + error);
}

// The source is left at -1, so its destructor closes nothing.
Connection::Connection(Connection&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without the self-check, close() would release the descriptor that is about to be kept.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::close() {
    // Resetting to -1 makes repeated calls and the later destructor harmless.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::expected<void, IoError> Connection::writeAll(slate::ByteView bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return std::unexpected(IoError{IoError::Kind::timeout, "send timed out"});
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            return std::unexpected(IoError{IoError::Kind::closed, "connection closed by the receiver"});
        }
        if (n <= 0) return std::unexpected(failure("send"));
        at += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<bool, IoError> Connection::waitReadable(SteadyTime deadline) {
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        const int result = ::poll(&p, 1, pollTimeout(deadline));
        // A positive result also covers POLLHUP and POLLERR; the following recv reports those as
        // closed or failed.
        if (result > 0) return true;
        if (result == 0) {
            // A result of 0 before the deadline only means one capped slice ran out.
            if (std::chrono::steady_clock::now() >= deadline) return false;
            continue;  // poll's timeout is capped; keep waiting
        }
        if (errno != EINTR) return std::unexpected(failure("poll"));
        // An EINTR with no stop signal pending just polls again.
        if (const int signal = stopSignal(); signal != 0)
            return std::unexpected(IoError{IoError::Kind::closed, "stopped by signal " + std::to_string(signal)});
    }
}

std::expected<slate::Bytes, IoError> Connection::readSome(std::size_t max, SteadyTime deadline) {
    auto ready = waitReadable(deadline);
    if (!ready) return std::unexpected(ready.error());
    // Reaching the deadline with nothing readable returns empty bytes, not an error; readExact
    // turns that into a timeout.
    if (!*ready) return slate::Bytes();
    // The buffer is sized to max and then shrunk to what recv actually delivered.
    slate::Bytes out(max);
    for (;;) {
        const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // A recv result of 0 is the peer's orderly shutdown.
        if (n == 0)
            return std::unexpected(IoError{IoError::Kind::closed, "connection closed by the receiver"});
        if (n < 0 && errno == ECONNRESET) {
            return std::unexpected(IoError{IoError::Kind::closed, "connection reset by the receiver"});
        }
        if (n < 0) return std::unexpected(failure("recv"));
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
}

// Each step asks only for the missing bytes, so it never reads past count, and every step shares
// the same deadline. Bytes already gathered are discarded when an error returns.
std::expected<slate::Bytes, IoError> Connection::readExact(std::size_t count, SteadyTime deadline) {
    slate::Bytes out;
    out.reserve(count);
    while (out.size() < count) {
        auto chunk = readSome(count - out.size(), deadline);
        if (!chunk) return std::unexpected(chunk.error());
        if (chunk->empty()) return std::unexpected(IoError{IoError::Kind::timeout, "timed out"});
        out.insert(out.end(), chunk->begin(), chunk->end());
    }
    return out;
}

}  // namespace samplehost
