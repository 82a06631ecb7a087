/*
 * Runs one usrsctp socket per transport in AF_CONN mode, named by a numeric id that usrsctp treats
 * as the connection address. Outgoing packets flow from usrsctp through onOutput, which writes the
 * checksum, finds the transport by id and passes the packet to writePacket and the sendPacket
 * callback. Incoming packets flow from receivePacket, after a checksum check, into
 * usrsctp_conninput; usrsctp then calls onReceive, and handleData or handleNotification queue
 * events. dispatchEvents runs those events once usrsctp has returned. All transports share a
 * process-wide stack guarded by a mutex: the first start installs the timer ticker and the last
 * close removes it. start must run before receivePacket or send does anything.
 */
#include "p2p/ice/SctpTransport.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "p2p/ice/LibraryLog.h"
#include "p2p/ice/SctpChecksum.h"

namespace slate::ice {
namespace {

// Used both as the number of outgoing streams and as the most incoming streams accepted.
constexpr uint16_t kStreams = 1024;
constexpr uint32_t kPathMtu = 1200;
constexpr int kBufferSize = 1 << 20;
// Per-stream cap on one reassembled message, checked in handleData.
constexpr size_t kMaxReassembly = 1 << 20;

// usrsctp is one stack per process: it is initialised once, its timers run
// from one ticker, and transports are found by the id they registered, so
// that a packet or event for a transport already gone finds nothing.
struct SctpStack {
    std::mutex mutex;
    bool initialised = false;
    // Ids start at 1 because id_ == 0 marks a transport that never started, which close and
    // receivePacket rely on.
    uintptr_t nextId = 1;
    std::map<uintptr_t, SctpTransport*> transports;
    // The loop of the first transport started; the ticker stays on it until the last transport
    // closes, even if the first one has closed by then.
    std::shared_ptr<IoLoop> tickerLoop;
    // A default value means no tick since the ticker was installed; stackTick then assumes 10 ms.
    SteadyTime lastTick{};
};

// Never destroyed: a peer's I/O thread may still hand a packet to the
// stack while the process exits, after static destructors would have freed
// the transport table under it.
SctpStack& stack() {
    static SctpStack* const s = new SctpStack;
    return *s;
}

// Returns nullptr for ids that close has erased, so packets and events for a closed transport are
// dropped.
SctpTransport* lookup(uintptr_t id) {
    std::lock_guard lock(stack().mutex);
    auto it = stack().transports.find(id);
    return it == stack().transports.end() ? nullptr : it->second;
}

// address is the transport id cast to a pointer, as registered in start; the return value is
// always 0.
int onOutput(void* address, void* buffer, size_t length, uint8_t, uint8_t) {
    // Packets shorter than the common header are dropped because the checksum code subtracts the
    // header size from the length.
    if (length < kSctpCommonHeaderSize) return 0;
    auto* packet = static_cast<uint8_t*>(buffer);
    // usrsctp leaves the checksum to us (offloaded).
    writeSctpChecksum(packet, length);
    if (auto* t = lookup(reinterpret_cast<uintptr_t>(address)))
        t->writePacket(std::span<const uint8_t>(packet, length));
    return 0;
}

int onReceive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info, int flags,
              void* ulp) {
    // ulp is the address given to usrsctp_socket, which is again the transport id.
    auto* t = lookup(reinterpret_cast<uintptr_t>(ulp));
    if (t && data) {
        if (flags & MSG_NOTIFICATION)
            t->handleNotification(static_cast<const uint8_t*>(data), length);
        else
            t->handleData(info.rcv_sid, ntohl(info.rcv_ppid), static_cast<const uint8_t*>(data), length,
                          (flags & MSG_EOR) != 0);
    }
    // The buffer is freed on every path, including when the transport is gone.
    std::free(data);
    return 1;
}

void stackTick(SteadyTime now) {
    auto& s = stack();
    // Ticks at 1000 ms and then 1015 ms give elapsed = 15; the first tick after install uses 10.
    uint32_t elapsed = 10;
    if (s.lastTick != SteadyTime{})
        elapsed = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - s.lastTick).count());
    s.lastTick = now;
    usrsctp_handle_timers(elapsed);
    // Ids are copied under the lock and then looked up one at a time, so the mutex is not held
    // while handlers run. A handler that calls close locks it again, and a transport closed by an
    // earlier dispatch is skipped.
    std::vector<uintptr_t> ids;
    {
        std::lock_guard lock(s.mutex);
        for (auto& [id, t] : s.transports) ids.push_back(id);
    }
    for (auto id : ids)
        if (auto* t = lookup(id)) t->dispatchEvents();
}

