#include "p2p/punch/PunchPool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "p2p/punch/PublicAddress.h"

namespace slate::punch {

Pool::Pool(ByteView key, ByteView session, std::uint32_t role, std::uint32_t socketCount, bool allowPrivate,
           std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)) {
    if (key.size() != 32 || session.size() != session_.size() || role > 1 || socketCount == 0 ||
        socketCount > kMaxSockets || !clock_ || !crypto::ready())
        throw PoolError(PoolFailure::invalid);
    key_ = crypto::SecretBytes(key);
    std::copy(session.begin(), session.end(), session_.begin());
    role_ = static_cast<std::uint8_t>(role);
    allowPrivate_ = allowPrivate;
    pending_.resize(kMaxPending);
    targets_.reserve(kMaxTargets);
    seen_.reserve(kMaxSeen);
    edges_.reserve(kMaxEdges);
    sockets_.reserve(socketCount);

    for (std::uint32_t i = 0; i < socketCount; ++i) {
        // Non-blocking so a tick never waits; close-on-exec so no child
        // program inherits a punched path.
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = 0;
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            if (fd >= 0) ::close(fd);
            closeSockets();
            throw PoolError(PoolFailure::socket);  // key_ wipes itself on the way out
        }
        sockets_.push_back(fd);
    }
}

Pool::~Pool() {
    closeSockets();
}

