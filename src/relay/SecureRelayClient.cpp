#include "relay/SecureRelayClient.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/net/TlsConnection.h"
#include "relay/RelaySendCompletion.h"

namespace slate {

namespace {

constexpr std::string_view kReadyLine = "READY\n";
constexpr std::size_t kLengthPrefix = 4;
// What a record waiting for onData costs besides its plaintext, so that
// even empty records count against the read-ahead.
constexpr std::size_t kQueuedRecordCost = 64;
// The most bytes of several sends that go out in one write.
constexpr std::size_t kCoalescedWriteBytes = 256 * 1024;

void appendFramed(Bytes& out, const Bytes& record) {
    std::uint8_t prefix[kLengthPrefix];
    writeBE32(prefix, static_cast<std::uint32_t>(record.size()));
    out.insert(out.end(), prefix, prefix + kLengthPrefix);
    out.insert(out.end(), record.begin(), record.end());
}

// Counts saturate at the largest value instead of wrapping.
void increment(std::atomic<std::uint64_t>& count) {
    std::uint64_t seen = count.load();
    while (seen != UINT64_MAX && !count.compare_exchange_weak(seen, seen + 1)) {
    }
}

std::string authenticationTextOf(RelayRole role) {
    return std::string(SecureRelayClient::authenticationText) + std::string(rawValue(role));
}

}  // namespace

std::shared_ptr<SecureRelayClient> SecureRelayClient::create(RelayRole role, const RelayInvitation& invitation,
                                                             std::shared_ptr<DispatchQueue> callbacks,
                                                             SecureRelayClientOptions options) {
    return std::shared_ptr<SecureRelayClient>(
        new SecureRelayClient(role, invitation, std::move(callbacks), std::move(options)));
}

SecureRelayClient::SecureRelayClient(RelayRole role, const RelayInvitation& invitation,
                                     std::shared_ptr<DispatchQueue> callbacks, SecureRelayClientOptions options)
    : q_(std::make_unique<ThreadQueue>(std::string(queueLabel), options.clock)),
      clock_(options.clock),
      callbacks_(std::move(callbacks)),
      role_(role),
      invitation_(invitation),
      extraCaFile_(std::move(options.extraCaFile)),
      traffic_(clock_->wallMs()) {}

SecureRelayClient::~SecureRelayClient() {
    // Timers and the connection go first, then the queue (member order).
    trafficTimer_.reset();
    connection_.reset();
    q_->stop();
}

std::int64_t SecureRelayClient::nowMs() const {
    return clock_->wallMs();
}

void SecureRelayClient::start() {
    q_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->begin();
    });
}

void SecureRelayClient::stop() {
    // Held strongly so that an owner may drop the client right after stop()
    // and still hear "closed" and onClosed. The last reference may then go
    // on the client's own queue; the queue lets its thread finish by itself.
    q_->async([self = shared_from_this()] { self->close(std::nullopt); });
}

void SecureRelayClient::sendPlainData(Bytes data, Completion completion) {
    // Answers exactly once: here, when the write completes, or with
    // RelayError::closed when the write's handler is dropped unanswered.
    auto done = std::make_shared<RelaySendCompletion>(callbacks_, std::move(completion));
    std::lock_guard lock(sendMutex_);
    if (!sendOpen_) return done->answer(RelayError::closed);
    if (data.size() > maxPendingBytes - pending_.load()) return done->answer(RelayError::overflow);

    Bytes out;
    out.reserve(data.size() + (data.size() / maxRecordPlaintext + 1) * (kLengthPrefix + SecretStream::overhead));
    for (std::size_t offset = 0; offset < data.size(); offset += maxRecordPlaintext) {
        const std::size_t piece = std::min(maxRecordPlaintext, data.size() - offset);
        std::uint8_t prefix[kLengthPrefix];
        writeBE32(prefix, static_cast<std::uint32_t>(piece + SecretStream::overhead));
        out.insert(out.end(), prefix, prefix + kLengthPrefix);
        if (auto sealed = crypto_->encryptAppend(ByteView(data).subspan(offset, piece), out); !sealed) {
            sendOpen_ = false;
            done->answer(sealed.error());
            q_->async([self = shared_from_this(), error = sealed.error()] { self->close(error); });
            return;
        }
        increment(encryptedRecords_);
    }
    pending_ += data.size();
    q_->async([self = shared_from_this(), out = std::move(out), length = data.size(), done]() mutable {
        self->writeRecords(std::move(out), length, std::move(done));
    });
}

