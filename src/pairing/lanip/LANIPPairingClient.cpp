/*
 * Runs one LAN-IP pairing exchange on the given queue. start validates the address, builds an
 * Attempt and its framed request, connects and arms a time-out. handleState sends the request once
 * the connection is ready, and readExactly and readGrant read the 4-byte length and then the grant
 * body. The attempt opens the grant, and finish delivers the single outcome. Every callback holds
 * a weak pointer and its attempt's generation token, and reset bumps the generation, so callbacks
 * of an abandoned or finished attempt return without effect.
 */
#include "pairing/lanip/LANIPPairingClient.h"

#include "platform/Log.h"

namespace slate {

namespace {
constexpr const char* kLogLANIPPairingClient = "LANIPPairing";
}

std::shared_ptr<LANIPPairingClient> LANIPPairingClient::create(DispatchQueue& queue,
                                                               LANIPPairing::PinLookup pin,
                                                               std::uint16_t port) {
    return std::shared_ptr<LANIPPairingClient>(new LANIPPairingClient(queue, std::move(pin), port));
}

LANIPPairingClient::~LANIPPairingClient() {
    reset();
}

void LANIPPairingClient::reset() {
    // Bumping the generation first makes every pending callback and the timer stale before
    // anything is torn down.
    ++generation_;
    if (timer_) timer_->cancel();
    timer_.reset();
    if (connection_) connection_->cancel();
    connection_.reset();
    // Closing wipes the attempt's secret key even if no grant ever arrived.
    if (attempt_) attempt_->close();
    attempt_.reset();
    // The completion is dropped without being called; finish takes it out before it calls reset.
    completion_ = nullptr;
    crypto::wipe(requestFrame_);
    requestFrame_.clear();
}

void LANIPPairingClient::cancel() {
    reset();
}

Status<LANPairingError> LANIPPairingClient::start(std::string_view ip, std::string_view receiver,
                                                  std::string_view name, Completion completion) {
    // Resetting first abandons any running attempt without its completion, even when this start
    // then fails validation.
    reset();
    if (!LANIPPairing::privateIPv4(ip)) return fail(LANPairingError::invalid);
    auto attempt = LANIPPairing::Attempt::create(receiver, name);
    if (!attempt) return fail(attempt.error());
    const std::string json = (*attempt)->object().dump();
    // Every refusal comes before a member is set, so an invalid start leaves the client reset and
    // calls no completion.
    if (json.size() > kMaxRequestBytes) return fail(LANPairingError::invalid);

    attempt_ = std::move(*attempt);
    completion_ = std::move(completion);
    // The token is taken after reset, so it matches only this attempt's callbacks.
    const std::uint64_t token = generation_;
    requestFrame_.clear();
    ByteWriter frame(4 + json.size());
    // The frame is the JSON length in four bytes, then the JSON; a 300-byte request gives a
    // 304-byte frame.
    frame.u32(static_cast<std::uint32_t>(json.size())).text(json);
    requestFrame_ = std::move(frame).take();

    connection_ = net::TcpConnection::connect(std::string(ip), port_);
    std::weak_ptr<LANIPPairingClient> weak = weak_from_this();
    // The handler is installed before the connection starts, so no state change is missed.
    connection_->setStateUpdateHandler(
        [weak, token](net::ConnectionState state, const std::optional<net::NetError>& error) {
            if (auto self = weak.lock()) self->handleState(token, state, error);
        });
    // The time-out ends the attempt only if its token is still current.
    timer_ = queue_.schedule(kTimeLimitSeconds, [weak, token] {
        if (auto self = weak.lock()) self->finish(token, fail(Error(LANPairingError::expired)));
    });
    connection_->start(queue_);
    return {};
}

void LANIPPairingClient::finish(std::uint64_t token, Result<LANIPPairing::Grant, Error> result) {
    // A stale token, such as the timer of a cancelled attempt, does nothing.
    if (token != generation_) return;
    Completion completion = std::move(completion_);
    // reset runs before the completion, so a completion that calls start again finds a clean
    // client.
    reset();
    if (!result) {
        if (const auto* own = std::get_if<LANPairingError>(&result.error()))
            log::info(kLogLANIPPairingClient, "pairing by address ended: %s", describe(*own));
        else
            log::info(kLogLANIPPairingClient, "pairing by address ended: %s",
                      std::get<net::NetError>(result.error()).description.c_str());
    }
    if (completion) completion(std::move(result));
}

void LANIPPairingClient::handleState(std::uint64_t token, net::ConnectionState state,
                                     const std::optional<net::NetError>& error) {
    if (token != generation_ || !connection_) return;
    switch (state) {
        case net::ConnectionState::ready: {
            // Clearing the handler here leaves later connection failures to the pending send and
            // read callbacks.
            connection_->setStateUpdateHandler(nullptr);
            std::weak_ptr<LANIPPairingClient> weak = weak_from_this();
            connection_->send(requestFrame_, [weak, token](const std::optional<net::NetError>& sendError) {
                auto self = weak.lock();
                if (!self || token != self->generation_) return;
                if (sendError) return self->finish(token, fail(Error(*sendError)));
                self->readExactly(token, 4, [weak, token](Bytes header) {
                    if (auto owner = weak.lock()) owner->readGrant(token, std::move(header));
                });
            });
            break;
        }
        case net::ConnectionState::failed:
            // A failure reported without an error is described as ECONNABORTED.
            finish(token, fail(Error(error.value_or(net::NetError::posix(ECONNABORTED)))));
            break;
        case net::ConnectionState::cancelled:
            // A cancellation caused by reset carries a stale token and stops at the check above;
            // only one from elsewhere reaches finish, as denied.
            finish(token, fail(Error(LANPairingError::denied)));
            break;
        case net::ConnectionState::setup:
        case net::ConnectionState::preparing:
        case net::ConnectionState::waiting:
            break;  // an attempt that gets no further ends by the time limit
    }
}

void LANIPPairingClient::readExactly(std::uint64_t token, std::size_t count,
                                     std::function<void(Bytes)> done) {
    if (!connection_) return;
    std::weak_ptr<LANIPPairingClient> weak = weak_from_this();
    connection_->receiveExactly(count, [weak, token, count, done = std::move(done)](
                                           Bytes data, bool, const std::optional<net::NetError>& error) {
        auto self = weak.lock();
        if (!self || token != self->generation_) return;
        if (error) return self->finish(token, fail(Error(*error)));
        // A short read, such as the peer closing early, is denied.
        if (data.size() != count) return self->finish(token, fail(Error(LANPairingError::denied)));
        done(std::move(data));
    });
}

void LANIPPairingClient::readGrant(std::uint64_t token, Bytes header) {
    const std::uint32_t length = readBE32(header.data());
    // A length of zero or over 16384 bytes is refused before any body is read.
    if (length == 0 || length > LANIPPairing::kGrantLimit) {
        return finish(token, fail(Error(LANPairingError::invalid)));
    }
    std::weak_ptr<LANIPPairingClient> weak = weak_from_this();
    readExactly(token, length, [weak, token](Bytes body) {
        auto self = weak.lock();
        if (!self || token != self->generation_ || !self->attempt_) return;
        auto opened = self->attempt_->open(body, self->queue_.clock().wallMs(), self->pin_);
        // The received body is wiped once it has been opened, whatever the result.
        crypto::wipe(body);
        if (!opened) return self->finish(token, fail(Error(opened.error())));
        self->finish(token, std::move(*opened));
    });
}

}  // namespace slate
