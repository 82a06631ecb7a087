#include "Relay.h"

#include <asio/read_until.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <deque>
#include <iostream>

#include "Tamper.h"

namespace testrelay {

namespace {

constexpr std::size_t kHelloLimit = 4096;
constexpr std::size_t kReadChunk = 65536;
constexpr auto kCoalesceWindow = std::chrono::milliseconds(30);
constexpr std::size_t kCoalesceLimit = 1 << 20;
const char* const kListenerNames[2] = {"media", "signal"};

bool isRoomName(const std::string& room) {
    if (room.size() != 64) return false;
    for (char c : room) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

// One client connection. Reading from it forwards to its partner; writing
// to it drains its own queue, one write at a time. A chunk read from one
// side is read again only after the partner took it (written, or buffered
// while coalescing), so a slow reader slows the writer down.
struct Relay::Session : std::enable_shared_from_this<Session> {
    Session(Relay& relay, std::size_t listener, asio::ip::tcp::socket socket)
        : relay(relay), listener(listener), stream(std::move(socket), relay.tls_), coalesceTimer(relay.loop_) {}

    Relay& relay;
    const std::size_t listener;
    asio::ssl::stream<asio::ip::tcp::socket> stream;
    asio::streambuf hello{kHelloLimit};
    std::string role;
    std::string room;
    std::weak_ptr<Session> partner;
    bool closed = false;
    bool isTarget = false;  // the knobs act on bytes written to this session
    std::unique_ptr<Tamper> tamper;

    // Writing.
    struct Write {
        slate::Bytes bytes;
        std::function<void()> done;
        bool endAfter = false;
    };
    std::deque<Write> writes;
    bool writing = false;
    // Coalescing: the ready line waits for the first forwarded bytes, and
    // forwarded bytes wait a short window to go out together.
    bool holdReady = false;
    slate::Bytes heldReady;
    slate::Bytes burst;
    std::vector<std::function<void()>> burstWaiters;
    asio::steady_timer coalesceTimer;
    bool burstArmed = false;

    std::string label() const {
        return std::string(kListenerNames[listener]) + "/" + (role.empty() ? "?" : role);
    }

    void begin() {
        stream.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](const std::error_code& error) {
            if (error) return self->end("handshake: " + error.message());
            self->readHello();
        });
    }

    void readHello() {
        asio::async_read_until(stream, hello, '\n',
                               [self = shared_from_this()](const std::error_code& error, std::size_t length) {
                                   if (error) return self->end("hello: " + error.message());
                                   self->onHello(length);
                               });
    }

    void onHello(std::size_t length) {
        std::string line(asio::buffers_begin(hello.data()), asio::buffers_begin(hello.data()) + length - 1);
        hello.consume(length);
        auto json = nlohmann::json::parse(line, nullptr, false);
        relay.transcript_.write("hello", {{"port", kListenerNames[listener]},
                                          {"line", json.is_discarded() ? nlohmann::json(line) : json}});
        if (!json.is_object() || !json.contains("v") || !json["v"].is_number_integer() || json["v"] != 1 ||
            !json.contains("room") || !json["room"].is_string() || !json.contains("role") ||
            !json["role"].is_string()) {
            return end("malformed hello");
        }
        room = json["room"].get<std::string>();
        role = json["role"].get<std::string>();
        if (!isRoomName(room) || (role != "mac" && role != "ipad")) return end("malformed hello");
        relay.joined(shared_from_this());
    }

    // The ready line, respecting the knobs; then both directions flow.
    void startPiping() {
        const Options& o = relay.options_;
        if (o.noReady) {
            relay.transcript_.write("ready-withheld", {{"to", label()}});
        } else {
            auto send = [self = shared_from_this()] {
                if (self->closed) return;
                const Options& options = self->relay.options_;
                std::string line = options.readyLine && self->isTarget ? *options.readyLine + "\n" : std::string("READY\n");
                slate::Bytes bytes(line.begin(), line.end());
                self->relay.transcript_.write("ready", {{"to", self->label()}});
                if (self->isTarget && options.coalesce) {
                    self->holdReady = true;
                    self->heldReady = std::move(bytes);
                } else {
                    self->enqueue(std::move(bytes), {}, false);
                }
                // Leftover bytes after the hello line belong to the peer.
                self->readMore();
            };
            if (o.readyDelay > 0) {
                auto timer = std::make_shared<asio::steady_timer>(
                    relay.loop_, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(o.readyDelay)));
                timer->async_wait([timer, send](const std::error_code&) { send(); });
            } else {
                send();
            }
        }
    }