void SecureRelayClient::enableMeteringForMainMedia(RelayMeteringSettings settings) {
    if (role_ != RelayRole::ipad) return;
    metering_ = RelayMeteringSideConnection::create(invitation_, std::move(settings));
}

void SecureRelayClient::setMeteringRelayActive(bool active) {
    if (!metering_) return;
    if (active) {
        metering_->requestStart();
    } else {
        metering_->requestStop();
    }
}

void SecureRelayClient::onCallbacks(std::function<void(SecureRelayClient&)> work) {
    callbacks_->async([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

void SecureRelayClient::publishPhase(std::string text) {
    onCallbacks([text = std::move(text)](SecureRelayClient& self) {
        if (self.onPhase) self.onPhase(text);
    });
}

void SecureRelayClient::publishTraffic() {
    trafficDirty_ = false;
    onCallbacks([snapshot = traffic_.snapshot(nowMs())](SecureRelayClient& self) {
        if (self.onTraffic) self.onTraffic(snapshot);
    });
}

void SecureRelayClient::begin() {
    if (connection_ || ended_) return;
    publishPhase("connecting");

    trafficTimer_ = std::make_unique<DispatchTimer>(*q_, 1.0, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && !self->ended_ && self->trafficDirty_) self->publishTraffic();
    });
    trafficDirty_ = true;

    auto stream = SecretStream::create(role_, invitation_);
    if (!stream) return close(stream.error());
    {
        std::lock_guard lock(sendMutex_);
        crypto_ = std::move(*stream);
    }

    net::TlsParameters parameters;
    parameters.serverName = invitation_.host();
    parameters.extraCaFile = extraCaFile_;
    parameters.noDelay = true;
    connection_ = net::TlsConnection::connect(invitation_.host(), invitation_.port(), std::move(parameters));
    connection_->setStateUpdateHandler(
        [weak = weak_from_this()](net::ConnectionState state, const std::optional<net::NetError>& error) {
            if (auto self = weak.lock()) self->onConnectionState(state, error);
        });
    connection_->start(*q_);

    // The watchdog ends a client that is not authenticated in time, but only
    // for the connection it was armed for.
    q_->asyncAfter(watchdogSeconds, [weak = weak_from_this(),
                                     watched = std::weak_ptr<net::TlsConnection>(connection_)] {
        auto self = weak.lock();
        auto connection = watched.lock();
        if (!self || !connection || connection != self->connection_ || self->ended_ || self->phase_ > 2) return;
        self->close(RelayError::closed);
    });
}

void SecureRelayClient::onConnectionState(net::ConnectionState state, const std::optional<net::NetError>& error) {
    if (ended_) return;
    switch (state) {
        case net::ConnectionState::waiting:
            if (!error) return;
            publishPhase("waiting/" + errorCode(*error));
            // Certificate and handshake failures do not heal by retrying.
            if (error->domain == net::NetError::Domain::tls) close(*error);
            return;
        case net::ConnectionState::failed:
            return close(error ? RelayClientError(*error) : RelayClientError(RelayInternalError{}));
        case net::ConnectionState::ready: {
            publishPhase("tls-ready-waiting-peer");
            std::string line;
            try {
                nlohmann::json hello{{"v", 1}, {"room", invitation_.room()}, {"role", rawValue(role_)}};
                if (metering_) hello["billing_connection"] = metering_->identifier();
                line = hello.dump();
            } catch (const nlohmann::json::exception&) {
                return close(RelayInternalError{});
            }
            line.push_back('\n');
            sendWire(toBytes(line), [weak = weak_from_this()](const std::optional<net::NetError>& writeError) {
                auto self = weak.lock();
                if (self && writeError) self->close(*writeError);
            });
            receive();
            return;
        }
        case net::ConnectionState::cancelled:
            return close(std::nullopt);
        case net::ConnectionState::setup:
        case net::ConnectionState::preparing:
            return;
    }
}

void SecureRelayClient::sendWire(Bytes bytes, std::function<void(const std::optional<net::NetError>&)> completion) {
    if (!connection_) return;
    const auto ticket = traffic_.beginWrite(bytes.size());
    trafficDirty_ = true;
    connection_->send(std::move(bytes), [weak = weak_from_this(), ticket, completion = std::move(completion)](
                                            const std::optional<net::NetError>& error) {
        auto self = weak.lock();
        if (!self) return completion(error);
        self->traffic_.settleWrite(ticket, error.has_value());
        if (!self->ended_) self->trafficDirty_ = true;
        completion(error);
    });
}

void SecureRelayClient::receive() {
    if (!connection_ || ended_) return;
    // With part of a record buffered, read at most the rest of it: reads then
    // start on record boundaries again, and a read that brings whole records
    // is taken over without copying.
    std::size_t most = readSize;
    if (phase_ >= 2 && buffer_.size() >= kLengthPrefix) {
        const std::size_t length = readBE32(buffer_.data());
        if (length >= SecretStream::minRecordLength && length <= SecretStream::maxRecordLength &&
            buffer_.size() < kLengthPrefix + length) {
            most = kLengthPrefix + length - buffer_.size();
        }
    }
    connection_->receive(1, most,
                         [weak = weak_from_this()](Bytes data, bool isComplete,
                                                   const std::optional<net::NetError>& error) {
                             if (auto self = weak.lock()) self->onReceived(std::move(data), isComplete, error);
                         });
}

void SecureRelayClient::onReceived(Bytes data, bool isComplete, const std::optional<net::NetError>& error) {
    if (ended_) return;
    if (!data.empty()) {
        traffic_.addReceived(data.size());
        trafficDirty_ = true;
    }
    if (error) return close(*error);
    if (buffer_.empty()) {
        buffer_ = std::move(data);
    } else {
        buffer_.insert(buffer_.end(), data.begin(), data.end());
    }
    auto batch = consume();
    if (!batch) return close(batch.error());

    if (!batch->records.empty() || isComplete) {
        // What waits for the consumer counts against the read-ahead.
        const std::size_t cost =
            batch->records.empty() ? 0 : batch->bytes.size() + batch->records.size() * kQueuedRecordCost;
        undelivered_ += cost;
        // The end of the stream ends the client once this read's records
        // were handed over.
        onCallbacks([batch = std::move(*batch), stream = crypto_, cost, isComplete](SecureRelayClient& self) mutable {
            self.openBatch(std::move(batch), stream, cost, isComplete);
        });
    }
    if (!isComplete) armNextRead();
}

// On the callbacks queue: opens a read's records and hands them to onData,
// all of them or, when one does not open, none (the client then ends with
// the stream's error, after the record failure text).
void SecureRelayClient::openBatch(CipherBatch batch, const std::shared_ptr<SecretStream>& stream, std::size_t cost,
                                  bool atEnd) {
    std::vector<Bytes> plaintexts;
    std::optional<RelayClientError> failure;
    if (!openFailed_ && stream) {
        plaintexts.reserve(batch.records.size());
        for (const auto& [offset, length] : batch.records) {
            auto plaintext = stream->decrypt(ByteView(batch.bytes).subspan(offset, length));
            if (!plaintext) {
                openFailed_ = true;
                failure = plaintext.error();
                plaintexts.clear();
                if (onPhase) onPhase(recordFailureText(3, stream->lastDecryptFailure(), length));
                break;
            }
            increment(acceptedRecords_);
            plaintexts.push_back(std::move(*plaintext));
        }
    }
    batch.bytes = Bytes();
    for (auto& plaintext : plaintexts) {
        if (onData) onData(std::move(plaintext));
    }
    if (failure || atEnd) {
        q_->async([weak = weak_from_this(), failure] {
            auto client = weak.lock();
            if (client && !client->ended_) client->close(failure ? *failure : RelayClientError(RelayError::closed));
        });
        return;
    }
    const std::size_t left = undelivered_.fetch_sub(cost) - cost;
    if (left < readAheadBytes && readPaused_.exchange(false)) {
        q_->async([weak = weak_from_this()] {
            if (auto client = weak.lock()) client->receive();
        });
    }
}

// The next read goes out at once, without waiting for the consumer, unless
// the records it has not taken yet reach the read-ahead; then the consumer
// arms it when it has taken enough. Exactly one of the two arms it: the flag
// is set before the second look, and only the side that clears it reads.
void SecureRelayClient::armNextRead() {
    if (ended_) return;
    if (undelivered_.load() >= readAheadBytes) {
        readPaused_.store(true);
        if (undelivered_.load() >= readAheadBytes) return;
        if (!readPaused_.exchange(false)) return;
    }
    receive();
}

Status<RelayClientError> SecureRelayClient::sendOpening() {
    auto record = crypto_->encrypt(viewOf(authenticationTextOf(role_)));
    if (!record) return std::unexpected(RelayClientError(record.error()));
    increment(encryptedRecords_);
    const auto& header = crypto_->header();
    Bytes opening(header.begin(), header.end());
    appendFramed(opening, *record);
    sendWire(std::move(opening), [weak = weak_from_this()](const std::optional<net::NetError>& error) {
        auto self = weak.lock();
        if (self && error) self->close(*error);
    });
    return {};
}

Result<SecureRelayClient::CipherBatch, RelayClientError> SecureRelayClient::consume() {
    CipherBatch records;
    std::size_t at = 0;  // consumed bytes of buffer_, dropped once at the end
    auto fail = [&](RelayClientError error) -> Result<CipherBatch, RelayClientError> {
        return std::unexpected(error);
    };

    if (buffer_.empty()) return records;
    if (phase_ == 0) {
        const std::size_t n = std::min(buffer_.size(), kReadyLine.size());
        if (std::memcmp(buffer_.data(), kReadyLine.data(), n) != 0) return fail(RelayError::invalidFrame);
        if (n < kReadyLine.size()) return records;
        at = kReadyLine.size();
        phase_ = 1;
        publishPhase("peer-ready-waiting-header");
        if (auto sent = sendOpening(); !sent) return fail(sent.error());
    }
    if (phase_ == 1) {
        if (buffer_.size() - at < SecretStream::headerLength) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
            return records;
        }
        if (auto accepted = crypto_->acceptHeader(ByteView(buffer_).subspan(at, SecretStream::headerLength));
            !accepted) {
            return fail(accepted.error());
        }
        at += SecretStream::headerLength;
        phase_ = 2;
        publishPhase("header-accepted-waiting-auth");
    }
    while (buffer_.size() - at >= kLengthPrefix) {
        const std::uint32_t length = readBE32(buffer_.data() + at);
        if (length < SecretStream::minRecordLength || length > SecretStream::maxRecordLength) {
            return fail(RelayError::invalidFrame);
        }
        if (buffer_.size() - at - kLengthPrefix < length) break;
        if (phase_ == 3) {
            // Opened on the callbacks queue.
            records.records.emplace_back(at + kLengthPrefix, length);
            at += kLengthPrefix + length;
            continue;
        }
        auto plaintext = crypto_->decrypt(ByteView(buffer_).subspan(at + kLengthPrefix, length));
        if (!plaintext) {
            recordFailure(crypto_->lastDecryptFailure(), length);
            return fail(plaintext.error());
        }
        increment(acceptedRecords_);
        at += kLengthPrefix + length;
        if (phase_ == 2) {
            const std::string expected = authenticationTextOf(role_ == RelayRole::ipad ? RelayRole::mac : RelayRole::ipad);
            if (toString(*plaintext) != expected) {
                recordFailure("auth-text", length);
                return fail(RelayError::crypto);
            }
            phase_ = 3;
            {
                std::lock_guard lock(sendMutex_);
                sendOpen_ = true;
            }
            publishPhase("authenticated");
            traffic_.markAuthenticated(nowMs());
            publishTraffic();
            onCallbacks([](SecureRelayClient& self) {
                if (self.onReady) self.onReady();
            });
            continue;
        }
    }
    if (records.records.empty()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
        // The consumed bytes travel with the batch; only the start of the
        // next record stays.
        Bytes rest(buffer_.begin() + static_cast<std::ptrdiff_t>(at), buffer_.end());
        records.bytes = std::move(buffer_);
        buffer_ = std::move(rest);
    }
    return records;
}

