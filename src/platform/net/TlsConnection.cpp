#include "platform/net/TlsConnection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/net/Endpoint.h"
#include "platform/net/SystemTrust.h"

#include <openssl/crypto.h>

namespace slate::net {

namespace {

// A relay connection ends on its own queue, which may still be finishing
// when the process exits; OpenSSL's clean-up at exit would free the locks
// such a late step still takes. The process's exit releases it all anyway,
// so OpenSSL is told before any other use to leave itself in place.
const bool tlsLibraryKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

// Pauses between attempts while the peer cannot be reached or the handshake
// fails.
constexpr double kRetryDelays[] = {1, 2, 4, 8};

// Offset of TLS statuses that are not certificate verification results.
constexpr int kTlsReasonBase = 10000;

bool isEndOfStream(const std::error_code& error) {
    return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

// The TLS status of a failed handshake or TLS read/write: the verification
// result when the certificate was refused, else the library's reason.
NetError tlsError(const std::error_code& error, SSL* ssl) {
    if (ssl) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            return NetError::tls(-static_cast<int>(verify),
                                 std::string("certificate not trusted: ") +
                                     X509_verify_cert_error_string(verify));
        }
    }
    if (error.category() == asio::error::get_ssl_category()) {
        return NetError::tls(-(kTlsReasonBase + ERR_GET_REASON(static_cast<unsigned long>(error.value()))),
                             error.message());
    }
    if (isEndOfStream(error)) return NetError::tls(-kTlsReasonBase, "connection closed during the TLS handshake");
    return NetError::from(error);
}

}  // namespace

// Shared state of one connection. Public calls may come from any thread;
// they touch only the fields under `mutex` and hand their work to the event
// loop. The stream, resolver and request queues are used on the loop only.
// Operations in flight hold the stream (it must outlive them, also when
// they are aborted) and this state weakly; closing the socket finishes
// them. Every user callback runs without the mutex held, and none once the
// owner is gone (`silenced`).
//
// The state holds the queue's lasting handle (DispatchQueue::shared()), so
// the event loop its stream belongs to lives as long as the stream does,
// also when the queue object is gone first; since nothing on the loop holds
// the state for long, a stopped loop never keeps it alive in a cycle.
struct TlsConnection::Impl : std::enable_shared_from_this<Impl> {
    struct PendingReceive {
        std::size_t minimum;
        std::size_t maximum;
        ReceiveCompletion completion;
    };
    struct PendingSend {
        std::shared_ptr<Bytes> data;
        SendCompletion completion;
    };

    mutable std::mutex mutex;
    StateHandler stateHandler;
    ConnectionState state = ConnectionState::setup;
    bool started = false;
    bool cancelRequested = false;
    bool silenced = false;
    asio::io_context* context = nullptr;
    std::vector<std::function<void()>> beforeStart;  // requests made before start()

    // Set at creation.
    std::string host;
    std::uint16_t port = 0;
    TlsParameters parameters;

    // Set by start(). Declared before the Asio objects, which must go first.
    std::shared_ptr<DispatchQueue> loop;

    // Event loop only.
    std::optional<NetError> failure;
    std::unique_ptr<asio::ssl::context> tls;
    std::shared_ptr<Stream> stream;
    std::unique_ptr<asio::ip::tcp::resolver> resolver;
    std::deque<PendingReceive> receives;
    std::deque<PendingSend> sends;
    bool ready = false;
    bool reading = false;
    bool writing = false;
    bool peerEnded = false;
    bool finished = false;  // failed or cancelled
    unsigned retries = 0;
    std::uint64_t attempt = 0;

    // Runs `work` on the loop, or keeps it for start(); dropped once the
    // queue stopped.
    void onLoop(std::function<void()> work) {
        std::shared_ptr<DispatchQueue> target;
        {
            std::lock_guard lock(mutex);
            if (context) target = loop;
            if (!target && !started) {
                beforeStart.push_back(std::move(work));
                return;
            }
        }
        if (target) target->async(std::move(work));
    }

    bool silent() const {
        std::lock_guard lock(mutex);
        return silenced;
    }

    void setState(ConnectionState next, const std::optional<NetError>& error = std::nullopt) {
        StateHandler handler;
        {
            std::lock_guard lock(mutex);
            if (silenced || cancelRequested) return;
            state = next;
            handler = stateHandler;
        }
        if (handler) handler(next, error);
    }