// Called from start with the stack mutex held, and the flag makes it run once. In the no-threads
// mode, usrsctp timers advance only through stackTick.
void initialiseStack() {
    auto& s = stack();
    if (s.initialised) return;
    s.initialised = true;
    usrsctp_init_nothreads(0, &onOutput, nullptr);
    // With checksum offload, usrsctp neither writes nor checks the checksum, which is why onOutput
    // writes it and receivePacket checks it.
    usrsctp_enable_crc32c_offload();
    // These sysctls set defaults, so they must be in place before the first socket is created
    // below.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_rto_min_default(100);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
}

}  // namespace

SctpTransport::SctpTransport(std::shared_ptr<IoLoop> loop, uint16_t localPort, uint16_t remotePort, Callbacks callbacks)
    : loop_(std::move(loop)), localPort_(localPort), remotePort_(remotePort), callbacks_(std::move(callbacks)) {}

SctpTransport::~SctpTransport() { close(); }

// Fails with SctpError::setup if the socket, bind or connect fails. The id stays registered until
// close, which the destructor also runs.
Status<SctpError> SctpTransport::start() {
    auto& s = stack();
    bool firstTransport;
    {
        std::lock_guard lock(s.mutex);
        initialiseStack();
        id_ = s.nextId++;
        firstTransport = s.transports.empty();
        // Registers this transport before the socket exists, so the packets that connect emits
        // below already find it in onOutput.
        s.transports[id_] = this;
    }
    if (firstTransport) {
        s.tickerLoop = loop_;
        loop_->addTicker(&s, &stackTick);
    }
    void* address = reinterpret_cast<void*>(id_);
    usrsctp_register_address(address);
    socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &onReceive, nullptr, 0, address);
    if (!socket_) return fail(SctpError::setup);
    usrsctp_set_non_blocking(socket_, 1);

    // Linger on with zero time makes usrsctp_close abort the association instead of shutting it
    // down gracefully.
    linger lingerOption{1, 0};
    usrsctp_setsockopt(socket_, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof lingerOption);
    int bufferSize = kBufferSize;
    usrsctp_setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    usrsctp_setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    // Lets resetStream send reset requests; incoming resets arrive as SCTP_STREAM_RESET_EVENT
    // notifications.
    sctp_assoc_value reset{};
    reset.assoc_id = SCTP_ALL_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
    int on = 1;
    // Makes onReceive's rcvinfo carry the stream id and ppid that handleData needs.
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
    // Subscribes to the three notification types that handleNotification handles.
    for (uint16_t type : {uint16_t{SCTP_ASSOC_CHANGE}, uint16_t{SCTP_SENDER_DRY_EVENT}, uint16_t{SCTP_STREAM_RESET_EVENT}}) {
        sctp_event event{};
        event.se_assoc_id = SCTP_ALL_ASSOC;
        event.se_on = 1;
        event.se_type = type;
        usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
    }
    sctp_initmsg init{};
    init.sinit_num_ostreams = kStreams;
    init.sinit_max_instreams = kStreams;
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
    // Packets must fit one DTLS record inside one unfragmented datagram.
    sctp_paddrparams params{};
    params.spp_assoc_id = 0;
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = kPathMtu;
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);

    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(localPort_);
    local.sconn_addr = address;
    if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail(SctpError::setup);
    // Both ends use this transport's own address pointer and differ only by port.
    sockaddr_conn remote = local;
    remote.sconn_port = htons(remotePort_);
    int r = usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    // A non-blocking connect reports EINPROGRESS, which is the expected case.
    if (r != 0 && errno != EINPROGRESS) return fail(SctpError::setup);
    // Runs anything queued while connect was running inside usrsctp.
    dispatchEvents();
    return {};
}