    void readMore() {
        if (closed) return;
        if (hello.size() > 0) {
            slate::Bytes leftover(asio::buffers_begin(hello.data()), asio::buffers_end(hello.data()));
            hello.consume(hello.size());
            return forward(std::move(leftover));
        }
        auto buffer = std::make_shared<slate::Bytes>(kReadChunk);
        stream.async_read_some(asio::buffer(*buffer), [self = shared_from_this(), buffer](const std::error_code& error,
                                                                                           std::size_t n) {
            if (self->closed) return;
            if (error) return self->end(error == asio::error::eof || error == asio::ssl::error::stream_truncated
                                            ? "peer closed"
                                            : "read: " + error.message());
            buffer->resize(n);
            self->forward(std::move(*buffer));
        });
    }

    void forward(slate::Bytes bytes) {
        auto to = partner.lock();
        if (!to || to->closed) return end("partner gone");
        relay.transcript_.write("forward", {{"from", label()}, {"to", to->label()}, {"bytes", bytes.size()}});
        to->deliver(std::move(bytes), [self = shared_from_this()] { self->readMore(); });
    }

    // Bytes from the partner, to be written here.
    void deliver(slate::Bytes bytes, std::function<void()> done) {
        if (closed) return;
        bool endAfter = false;
        if (tamper) {
            auto out = tamper->process(bytes);
            for (auto& note : out.notes) relay.transcript_.write("knob", {{"to", label()}, {"what", note}});
            bytes = std::move(out.bytes);
            endAfter = out.endAfterWrite;
        }
        if (isTarget && relay.options_.coalesce) {
            if (holdReady) {
                burst.insert(burst.begin(), heldReady.begin(), heldReady.end());
                holdReady = false;
            }
            burst.insert(burst.end(), bytes.begin(), bytes.end());
            if (endAfter) {
                slate::Bytes all = std::move(burst);
                burst.clear();
                return enqueue(std::move(all), std::move(done), true);
            }
            if (burst.size() < kCoalesceLimit) {
                done();
            } else {
                burstWaiters.push_back(std::move(done));
            }
            if (!burstArmed) {
                burstArmed = true;
                coalesceTimer.expires_after(kCoalesceWindow);
                coalesceTimer.async_wait([self = shared_from_this()](const std::error_code& error) {
                    if (error || self->closed) return;
                    self->burstArmed = false;
                    auto waiters = std::move(self->burstWaiters);
                    self->burstWaiters.clear();
                    slate::Bytes all = std::move(self->burst);
                    self->burst.clear();
                    self->enqueue(std::move(all), [waiters] {
                        for (auto& waiter : waiters) waiter();
                    }, false);
                });
            }
            return;
        }
        enqueue(std::move(bytes), std::move(done), endAfter);
    }

    void enqueue(slate::Bytes bytes, std::function<void()> done, bool endAfter) {
        if (isTarget && relay.options_.fragment && bytes.size() > 1) {
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                const bool last = i + 1 == bytes.size();
                writes.push_back({slate::Bytes{bytes[i]}, last ? std::move(done) : nullptr, last && endAfter});
            }
        } else {
            writes.push_back({std::move(bytes), std::move(done), endAfter});
        }
        pump();
    }

    void pump() {
        if (writing || writes.empty() || closed) return;
        writing = true;
        auto data = std::make_shared<slate::Bytes>(std::move(writes.front().bytes));
        asio::async_write(stream, asio::buffer(*data), [self = shared_from_this(), data](const std::error_code& error,
                                                                                          std::size_t) {
            if (self->closed) return;
            self->writing = false;
            Write done = std::move(self->writes.front());
            self->writes.pop_front();
            if (error) return self->end("write: " + error.message());
            if (done.endAfter) return self->end("knob");
            if (done.done) done.done();
            self->pump();
        });
    }

    // Ends this connection and its partner's.
    void end(const std::string& reason) {
        if (closed) return;
        closed = true;
        relay.transcript_.write("close", {{"who", label()}, {"reason", reason}});
        std::error_code ignored;
        coalesceTimer.cancel();
        // A plain end of stream first: closing a socket with unread input
        // would reset the connection, and the client would see a network
        // error instead of the end. The socket closes a moment later.
        stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        auto linger = std::make_shared<asio::steady_timer>(relay.loop_, std::chrono::seconds(1));
        linger->async_wait([self = shared_from_this(), linger](const std::error_code&) {
            std::error_code closeError;
            self->stream.lowest_layer().close(closeError);
        });
        auto self = shared_from_this();  // the room may hold the last reference
        relay.left(*this);
        if (auto other = partner.lock()) other->end("partner closed");
    }
};