    std::optional<NetError> makeContext() {
        std::error_code error;
        tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
        if (!addSystemTrust(tls->native_handle())) error = std::make_error_code(std::errc::not_enough_memory);
        if (!error && parameters.extraCaFile) tls->load_verify_file(parameters.extraCaFile->string(), error);
        if (!error) tls->set_verify_mode(asio::ssl::verify_peer, error);
        if (error) return NetError::tls(-kTlsReasonBase, "cannot load the trusted certificates: " + error.message());
        return std::nullopt;
    }

    // Names the peer must prove: an IP address when the name is one, else a
    // DNS name, which also goes out as the server name indication.
    std::optional<NetError> configureStream() {
        SSL* ssl = stream->native_handle();
        const std::string& name = parameters.serverName.empty() ? host : parameters.serverName;
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        bool ok;
        if (Endpoint::parse(name, 0)) {
            ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ok = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1 &&
                 SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
        }
        if (!ok) return NetError::tls(-kTlsReasonBase, "the server name cannot be checked");
        return std::nullopt;
    }

    void begin() {
        if (finished || silent()) return;
        setState(ConnectionState::preparing);
        if (host.empty() || port == 0) return failWith(NetError::posix(EINVAL));
        if (auto error = makeContext()) return failWith(*error);
        dial();
    }

    void dial() {
        const std::uint64_t current = ++attempt;
        stream = std::make_shared<Stream>(*context, *tls);
        if (auto error = configureStream()) return failWith(*error);
        resolver = std::make_unique<asio::ip::tcp::resolver>(*context);
        resolver->async_resolve(
            host, std::to_string(port), asio::ip::tcp::resolver::numeric_service,
            [weak = weak_from_this(), current](const std::error_code& error,
                                               asio::ip::tcp::resolver::results_type results) {
                auto self = weak.lock();
                if (!self || self->finished || current != self->attempt) return;
                if (error) return self->attemptFailed(NetError::from(error), current);
                // The stream must outlive the operation.
                asio::async_connect(
                    self->stream->lowest_layer(), results,
                    [weak, stream = self->stream, current](const std::error_code& connectError,
                                                           const asio::ip::tcp::endpoint&) {
                        auto self = weak.lock();
                        if (!self || self->finished || current != self->attempt) return;
                        if (connectError) return self->attemptFailed(NetError::from(connectError), current);
                        self->handshake(current);
                    });
            });
    }

    void handshake(std::uint64_t current) {
        if (parameters.noDelay) {
            std::error_code ignored;
            stream->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
        }
        stream->async_handshake(
            asio::ssl::stream_base::client,
            [weak = weak_from_this(), stream = stream, current](const std::error_code& error) {
                auto self = weak.lock();
                if (!self || self->finished || current != self->attempt) return;
                if (error) return self->attemptFailed(tlsError(error, stream->native_handle()), current);
                self->retries = 0;
                self->ready = true;
                self->setState(ConnectionState::ready);
                self->pump();
            });
    }

    void attemptFailed(const NetError& error, std::uint64_t current) {
        if (!error.isTransientDialError(/*tlsIsTransient=*/true)) return failWith(error);
        std::error_code ignored;
        stream->lowest_layer().close(ignored);
        setState(ConnectionState::waiting, error);
        const double delay = kRetryDelays[std::min<std::size_t>(retries, std::size(kRetryDelays) - 1)];
        ++retries;
        loop->asyncAfter(delay, [weak = weak_from_this(), current] {
            auto self = weak.lock();
            if (!self || self->finished || current != self->attempt) return;
            self->setState(ConnectionState::preparing);
            self->dial();
        });
    }

    void pump() {
        if (!ready || finished) return;
        std::vector<ReceiveCompletion> atEnd;
        std::vector<ReceiveCompletion> invalid;
        while (!reading && !receives.empty()) {
            PendingReceive& next = receives.front();
            if (next.maximum == 0 || next.minimum > next.maximum) {
                invalid.push_back(std::move(next.completion));
                receives.pop_front();
            } else if (peerEnded) {
                atEnd.push_back(std::move(next.completion));
                receives.pop_front();
            } else {
                reading = true;
                startRead(next.minimum, next.maximum);
            }
        }
        if (!writing && !sends.empty()) {
            writing = true;
            auto data = sends.front().data;
            asio::async_write(*stream, asio::buffer(*data),
                              [weak = weak_from_this(), stream = stream, data](const std::error_code& error,
                                                                               std::size_t) {
                                  if (auto self = weak.lock()) self->onWritten(error);
                              });
        }
        for (auto& completion : invalid) {
            if (!silent()) completion({}, false, NetError::posix(EINVAL));
        }
        for (auto& completion : atEnd) {
            if (!silent()) completion({}, true, std::nullopt);
        }
    }

