#include "RemoteLink.h"

#include "ExtraCandidates.h"
#include "StopSignals.h"

#include <array>
#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>

#include <sodium.h>

#include "pairing/RelayInvitation.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "p2p/RtcInterface.h"

namespace samplehost {

namespace {

constexpr auto kWriteTimeout = std::chrono::seconds(5);
constexpr std::size_t kWritePiece = 256 * 1024;

// The ICE stack's calls with peer connections refused, so the host's direct
// attempt reports itself unavailable and the host selects the relay.
class NoDirectPeer final : public slate::RtcInterface {
public:
    int createPeerConnection(const rtcConfiguration*) override { return RTC_ERR_FAILURE; }
};

// Only the first peer connection is refused: the session's own direct
// attempt fails, the relay upgrade's probe sessions make theirs.
class NoFirstDirectPeer final : public slate::RtcInterface {
public:
    int createPeerConnection(const rtcConfiguration* config) override {
        if (!refused_.exchange(true)) return RTC_ERR_FAILURE;
        return slate::RtcInterface::createPeerConnection(config);
    }

private:
    std::atomic<bool> refused_{false};
};

// The session's diagnostic line at which an attempt is in `phase`.
std::string upgradeAbortLine(const std::string& phase) {
    if (phase == "probing") return "p2p upgrade probe started round=1 continuous=true";
    if (phase == "ready") return "p2p upgrade probe ready";
    return "p2p upgrade relay fence started";
}

}  // namespace

std::expected<std::unique_ptr<RemoteLink>, std::string> RemoteLink::open(const RemoteSettings& settings,
                                                                         std::chrono::milliseconds timeout) {
    std::ifstream in(settings.invitationFile);
    if (!in) return std::unexpected("cannot read the invitation file");
    std::stringstream text;
    text << in.rdbuf();
    std::string code = text.str();
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r' || code.back() == ' '))
        code.pop_back();
    auto invitation = slate::RelayInvitation::parse(code);
    slate::crypto::wipe(code.data(), code.size());
    if (!invitation) return std::unexpected("the invitation file holds no valid invitation");

    std::unique_ptr<RemoteLink> link(new RemoteLink());
    link->room_ = invitation->room();
    {
        std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
        std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
        crypto_sign_seed_keypair(pk.data(), sk.data(), invitation->key().data());
        sodium_memzero(sk.data(), sk.size());
        link->publicKey_ = slate::encoding::base64(slate::ByteView(pk.data(), pk.size()));
    }
    link->queue_ = std::make_shared<slate::ThreadQueue>("samplehost.remote");
    slate::P2PRemoteClientOptions options;
    nlohmann::json info = nlohmann::json::object();
    if (settings.signalPort) info["P2PSignalingPort"] = *settings.signalPort;
    if (settings.multiSocketProbe) info["P2PMultiSocketProbe"] = true;
    if (settings.relayUpgrade) info["P2PRelayUpgrade"] = true;
    // The upgrade's multi-socket rounds are one of its alternate ICE
    // profiles: without these offered both ends run only legacy rounds and
    // the punch never runs.
    if (settings.relayUpgrade && settings.multiSocketProbe) info["P2PAlternateICEProfiles"] = true;
    options.info = slate::InfoPlist(std::move(info));
    options.extraCaFile = settings.relayCa;
    if (settings.relayOnly) {
        options.directRtc = settings.relayUpgrade
                                ? std::shared_ptr<slate::RtcInterface>(std::make_shared<NoFirstDirectPeer>())
                                : std::make_shared<NoDirectPeer>();
    }
    if (settings.extraCandidates) options.directRtc = std::make_shared<ExtraCandidatesRtc>(options.directRtc);
    link->client_ = slate::P2PRemoteClient::create(slate::RelayRole::mac, *invitation, link->queue_,
                                                   settings.relayUpgrade, /*directOnlyProbe=*/false, options);
    RemoteLink* self = link.get();  // the link outlives its client (see the destructor)
    link->client_->onPath = [self](const std::string& path) {
        std::lock_guard lock(self->mutex_);
        // A relay upgrade changes the path of a running session.
        if (self->ready_ && path != self->path_) std::cout << "remote path " << path << std::endl;
        self->path_ = path;
    };
    // The upgrade's own lines show how an attempt went; tests read them.
    std::weak_ptr<slate::P2PRemoteClient> weakClient = link->client_;
    link->client_->onDiagnostic = [weakClient,
                                   abortLine = settings.upgradeAbort
                                                   ? std::optional(upgradeAbortLine(*settings.upgradeAbort))
                                                   : std::nullopt](const std::string& line) mutable {
        // Of its probe sessions' lines only the punch probe's, which say
        // whether and where a multi-socket round got through; and the loss
        // of the signalling connection on the relay.
        if ((line.starts_with("p2p upgrade ") && !line.starts_with("p2p upgrade child ")) ||
            line.starts_with("p2p upgrade child p2p multi socket ") ||
            line.starts_with("p2p parent signal ")) {
            std::cout << line << std::endl;
        }
        if (abortLine && line == *abortLine) {
            abortLine.reset();
            if (auto client = weakClient.lock()) client->setRelayUpgradeAllowed(false);
        }
    };
    link->client_->onReady = [self] {
        std::lock_guard lock(self->mutex_);
        self->ready_ = true;
        self->changed_.notify_all();
    };
    link->client_->onData = [self](slate::Bytes bytes) {
        std::lock_guard lock(self->mutex_);
        self->input_.insert(self->input_.end(), bytes.begin(), bytes.end());
        self->changed_.notify_all();
    };
    link->client_->onClosed = [self](std::optional<slate::RelayClientError> error) {
        std::lock_guard lock(self->mutex_);
        self->closed_ = true;
        self->closedWhy_ = error ? slate::errorCode(*error) : "stopped";
        self->changed_.notify_all();
    };
    link->client_->start();

    std::unique_lock lock(link->mutex_);
    // Waited in slices: a stop signal does not wake the condition, and a
    // stopped run must not sit out the whole timeout.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!link->ready_ && !link->closed_ && stopSignal() == 0 && std::chrono::steady_clock::now() < until) {
        link->changed_.wait_for(lock, std::chrono::milliseconds(200),
                                [&] { return link->ready_ || link->closed_; });
    }
    if (!link->ready_) {
        const std::string why = link->closed_       ? "the remote session ended: " + link->closedWhy_
                                : stopSignal() != 0 ? "stopped before the remote session committed"
                                                    : "the remote session did not commit in time";
        lock.unlock();
        return std::unexpected(why);
    }
    return link;
}