Relay::Relay(asio::io_context& loop, Options options)
    : loop_(loop),
      options_(std::move(options)),
      transcript_(options_.transcript),
      tls_(asio::ssl::context::tls_server) {}

Relay::~Relay() = default;

std::expected<void, std::string> Relay::start() {
    if (!transcript_.ok()) return std::unexpected("cannot write the transcript file");
    std::error_code error;
    tls_.use_certificate_chain_file(options_.certificate.string(), error);
    if (!error) tls_.use_private_key_file(options_.key.string(), asio::ssl::context::pem, error);
    if (error) return std::unexpected("certificate or key: " + error.message());
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);

    const auto address = asio::ip::make_address(options_.bind, error);
    if (error) return std::unexpected("--bind: " + error.message());
    const std::uint16_t ports[2] = {options_.mediaPort, options_.signalPort};
    for (std::size_t i = 0; i < 2; ++i) {
        auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(loop_);
        asio::ip::tcp::endpoint endpoint(address, ports[i]);
        acceptor->open(endpoint.protocol(), error);
        if (!error) acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
        if (!error) acceptor->bind(endpoint, error);
        if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
        if (error) return std::unexpected(std::string(kListenerNames[i]) + " port: " + error.message());
        listeners_[i] = std::move(acceptor);
        accept(i);
    }
    return {};
}

std::uint16_t Relay::mediaPort() const {
    return listeners_[0]->local_endpoint().port();
}

std::uint16_t Relay::signalPort() const {
    return listeners_[1]->local_endpoint().port();
}

void Relay::accept(std::size_t listener) {
    listeners_[listener]->async_accept([this, listener](const std::error_code& error, asio::ip::tcp::socket socket) {
        if (!error) {
            std::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            std::make_shared<Session>(*this, listener, std::move(socket))->begin();
        }
        if (error != asio::error::operation_aborted) accept(listener);
    });
}

void Relay::joined(const std::shared_ptr<Session>& session) {
    Room& room = rooms_[{session->listener, session->room}];
    std::shared_ptr<Session>& slot = session->role == "mac" ? room.mac : room.ipad;
    if (slot && !slot->closed) {
        // One connection per role and room: the newcomer is refused.
        return session->end("role already present in the room");
    }
    slot = session;
    if (room.mac && room.ipad) paired(room.mac, room.ipad);
}

void Relay::paired(const std::shared_ptr<Session>& mac, const std::shared_ptr<Session>& ipad) {
    mac->partner = ipad;
    ipad->partner = mac;
    TamperKnobs knobs{options_.flipRecord, options_.injectRecord, options_.dropMidRecord, options_.closeAfter};
    auto& target = options_.target == "mac" ? mac : ipad;
    target->isTarget = true;
    if (knobs.any()) target->tamper = std::make_unique<Tamper>(knobs);
    transcript_.write("paired", {{"port", kListenerNames[mac->listener]}, {"room", mac->room}});
    // The non-target side first, so that with coalescing the target's ready
    // line can travel together with the peer's first bytes.
    (target == mac ? ipad : mac)->startPiping();
    target->startPiping();
}

void Relay::left(Session& session) {
    if (session.room.empty()) return;
    auto it = rooms_.find({session.listener, session.room});
    if (it == rooms_.end()) return;
    auto& slot = session.role == "mac" ? it->second.mac : it->second.ipad;
    if (slot.get() == &session) slot.reset();
    if (!it->second.mac && !it->second.ipad) rooms_.erase(it);
}

}  // namespace testrelay
