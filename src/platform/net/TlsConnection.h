#pragma once
// One TLS client connection over TCP (OpenSSL through Asio), dialled with
// connect(). It has the life cycle and the calls of TcpConnection: setup ->
// preparing -> ready, waiting in between while the peer cannot be reached or
// the TLS handshake fails (it keeps retrying until it gets through or is
// cancelled), failed(error) on other socket errors, cancelled once after
// cancel(). Every handler and completion runs on the queue given to start().
//
// The peer's certificate is always verified: against the system's trust
// store plus, when given, an extra authority file, and against the server
// name (a DNS name, or an IP address when the host is one). Nothing turns
// verification off. A handshake that fails, verification included, is
// reported as waiting with a TLS error (NetError::Domain::tls); what to do
// about it is the owner's choice. TLS 1.2 is the lowest version offered.
//
// Reads and writes may be requested at any time, also before the connection
// is ready; they are carried out in the order requested. Destroying the
// connection (dropping the last reference) closes the socket and silences
// every handler and pending completion; cancel() instead completes what is
// pending with a cancellation error first. A connection keeps the event loop
// of its queue alive (DispatchQueue::shared()), so it may outlive the queue
// object: once the queue stopped nothing of it runs.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "platform/DispatchQueue.h"
#include "platform/net/NetError.h"
#include "platform/net/TcpConnection.h"

namespace slate::net {

struct TlsParameters {
    // The name the certificate must carry, sent as the server name
    // indication when it is a DNS name (never for an IP address); empty
    // means the host that is dialled.
    std::string serverName;
    // Authorities trusted besides the system's (tests bring their own CA).
    std::optional<std::filesystem::path> extraCaFile;
    bool noDelay = true;  // TCP_NODELAY
};

class TlsConnection : public std::enable_shared_from_this<TlsConnection> {
public:
    using StateHandler = TcpConnection::StateHandler;
    using ReceiveCompletion = TcpConnection::ReceiveCompletion;
    using SendCompletion = TcpConnection::SendCompletion;

    static std::shared_ptr<TlsConnection> connect(std::string host, std::uint16_t port,
                                                  TlsParameters parameters = {});

    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    void setStateUpdateHandler(StateHandler handler);

    // Starts dialling; `queue` must run an event loop (otherwise the
    // connection fails with EINVAL). Later calls do nothing.
    void start(DispatchQueue& queue);

    // Completes once at least `minimumIncompleteLength` bytes of plaintext
    // arrived (at most `maximumLength`), or fewer when the peer ended the
    // stream first (with or without a TLS close notification).
    void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                 ReceiveCompletion completion);
    // Writes all of `data` after everything sent before; the completion runs
    // once TLS handed the bytes to the kernel, or with the error that
    // stopped them.
    void send(Bytes data, SendCompletion completion = {});

    // Closes the connection from any thread. Pending reads and sends complete
    // with ECANCELED, then the state becomes cancelled; nothing follows.
    void cancel();

    ConnectionState state() const;

    struct Impl;

private:
    explicit TlsConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace slate::net