    void startRead(std::size_t minimum, std::size_t maximum) {
        auto buffer = std::make_shared<Bytes>(maximum);
        // TLS hands over one record (at most 16 KiB) per read; what has
        // already arrived beyond it is taken in the same completion, up to
        // the maximum, so a reader that asks for large pieces gets them.
        auto enough = [weak = weak_from_this(), minimum, maximum](const std::error_code& error,
                                                                 std::size_t got) -> std::size_t {
            if (error || got >= maximum) return 0;
            if (got < minimum) return maximum - got;
            auto self = weak.lock();
            if (!self || !self->stream) return 0;
            std::error_code ignored;
            const bool more = SSL_pending(self->stream->native_handle()) > 0 ||
                              self->stream->lowest_layer().available(ignored) > 0;
            return more ? maximum - got : 0;
        };
        asio::async_read(*stream, asio::buffer(*buffer), enough,
                         [weak = weak_from_this(), stream = stream, buffer](const std::error_code& error,
                                                                            std::size_t n) {
                             if (auto self = weak.lock()) self->onRead(*buffer, error, n);
                         });
    }

    void onRead(Bytes& buffer, const std::error_code& error, std::size_t count) {
        if (finished) return;
        reading = false;
        ReceiveCompletion completion = std::move(receives.front().completion);
        receives.pop_front();
        if (!error || isEndOfStream(error)) {
            if (error) peerEnded = true;
            Bytes data =
                count < buffer.size() / 2 ? Bytes(buffer.begin(), buffer.begin() + count) : std::move(buffer);
            data.resize(count);
            if (!silent()) completion(std::move(data), error.operator bool(), std::nullopt);
            return pump();
        }
        const NetError failed = dataError(error);
        if (!silent()) completion({}, false, failed);
        failWith(failed);
    }

    void onWritten(const std::error_code& error) {
        if (finished) return;
        writing = false;
        SendCompletion completion = std::move(sends.front().completion);
        sends.pop_front();
        if (!error) {
            if (completion && !silent()) completion(std::nullopt);
            return pump();
        }
        const NetError failed = dataError(error);
        if (completion && !silent()) completion(failed);
        failWith(failed);
    }

    NetError dataError(const std::error_code& error) {
        if (error.category() == asio::error::get_ssl_category()) return tlsError(error, nullptr);
        return NetError::from(error);
    }

    void closeSocket() {
        if (resolver) resolver->cancel();
        if (stream) {
            std::error_code ignored;
            stream->lowest_layer().close(ignored);
        }
    }

    void completeAll(const NetError& error) {
        auto takenReceives = std::move(receives);
        auto takenSends = std::move(sends);
        receives.clear();
        sends.clear();
        reading = writing = false;
        if (silent()) return;
        for (auto& receive : takenReceives) receive.completion({}, false, error);
        for (auto& send : takenSends) {
            if (send.completion) send.completion(error);
        }
    }

    void failWith(const NetError& error) {
        if (finished) return;
        finished = true;
        failure = error;
        StateHandler handler;
        {
            std::lock_guard lock(mutex);
            if (!silenced && !cancelRequested) {
                state = ConnectionState::failed;
                handler = stateHandler;
            }
        }
        closeSocket();
        completeAll(error);
        if (handler) handler(ConnectionState::failed, error);
    }

    void finishCancel() {
        closeSocket();
        const bool wasFinished = finished;
        finished = true;
        StateHandler handler;
        {
            std::lock_guard lock(mutex);
            if (silenced) return;
            state = ConnectionState::cancelled;
            handler = std::move(stateHandler);
            stateHandler = nullptr;
        }
        completeAll(NetError::cancelled());
        if (handler && !wasFinished) handler(ConnectionState::cancelled, std::nullopt);
    }