RemoteLink::~RemoteLink() {
    close();
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
    }
    // The client goes on its queue, and the queue stops: no callback can
    // reach this link any more. Relay connections still ending hold the
    // queue shared; their late reports find it stopped and are dropped.
    queue_->sync([this] { client_.reset(); });
    queue_->stop();
}

void RemoteLink::close() {
    if (client_) client_->stop();
}

std::string RemoteLink::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

std::expected<void, IoError> RemoteLink::writeAll(slate::ByteView bytes) {
    // A relay connection holds at most 1 MiB of unwritten data, and a host
    // link frame may be larger: it goes out in pieces, each written before
    // the next.
    for (std::size_t at = 0; at < bytes.size() || at == 0; at += kWritePiece) {
        auto piece = bytes.subspan(at, std::min(kWritePiece, bytes.size() - at));
        if (auto written = writePiece(piece); !written) return written;
        if (bytes.empty()) break;
    }
    return {};
}

std::expected<void, IoError> RemoteLink::writePiece(slate::ByteView bytes) {
    struct Wait {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::optional<slate::RelayClientError>> result;
    };
    auto wait = std::make_shared<Wait>();
    client_->sendPlainData(slate::Bytes(bytes.begin(), bytes.end()),
                           [wait](std::optional<slate::RelayClientError> error) {
                               std::lock_guard lock(wait->mutex);
                               wait->result = error;
                               wait->done.notify_all();
                           });
    std::unique_lock lock(wait->mutex);
    if (!wait->done.wait_for(lock, kWriteTimeout, [&] { return wait->result.has_value(); })) {
        return std::unexpected(IoError{IoError::Kind::timeout, "relay write stalled"});
    }
    if (*wait->result) {
        return std::unexpected(
            IoError{IoError::Kind::closed, "relay write: " + slate::errorCode(**wait->result)});
    }
    return {};
}

std::expected<slate::Bytes, IoError> RemoteLink::readSome(std::size_t max, SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return !input_.empty() || closed_; });
    if (input_.empty()) {
        if (closed_)
            return std::unexpected(IoError{IoError::Kind::closed, "remote session ended: " + closedWhy_});
        return slate::Bytes();
    }
    const std::size_t n = std::min(max, input_.size());
    slate::Bytes out(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

nlohmann::json RemoteLink::identityMessage(const std::string& name, const std::string& os) const {
    return {{"type", "featureAccess"},  {"remotePreview", true}, {"remotePairingVersion", 1},
            {"hostID", room_},          {"hostPublicKey", publicKey_}, {"hostName", name},
            {"hostOS", os}};
}

bool RemoteLink::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace samplehost
