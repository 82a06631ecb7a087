#include "Relay.h"

#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <deque>
#include <iostream>

#include "Grants.h"
#include "Tamper.h"
#include "UpgradeInspector.h"

namespace testrelay {

namespace {

constexpr std::size_t kHelloLimit = 4096;
constexpr std::size_t kReadChunk = 65536;
constexpr auto kCoalesceWindow = std::chrono::milliseconds(30);
constexpr std::size_t kCoalesceLimit = 1 << 20;
// Bytes a client may send before its ready line; they wait for the peer.
constexpr std::size_t kEarlyLimit = 1 << 20;
// Bytes a connection may read ahead of their writing to its partner.
constexpr std::size_t kForwardWindow = 1024 * 1024;
constexpr auto kMeteringChunkGap = std::chrono::milliseconds(50);
// How long a connection whose partner left may still write what that
// partner sent before it left.
constexpr auto kFinishLimit = std::chrono::seconds(2);
const char* const kListenerNames[2] = {"media", "signal"};

bool isRoomName(const std::string& room) {
    if (room.size() != 64) return false;
    for (char c : room) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool isLowerHex(const nlohmann::json& value, std::size_t length) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The hello as the transcript shows it: a usage grant never appears there.
nlohmann::json loggedHello(const std::string& line, const nlohmann::json& json) {
    if (json.is_discarded()) {
        if (line.find("grant") != std::string::npos) return nlohmann::json{{"unparsed_bytes", line.size()}};
        return nlohmann::json(line);
    }
    nlohmann::json shown = json;
    if (shown.is_object() && shown.contains("billing_grant")) shown["billing_grant"] = "(withheld)";
    return shown;
}

}  // namespace

// One client connection. Reading from it forwards to its partner; writing
// to it drains its own queue, one write at a time. Reading runs ahead of the
// partner's writes by at most kForwardWindow bytes (with a knob acting on
// the bytes, a chunk is read again only after the partner took it), so a
// slow reader slows the writer down. Until its ready line goes out, a
// connection is read only to notice that its client left. When one end
// leaves, the other still gets what that end sent before, then its end of
// stream.
struct Relay::Session : std::enable_shared_from_this<Session> {
    Session(Relay& relay, std::size_t listener, asio::ip::tcp::socket socket)
        : relay(relay), listener(listener), stream(std::move(socket), relay.tls_), coalesceTimer(relay.loop_) {}

    Relay& relay;
    const std::size_t listener;
    asio::ssl::stream<asio::ip::tcp::socket> stream;
    asio::streambuf hello{kHelloLimit};
    std::string role;
    std::string room;
    std::string billingConnection;  // a media hello's usage side connection, if it named one
    std::weak_ptr<Session> partner;
    // Reading: one read at a time. Until the ready line went out, what
    // arrives is kept in `early` and the read only watches for the client
    // leaving, so a waiting end that went away is never paired.
    bool reading = false;
    bool piping = false;
    slate::Bytes early;
    bool closed = false;
    // The partner left: what it sent before is still being written here,
    // then this connection ends with `finishReason`.
    bool finishing = false;
    std::string finishReason;
    bool isTarget = false;  // the knobs act on bytes written to this session
    std::unique_ptr<Tamper> tamper;
    // With --inspect-invitation: names the relay upgrade's records in what
    // this media connection's end writes.
    std::unique_ptr<UpgradeInspector> inspector;

    // Writing.
    struct Write {
        slate::Bytes bytes;
        std::function<void()> done;
        bool endAfter = false;
    };
    std::deque<Write> writes;
    bool writing = false;
    std::size_t unwritten = 0;  // bytes in `writes`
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
        relay.transcript_.write("hello", {{"port", kListenerNames[listener]}, {"line", loggedHello(line, json)}});
        // Bytes after the hello line belong to the peer.
        early.assign(asio::buffers_begin(hello.data()), asio::buffers_end(hello.data()));
        hello.consume(hello.size());
        if (!json.is_object() || !json.contains("v") || !json["v"].is_number_integer() || json["v"] != 1 ||
            !json.contains("room") || !json["room"].is_string() || !json.contains("role") ||
            !json["role"].is_string()) {
            return end("malformed hello");
        }
        room = json["room"].get<std::string>();
        role = json["role"].get<std::string>();
        if (role == "billing" && isRoomName(room)) return meter(json);
        if (!isRoomName(room) || (role != "mac" && role != "ipad")) return end("malformed hello");
        if (isLowerHex(json.value("billing_connection", nlohmann::json()), 32)) {
            billingConnection = json["billing_connection"].get<std::string>();
        }
        relay.joined(shared_from_this());
        if (!closed && !reading) read();
    }