std::string SecureRelayClient::recordFailureText(int phase, const std::string& reason, std::size_t cipherBytes) const {
    return "record-failure phase=" + std::to_string(phase) + " encrypted=" + std::to_string(encryptedRecords_.load()) +
           " accepted=" + std::to_string(acceptedRecords_.load()) + " cipher-bytes=" + std::to_string(cipherBytes) +
           " reason=" + reason;
}

void SecureRelayClient::recordFailure(const std::string& reason, std::size_t cipherBytes) {
    publishPhase(recordFailureText(phase_, reason, cipherBytes));
}

void SecureRelayClient::writeRecords(Bytes wire, std::size_t length, std::shared_ptr<RelaySendCompletion> done) {
    if (ended_) {
        // Closed between the encryption and now: nothing is written.
        releasePending(length);
        return done->answer(RelayError::closed);
    }
    queuedSends_.push_back({length, std::move(done), std::move(wire)});
    if (!writing_) flushQueued();
}

// One write at a time. The sends that came while it was out go out
// together, up to kCoalescedWriteBytes: fewer, larger writes (and TLS
// records) for the same bytes, in order, while the completions of a write
// still come often enough to keep a sender's window moving.
void SecureRelayClient::flushQueued() {
    if (queuedSends_.empty() || ended_ || !connection_) return;
    std::size_t count = 1;
    std::size_t bytes = queuedSends_.front().wire.size();
    while (count < queuedSends_.size() && bytes + queuedSends_[count].wire.size() <= kCoalescedWriteBytes) {
        bytes += queuedSends_[count].wire.size();
        ++count;
    }
    Bytes wire;
    if (count == 1) {
        wire = std::move(queuedSends_.front().wire);
    } else {
        wire.reserve(bytes);
        for (std::size_t i = 0; i < count; ++i) {
            wire.insert(wire.end(), queuedSends_[i].wire.begin(), queuedSends_[i].wire.end());
        }
    }
    std::vector<QueuedSend> sends(std::make_move_iterator(queuedSends_.begin()),
                                  std::make_move_iterator(queuedSends_.begin() + static_cast<std::ptrdiff_t>(count)));
    queuedSends_.erase(queuedSends_.begin(), queuedSends_.begin() + static_cast<std::ptrdiff_t>(count));
    writing_ = true;
    sendWire(std::move(wire), [weak = weak_from_this(), sends = std::move(sends)](
                                  const std::optional<net::NetError>& error) {
        std::optional<RelayClientError> result;
        if (error) result = *error;
        // The room is given back before the callers hear of it, so a send
        // made from a completion finds it.
        auto self = weak.lock();
        if (self) {
            std::size_t length = 0;
            for (const auto& send : sends) length += send.length;
            self->releasePending(length);
        }
        for (const auto& send : sends) send.done->answer(result);
        if (!self) return;
        self->writing_ = false;
        if (error) return self->close(*error);
        self->flushQueued();
    });
}

// Without the lock: a sender never waits for an encryption to give room
// back, and senders, which add under the lock, only ever see it grow less.
void SecureRelayClient::releasePending(std::size_t length) {
    pending_.fetch_sub(length);
}

void SecureRelayClient::close(std::optional<RelayClientError> error) {
    // The side connection stops with the media relay, also on a repeated
    // close (it may have been enabled after an earlier one).
    if (metering_) metering_->requestStop();
    if (ended_) return;
    ended_ = true;
    if (error) publishPhase("failed/" + errorCode(*error));
    publishPhase("closed");

    trafficTimer_.reset();
    traffic_.finish();
    publishTraffic();

    if (connection_) connection_->cancel();
    {
        std::lock_guard lock(sendMutex_);
        sendOpen_ = false;
        crypto_.reset();
    }
    // Sends still waiting for their write are not written.
    for (auto& send : queuedSends_) {
        releasePending(send.length);
        send.done->answer(RelayError::closed);
    }
    queuedSends_.clear();
    buffer_.clear();
    buffer_.shrink_to_fit();

    onCallbacks([error](SecureRelayClient& self) {
        if (self.onClosed) self.onClosed(error);
    });
}

}  // namespace slate