    // A request that arrives after the end is answered at once.
    std::optional<NetError> refusal() const {
        if (!finished) return std::nullopt;
        return failure ? *failure : NetError::cancelled();
    }
};

TlsConnection::TlsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<TlsConnection> TlsConnection::connect(std::string host, std::uint16_t port,
                                                      TlsParameters parameters) {
    auto impl = std::make_shared<Impl>();
    impl->host = std::move(host);
    impl->port = port;
    impl->parameters = std::move(parameters);
    return std::shared_ptr<TlsConnection>(new TlsConnection(std::move(impl)));
}

TlsConnection::~TlsConnection() {
    StateHandler dropped;
    std::vector<std::function<void()>> droppedRequests;
    std::shared_ptr<DispatchQueue> loop;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->silenced = true;
        dropped = std::move(impl_->stateHandler);
        if (impl_->context) loop = impl_->loop;
        droppedRequests.swap(impl_->beforeStart);
    }
    if (!loop) return;
    // The socket belongs to the event loop: closed right here on its thread,
    // otherwise there (the handle keeps the loop alive; on a stopped queue
    // the state goes now and closes the socket as it goes). The pending
    // completions are dropped with it, uncalled.
    auto close = [impl = impl_] {
        impl->finished = true;
        impl->closeSocket();
        impl->receives.clear();
        impl->sends.clear();
    };
    if (loop->isCurrent()) {
        close();
        return;
    }
    loop->async(std::move(close));
}

void TlsConnection::setStateUpdateHandler(StateHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->stateHandler = std::move(handler);
}

void TlsConnection::start(DispatchQueue& queue) {
    std::shared_ptr<DispatchQueue> loop = queue.shared();
    std::vector<std::function<void()>> deferred;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->started || impl_->cancelRequested || impl_->silenced) return;
        impl_->started = true;
        impl_->loop = loop;
        impl_->context = loop->ioContext();
        deferred.swap(impl_->beforeStart);
        if (!impl_->context) impl_->state = ConnectionState::failed;
    }
    if (!impl_->context) {
        // No event loop: fail on the queue, and answer what was requested.
        loop->async([weak = std::weak_ptr<Impl>(impl_)] {
            auto self = weak.lock();
            if (!self) return;
            StateHandler handler;
            {
                std::lock_guard lock(self->mutex);
                if (self->cancelRequested || self->silenced) return;
                handler = self->stateHandler;
            }
            if (handler) handler(ConnectionState::failed, NetError::posix(EINVAL));
        });
        return;
    }
    loop->async([impl = impl_] { impl->begin(); });
    for (auto& work : deferred) loop->async(std::move(work));
}

void TlsConnection::receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                            ReceiveCompletion completion) {
    const std::size_t minimum = std::max<std::size_t>(minimumIncompleteLength, 1);
    impl_->onLoop([impl = impl_, minimum, maximumLength, completion = std::move(completion)]() mutable {
        if (impl->silent()) return;
        if (auto refused = impl->refusal()) {
            if (completion) completion({}, false, *refused);
            return;
        }
        if (!completion) completion = [](Bytes, bool, const std::optional<NetError>&) {};
        impl->receives.push_back({minimum, maximumLength, std::move(completion)});
        impl->pump();
    });
}

void TlsConnection::send(Bytes data, SendCompletion completion) {
    impl_->onLoop([impl = impl_, data = std::make_shared<Bytes>(std::move(data)),
                   completion = std::move(completion)]() mutable {
        if (impl->silent()) return;
        if (auto refused = impl->refusal()) {
            if (completion) completion(*refused);
            return;
        }
        impl->sends.push_back({std::move(data), std::move(completion)});
        impl->pump();
    });
}

void TlsConnection::cancel() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->cancelRequested || impl_->silenced) return;
        if (!impl_->started) {
            // Never started: nothing to report on.
            impl_->cancelRequested = true;
            impl_->state = ConnectionState::cancelled;
            impl_->beforeStart.clear();
            return;
        }
    }
    // The flag is set on the loop, so a state change already under way
    // cannot slip in after the cancellation was reported.
    impl_->onLoop([impl = impl_] {
        impl->finishCancel();
        std::lock_guard lock(impl->mutex);
        impl->cancelRequested = true;
    });
}

ConnectionState TlsConnection::state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

}  // namespace slate::net