    // A usage side connection: its grant checked against the account
    // service's list, then the answer (as the knobs shape it); after that
    // any byte from the client, or its end, closes it.
    void meter(const nlohmann::json& json) {
        const auto connection = json.value("billing_connection", nlohmann::json());
        const auto grant = json.value("billing_grant", nlohmann::json());
        if (!isLowerHex(connection, 32) || !grant.is_string() || grant.get<std::string>().empty()) {
            return end("malformed billing hello");
        }
        const auto& options = relay.options_;
        billingConnection = connection.get<std::string>();
        const bool accepted =
            options.grants && Grants(*options.grants).issued(room, billingConnection, grant.get<std::string>());
        relay.transcript_.write("metering", {{"room", room},
                                             {"billing_connection", billingConnection},
                                             {"accepted", accepted},
                                             {"media_present", relay.mediaNames(listener, room, billingConnection)}});
        if (!accepted) return end("grant refused");
        read();
        const std::string& reply = options.meteringReply;
        const std::size_t chunk = options.meteringChunk == 0 ? std::max<std::size_t>(reply.size(), 1) : options.meteringChunk;
        auto pieces = std::make_shared<std::vector<slate::Bytes>>();
        for (std::size_t at = 0; at < reply.size(); at += chunk) {
            pieces->emplace_back(reply.begin() + at, reply.begin() + std::min(reply.size(), at + chunk));
        }
        answer(pieces, 0, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(options.meteringDelay)));
    }