void Pool::closeSockets() {
    for (int& fd : sockets_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

int Pool::borrowSocket(std::uint32_t index) const {
    return index < sockets_.size() ? sockets_[index] : -1;
}

int Pool::takeSocket(std::uint32_t index) {
    if (index >= sockets_.size()) return -1;
    return std::exchange(sockets_[index], -1);
}

bool Pool::addTarget(std::uint32_t localSocket, std::uint32_t peerSocket, std::uint32_t address,
                     std::uint16_t port) {
    if (port == 0 || peerSocket > kMaxSocketIndex || localSocket >= sockets_.size()) return false;
    if (!allowPrivate_ && !isPublicIPv4(address)) return false;
    if (targets_.size() >= kMaxTargets) return false;
    const auto perSocket = std::count_if(targets_.begin(), targets_.end(),
                                         [&](const Target& t) { return t.localSocket == localSocket; });
    if (static_cast<std::size_t>(perSocket) >= kMaxTargetsPerSocket) return false;
    Target target;
    target.localSocket = localSocket;
    target.peerSocket = peerSocket;
    target.address = address;
    target.port = port;
    targets_.push_back(target);
    return true;
}

void Pool::tick() {
    const double now = clock_->uptime();
    if (!started_) {
        started_ = true;
        startTime_ = now;
    }
    if (now - startTime_ >= kWindow) return;
    for (std::uint32_t i = 0; i < sockets_.size(); ++i) {
        if (sockets_[i] >= 0) receive(i);
    }
    sendOne(now);
}

void Pool::receive(std::uint32_t socket) {
    // One byte more than a datagram, so that a longer one shows its length.
    std::uint8_t buffer[kDatagramSize + 1];
    for (std::size_t read = 0; read < kReadsPerSocket; ++read) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(sockets_[socket], buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) return;
        if (from.sin_family != AF_INET || fromLength < sizeof from) continue;
        accept(socket, ByteView(buffer, static_cast<std::size_t>(n)), from.sin_addr.s_addr,
               ntohs(from.sin_port));
    }
}

void Pool::accept(std::uint32_t socket, ByteView bytes, std::uint32_t address, std::uint16_t port) {
    if (bytes.size() != kDatagramSize) return;
    // Only addresses this socket probes may talk to it: anyone else who finds
    // the port gets no answer at all.
    const bool knownAddress = std::any_of(targets_.begin(), targets_.end(), [&](const Target& t) {
        return t.localSocket == socket && t.address == address;
    });
    if (!knownAddress) return;
    auto datagram = decodeDatagram(bytes, key_.view(), session_, static_cast<std::uint8_t>(1 - role_));
    if (!datagram) return;

    SeenRecord record{};
    std::copy(bytes.begin(), bytes.begin() + 48, record.begin());
    std::memcpy(record.data() + 48, &address, 4);
    record[52] = static_cast<std::uint8_t>(port >> 8);
    record[53] = static_cast<std::uint8_t>(port);
    const Edge edge{socket, datagram->senderSocket, address, port};

    if (datagram->type == DatagramType::reply) {
        // A reply proves the path only for the probe last built for that
        // target: an older or invented counter is a replay or a guess. Which
        // of the peer's sockets answered is not held against it: the target's
        // peer socket is only a guess at who owns a predicted port, and a
        // NAT that hands out ports one after the other gives the port to
        // whichever socket sent next. The edge names the socket that did
        // answer.
        const bool matches = std::any_of(targets_.begin(), targets_.end(), [&](const Target& t) {
            return t.localSocket == socket && t.sent && t.address == address &&
                   t.counter == datagram->counter && t.random == datagram->random;
        });
        if (!matches || !remember(record)) return;
        recordEdge(edge);
        return;
    }

    if (pendingCount_ >= kMaxPending) return;
    if (!remember(record)) return;
    Datagram reply = *datagram;
    reply.type = DatagramType::reply;
    reply.senderRole = role_;
    reply.senderSocket = static_cast<std::uint8_t>(socket);
    Pending& slot = pending_[(pendingHead_ + pendingCount_) % kMaxPending];
    slot.localSocket = socket;
    slot.datagram = encodeDatagram(reply, key_.view());
    slot.address = address;
    slot.port = port;
    ++pendingCount_;
    recordEdge(edge);
}

bool Pool::remember(const SeenRecord& record) {
    if (seen_.size() >= kMaxSeen) return false;
    if (std::find(seen_.begin(), seen_.end(), record) != seen_.end()) return false;
    seen_.push_back(record);
    return true;
}

void Pool::recordEdge(const Edge& edge) {
    if (edges_.size() >= kMaxEdges) return;
    if (std::find(edges_.begin(), edges_.end(), edge) != edges_.end()) return;
    edges_.push_back(edge);
}

void Pool::sendOne(double now) {
    Pending* reply = pendingCount_ > 0 ? &pending_[pendingHead_] : nullptr;
    Target* target = nullptr;
    DatagramBytes probe{};
    if (!reply) {
        auto it = std::find_if(targets_.begin(), targets_.end(), [](const Target& t) { return !t.sent; });
        if (it == targets_.end()) return;
        target = &*it;
        // Built anew on every tick until it leaves, so a reply can only
        // match the probe that actually went out.
        Datagram datagram;
        datagram.type = DatagramType::probe;
        datagram.senderRole = role_;
        datagram.senderSocket = static_cast<std::uint8_t>(target->localSocket);
        datagram.session = session_;
        datagram.counter = ++probeCounter_;
        crypto::randomBytes(datagram.random.data(), datagram.random.size());
        target->counter = datagram.counter;
        target->random = datagram.random;
        probe = encodeDatagram(datagram, key_.view());
    }

    if (sentCount_ >= kMaxSends || now - startTime_ >= kWindow) return;
    if (sentAny_ && now - lastSendTime_ < kSendGap) return;
    const bool sent = reply ? sendDatagram(reply->localSocket, reply->datagram, reply->address, reply->port)
                            : sendDatagram(target->localSocket, probe, target->address, target->port);
    if (!sent) return;
    ++sentCount_;
    sentAny_ = true;
    lastSendTime_ = now;
    if (reply) {
        pendingHead_ = (pendingHead_ + 1) % kMaxPending;
        --pendingCount_;
    } else {
        target->sent = true;
    }
}

bool Pool::sendDatagram(std::uint32_t socket, const DatagramBytes& bytes, std::uint32_t address,
                        std::uint16_t port) {
    if (socket >= sockets_.size() || sockets_[socket] < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(port);
    const ssize_t n = ::sendto(sockets_[socket], bytes.data(), bytes.size(), MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(bytes.size());
}

}  // namespace slate::punch