void SctpTransport::close() {
    if (closed_) return;
    // The socket is closed before closed_ is set because writePacket drops packets once closed_ is
    // true.
    if (socket_) {
        // With a zero linger time this aborts the association, and the ABORT
        // still goes out through writePacket so the peer learns at once.
        usrsctp_close(socket_);
        socket_ = nullptr;
    }
    closed_ = true;
    if (id_ != 0) {
        usrsctp_deregister_address(reinterpret_cast<void*>(id_));
        auto& s = stack();
        bool last;
        {
            std::lock_guard lock(s.mutex);
            s.transports.erase(id_);
            last = s.transports.empty();
        }
        // The last transport to close removes the ticker and clears lastTick, so the next first
        // tick falls back to 10 ms.
        if (last && s.tickerLoop) {
            s.tickerLoop->removeTicker(&s);
            s.tickerLoop.reset();
            s.lastTick = SteadyTime{};
        }
    }
    // Pending events are dropped, so no callback runs after close.
    events_.clear();
}

void SctpTransport::writePacket(std::span<const uint8_t> packet) {
    if (!closed_ && callbacks_.sendPacket) callbacks_.sendPacket(packet);
}

void SctpTransport::receivePacket(std::span<const uint8_t> packet) {
    // id_ == 0 means start never ran, so the address is not registered with usrsctp.
    if (closed_ || id_ == 0) return;
    // A packet whose checksum does not match is dropped, as usrsctp would.
    if (!sctpChecksumMatches(packet.data(), packet.size())) return;
    // usrsctp may call onReceive from inside this call, and the events it queues are run right
    // after.
    usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
    dispatchEvents();
}

void SctpTransport::dispatchEvents() {
    // Guards against re-entry when a handler reaches receivePacket or start. Events queued by a
    // handler are still run, because the outer loop repeats until events_ is empty.
    if (dispatching_) return;
    dispatching_ = true;
    while (!events_.empty() && !closed_) {
        // The batch is moved out so that handlers can append to events_ while it runs.
        auto events = std::move(events_);
        events_.clear();
        for (auto& e : events) {
            if (closed_) break;
            e();
        }
    }
    dispatching_ = false;
}

// Each stream accumulates pieces in partial_ until the piece flagged MSG_EOR arrives.
void SctpTransport::handleData(uint16_t stream, uint32_t ppid, const uint8_t* data, size_t length, bool endOfRecord) {
    // A message larger than we reassemble is dropped whole: its remaining
    // pieces are skipped up to its end instead of surfacing as a short one.
    if (discarding_.count(stream)) {
        if (endOfRecord) discarding_.erase(stream);
        return;
    }
    auto& buffer = partial_[stream];
    // With the cap at 1 MiB, a buffer of 900 KiB plus a 200 KiB piece exceeds it, so the buffer is
    // dropped. If the piece does not end the message, the stream goes into discarding_ until its
    // end arrives.
    if (buffer.size() + length > kMaxReassembly) {
        partial_.erase(stream);
        if (!endOfRecord) discarding_.insert(stream);
        logLine(LogLevel::warning, "SCTP message above %zu bytes dropped", kMaxReassembly);
        return;
    }
    buffer.insert(buffer.end(), data, data + length);
    if (!endOfRecord) return;
    std::vector<uint8_t> message = std::move(buffer);
    partial_.erase(stream);
    // The message is moved into the event, and onMessage runs later from dispatchEvents.
    queueEvent([this, stream, ppid, message = std::move(message)]() mutable {
        if (callbacks_.onMessage) callbacks_.onMessage(stream, ppid, std::move(message));
    });
}