    void answer(std::shared_ptr<std::vector<slate::Bytes>> pieces, std::size_t next,
                std::chrono::steady_clock::duration delay) {
        if (closed) return;
        if (next == pieces->size()) {
            relay.transcript_.write("metering-answered", {{"room", room}, {"billing_connection", billingConnection}});
            return;
        }
        auto go = [self = shared_from_this(), pieces, next] {
            if (self->closed) return;
            self->enqueue((*pieces)[next], {}, false);
            self->answer(pieces, next + 1, kMeteringChunkGap);
        };
        if (delay <= std::chrono::steady_clock::duration::zero()) return go();
        auto timer = std::make_shared<asio::steady_timer>(relay.loop_, delay);
        timer->async_wait([timer, go](const std::error_code&) { go(); });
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
                self->piping = true;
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

    // The next chunk for the partner: what arrived early first, else a read
    // (unless one is still out, whose bytes are forwarded when it ends).
    void readMore() {
        if (closed) return;
        if (!early.empty()) {
            slate::Bytes bytes = std::move(early);
            early.clear();
            return forward(std::move(bytes));
        }
        if (!reading) read();
    }

    void read() {
        reading = true;
        auto buffer = std::make_shared<slate::Bytes>(kReadChunk);
        // TLS hands over one record (at most 16 KiB) per read; what already
        // arrived beyond it is taken along, so bytes move in large pieces.
        auto enough = [self = shared_from_this()](const std::error_code& error, std::size_t got) -> std::size_t {
            if (error || got >= kReadChunk) return 0;
            if (got == 0) return kReadChunk;
            std::error_code ignored;
            const bool more = SSL_pending(self->stream.native_handle()) > 0 ||
                              self->stream.lowest_layer().available(ignored) > 0;
            return more ? kReadChunk - got : 0;
        };
        asio::async_read(stream, asio::buffer(*buffer), enough, [self = shared_from_this(), buffer](const std::error_code& error,
                                                                                           std::size_t n) {
            self->reading = false;
            if (self->closed) return;
            if (error) {
                const bool ended = error == asio::error::eof || error == asio::ssl::error::stream_truncated;
                if (!self->piping && self->role != "billing") return self->end(ended ? "left while waiting" : "read: " + error.message());
                return self->end(ended ? "peer closed" : "read: " + error.message());
            }
            buffer->resize(n);
            if (self->role == "billing") return self->end("bytes from a billing connection");
            if (!self->piping) {
                self->early.insert(self->early.end(), buffer->begin(), buffer->end());
                if (self->early.size() > kEarlyLimit) return self->end("too many bytes before the ready line");
                return self->read();
            }
            self->forward(std::move(*buffer));
        });
    }

    void forward(slate::Bytes bytes) {
        // The partner is gone; nothing more is read from this end.
        if (finishing) return;
        auto to = partner.lock();
        if (!to || to->closed) return end("partner gone");
        relay.transcript_.write("forward", {{"from", label()}, {"to", to->label()}, {"bytes", bytes.size()}});
        if (inspector) {
            for (auto& entry : inspector->process(bytes)) {
                entry["from"] = label();
                relay.transcript_.write("upgrade-record", std::move(entry));
            }
        }
        // Without knobs on the way, reading goes on while up to a window of
        // bytes waits to be written to the partner; beyond it, the next read
        // waits for this chunk's write, so a slow reader still slows the
        // writer down.
        const bool plain = !relay.options_.fragment && !relay.options_.coalesce && !to->tamper;
        if (plain && to->unwritten + bytes.size() <= kForwardWindow) {
            to->deliver(std::move(bytes), {});
            return readMore();
        }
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
        unwritten += bytes.size();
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
            self->unwritten -= data->size();
            if (error) return self->end("write: " + error.message());
            if (done.endAfter) return self->end("knob");
            if (done.done) done.done();
            self->pump();
            if (self->finishing && !self->writing) self->end(self->finishReason);
        });
    }

    // Ends this connection once the bytes its partner sent before leaving
    // are written, or after kFinishLimit: a relay passes on everything it
    // took in, so what a client sent just before it hung up (a receiver's
    // last control message) still reaches the other end, before the end of
    // the stream.
    void finish(const std::string& reason) {
        if (closed || finishing) return;
        if (!writing && writes.empty()) return end(reason);
        finishing = true;
        finishReason = reason;
        // Out of the room now: a newcomer pairs with a live end, never this one.
        relay.left(*this);
        auto timer = std::make_shared<asio::steady_timer>(relay.loop_, kFinishLimit);
        timer->async_wait([self = shared_from_this(), timer](const std::error_code&) {
            self->end(self->finishReason);
        });
    }

    // Ends this connection at once, and its partner's once the partner wrote
    // what this one sent it.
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
        if (auto other = partner.lock()) other->finish("partner closed");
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
    if (options_.inspectInvitation && mac->listener == 0) {
        mac->inspector = UpgradeInspector::make(*options_.inspectInvitation, mac->room, "mac");
        ipad->inspector = UpgradeInspector::make(*options_.inspectInvitation, ipad->room, "ipad");
    }
    transcript_.write("paired", {{"port", kListenerNames[mac->listener]}, {"room", mac->room}});
    // The non-target side first, so that with coalescing the target's ready
    // line can travel together with the peer's first bytes.
    (target == mac ? ipad : mac)->startPiping();
    target->startPiping();
}

void Relay::endSignalRooms() {
    std::vector<std::shared_ptr<Session>> ends;
    for (const auto& [key, room] : rooms_) {
        if (key.first == 1 && room.mac && room.ipad && !room.mac->closed) ends.push_back(room.mac);
    }
    transcript_.write("end-signal-rooms", {{"rooms", ends.size()}});
    for (const auto& session : ends) session->end("signalling rooms ended on request");
}

bool Relay::mediaNames(std::size_t listener, const std::string& room,
                       const std::string& billingConnection) const {
    auto it = rooms_.find({listener, room});
    return it != rooms_.end() && it->second.ipad && !it->second.ipad->closed &&
           it->second.ipad->billingConnection == billingConnection;
}

void Relay::left(Session& session) {
    if (session.room.empty() || (session.role != "mac" && session.role != "ipad")) return;
    auto it = rooms_.find({session.listener, session.room});
    if (it == rooms_.end()) return;
    auto& slot = session.role == "mac" ? it->second.mac : it->second.ipad;
    if (slot.get() == &session) slot.reset();
    if (!it->second.mac && !it->second.ipad) rooms_.erase(it);
}

}  // namespace testrelay