void SctpTransport::handleNotification(const uint8_t* data, size_t length) {
    if (length < 8) return;  // the notification header
    const auto* n = reinterpret_cast<const sctp_notification*>(data);
    switch (n->sn_header.sn_type) {
        case SCTP_ASSOC_CHANGE: {
            if (length < sizeof(sctp_assoc_change)) return;
            uint16_t state = n->sn_assoc_change.sac_state;
            if (state == SCTP_COMM_UP) {
                queueEvent([this] {
                    // connected_ is set only when this event runs, so send fails until dispatch.
                    // Repeated COMM_UP events call onConnected once.
                    if (connected_) return;
                    connected_ = true;
                    if (callbacks_.onConnected) callbacks_.onConnected();
                });
            } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC) {
                queueEvent([this] {
                    if (callbacks_.onClosed) callbacks_.onClosed();
                });
            }
            break;
        }
        // A sender-dry event means all queued data has gone out, and it is reported as writable.
        case SCTP_SENDER_DRY_EVENT:
            queueEvent([this] {
                if (callbacks_.onWritable) callbacks_.onWritable();
            });
            break;
        case SCTP_STREAM_RESET_EVENT: {
            const auto& e = n->sn_strreset_event;
            if (length < sizeof(sctp_stream_reset_event)) return;
            // Only resets of the peer's outgoing streams, which are incoming here, are reported.
            if (!(e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) break;
            // The stream count comes from the notification's own length field; the next check
            // ensures the listed ids lie within the bytes delivered.
            size_t count = (e.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
            if (sizeof(sctp_stream_reset_event) + count * sizeof(uint16_t) > length) return;
            for (size_t i = 0; i < count; ++i) {
                uint16_t stream = e.strreset_stream_list[i];
                queueEvent([this, stream] {
                    if (callbacks_.onIncomingReset) callbacks_.onIncomingReset(stream);
                });
            }
            break;
        }
        default: break;
    }
}

SctpSend SctpTransport::send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data,
                             const SctpReliability& reliability) {
    // Fails until the onConnected event has run, and after close.
    if (!socket_ || !connected_ || closed_) return SctpSend::failed;
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream;
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    // SCTP_EOR makes each call one whole message.
    spa.sendv_sndinfo.snd_flags = SCTP_EOR | (reliability.unordered ? SCTP_UNORDERED : 0);
    // When both limits are set, the retransmit limit wins and the lifetime is ignored.
    if (reliability.maxRetransmits >= 0) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = static_cast<uint32_t>(reliability.maxRetransmits);
    } else if (reliability.maxLifetimeMs >= 0) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = static_cast<uint32_t>(reliability.maxLifetimeMs);
    }
    ssize_t n = usrsctp_sendv(socket_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    if (n >= 0) return SctpSend::sent;
    // Full send buffers are reported as wouldBlock rather than failed.
    if (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS) return SctpSend::wouldBlock;
    return SctpSend::failed;
}

void SctpTransport::resetStream(uint16_t stream) {
    if (!socket_ || !connected_) return;
    // sctp_reset_streams ends in a variable-length stream list, so room for one trailing id is
    // allocated in a byte buffer.
    size_t size = sizeof(sctp_reset_streams) + sizeof(uint16_t);
    std::vector<uint8_t> storage(size);
    auto* reset = reinterpret_cast<sctp_reset_streams*>(storage.data());
    reset->srs_assoc_id = SCTP_ALL_ASSOC;
    reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    reset->srs_number_streams = 1;
    reset->srs_stream_list[0] = stream;
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, reset, static_cast<socklen_t>(size));
}

}  // namespace slate::ice
