// The C interface over PeerConnection: a registry of ids, the callback
// thread, and the checks on every argument that comes in from C.

#include <fcntl.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "p2p/ice/CallbackThread.h"
#include "p2p/ice/Dcep.h"
#include "p2p/ice/IoLoop.h"
#include "p2p/ice/LibraryLog.h"
#include "p2p/ice/PeerConnection.h"
#include "p2p/ice/UdpSocketCheck.h"
#include "p2p/ice/rtc.h"

using namespace slate::ice;
using slate::Status;

namespace {

// Registry record of one connection: the connection plus its C callbacks and user pointer, which
// queued events read under the library mutex when they run, not when they are raised.
struct PcEntry {
    // Owned here until rtcDeletePeerConnection moves it out and closes it on the loop thread.
    std::shared_ptr<PeerConnection> pc;
    void* user = nullptr;
    rtcDescriptionCallbackFunc description = nullptr;
    rtcCandidateCallbackFunc candidate = nullptr;
    rtcStateChangeCallbackFunc state = nullptr;
    rtcIceStateChangeCallbackFunc iceState = nullptr;
    rtcGatheringStateCallbackFunc gathering = nullptr;
    rtcDataChannelCallbackFunc dataChannel = nullptr;
};

// Registry record of one data channel. Its pc field ties it to its connection, so deleting the
// connection erases it too. For a remote channel, allocateChannelId creates the entry with an
// empty channel, and remoteChannel fills it in later.
struct DcEntry {
    int pc = 0;
    std::shared_ptr<DataChannel> channel;
    void* user = nullptr;
    rtcOpenCallbackFunc open = nullptr;
    rtcClosedCallbackFunc closed = nullptr;
    rtcErrorCallbackFunc error = nullptr;
    rtcMessageCallbackFunc message = nullptr;
    rtcBufferedAmountLowCallbackFunc low = nullptr;
    // Messages that arrived before a message callback was set, delivered in
    // order once one is (the answerer sets it only after the channel opened).
    std::deque<std::pair<std::vector<uint8_t>, bool>> pending;
    // Running byte total of pending; reset to zero whenever the batch is handed out, and compared
    // with kPendingLimit before each new message is queued.
    size_t pendingBytes = 0;
};

// Cap on bytes buffered per channel while no message callback is set; 16 MiB.
constexpr size_t kPendingLimit = 16 * 1024 * 1024;

// The C interface names objects by process-wide ids, so the registry is
// process-wide; its lock is never held while calling out.
struct Library {
    // Guards both maps and nextId; ioLoop and callbackThread take it only to create their object
    // on first use.
    std::mutex mutex;
    // One counter serves both connections and channels, so an id names at most one object. This is
    // why rtcSetUserPointer can look it up in both maps. Ids start at 1 and stay positive, apart
    // from the negative RTC_ERR codes that share the same return values.
    int nextId = 1;
    std::map<int, PcEntry> pcs;
    std::map<int, DcEntry> dcs;
    std::shared_ptr<IoLoop> loop;
    std::unique_ptr<CallbackThread> callbacks;

    // Created lazily; the reference is used after the lock is released, and nothing in this file
    // replaces loop once it is set.
    IoLoop& ioLoop() {
        std::lock_guard lock(mutex);
        if (!loop) loop = IoLoop::shared();
        return *loop;
    }
    CallbackThread& callbackThread() {
        std::lock_guard lock(mutex);
        if (!callbacks) callbacks = std::make_unique<CallbackThread>();
        return *callbacks;
    }

    // At exit, connections the program never deleted are closed and
    // released on the loop thread, as rtcDeletePeerConnection does: their
    // state belongs to the loop, which keeps ticking them until then.
    ~Library() {
        // The maps are swapped out under the lock and destroyed outside it, so the lock is not
        // held while the loop thread closes connections.
        std::map<int, PcEntry> leftPcs;
        std::map<int, DcEntry> leftDcs;
        {
            std::lock_guard lock(mutex);
            leftPcs.swap(pcs);
            leftDcs.swap(dcs);
        }
        // If no loop was ever created there can be no connection, because createPeer starts the
        // loop before it registers one.
        if (!loop || (leftPcs.empty() && leftDcs.empty())) return;
        // Channels are released before the connections close, all inside runSync, so their
        // destruction happens on the loop thread.
        loop->runSync([&] {
            leftDcs.clear();
            for (auto& [id, entry] : leftPcs) {
                if (entry.pc) entry.pc->close();
            }
            leftPcs.clear();
        });
    }
};

Library& library() {
    // OpenSSL registers its exit-time cleanup when first initialised; doing
    // that before the registry exists makes the cleanup run after the
    // registry (and the threads it joins) is gone.
    static const bool opensslReady = OPENSSL_init_ssl(0, nullptr) == 1;
    (void)opensslReady;
    // Constructed once, thread-safely, on the first call to library(); its destructor runs at
    // exit.
    static Library l;
    return l;
}

// Copies the shared pointer under the lock, so the caller keeps the connection alive while it runs
// work on the loop, even if rtcDeletePeerConnection erases the entry meanwhile.
std::shared_ptr<PeerConnection> findPc(int id) {
    std::lock_guard lock(library().mutex);
    auto it = library().pcs.find(id);
    return it == library().pcs.end() ? nullptr : it->second.pc;
}

// Snapshot of a channel entry taken under the lock; connection is empty once the owning connection
// is no longer registered.
struct ChannelRef {
    int pc = 0;
    std::shared_ptr<DataChannel> channel;
    std::shared_ptr<PeerConnection> connection;
};

// Returns nothing both for an unknown id and for a remote channel whose id was allocated but whose
// channel remoteChannel has not yet stored.
std::optional<ChannelRef> findDc(int id) {
    std::lock_guard lock(library().mutex);
    auto it = library().dcs.find(id);
    if (it == library().dcs.end() || !it->second.channel) return std::nullopt;
    auto pcIt = library().pcs.find(it->second.pc);
    return ChannelRef{it->second.pc, it->second.channel, pcIt == library().pcs.end() ? nullptr : pcIt->second.pc};
}

// Delivers buffered and new messages of a channel in order; callback thread.
void deliverMessages(int dc, std::optional<std::pair<std::vector<uint8_t>, bool>> incoming) {
    // The callback and user pointer are copied out together with the batch, so the lock is
    // released before user code runs and that code may call back into this API.
    rtcMessageCallbackFunc cb;
    void* user;
    std::deque<std::pair<std::vector<uint8_t>, bool>> batch;
    {
        std::lock_guard lock(library().mutex);
        auto it = library().dcs.find(dc);
        if (it == library().dcs.end()) return;
        DcEntry& e = it->second;
        // A new message always goes behind the older pending ones. For example, with two messages
        // buffered and a third arriving after the callback is set, all three are delivered in
        // arrival order.
        if (incoming) {
            e.pendingBytes += incoming->first.size();
            if (e.pendingBytes > kPendingLimit) return;  // the reader stopped reading; drop rather than grow
            e.pending.push_back(std::move(*incoming));
        }
        // Without a callback the message stays pending; rtcSetMessageCallback later posts a call
        // with no incoming message to flush it.
        if (!e.message) return;
        cb = e.message;
        user = e.user;
        batch.swap(e.pending);
        e.pendingBytes = 0;
    }
    for (auto& [bytes, text] : batch) {
        // Text is copied into a std::string to gain a terminating zero, and its size is passed as
        // a negative number that counts that zero. For example, "hi" goes out as -3, while binary
        // passes its plain byte count.
        if (text) {
            std::string s(bytes.begin(), bytes.end());
            cb(dc, s.c_str(), -static_cast<int>(s.size() + 1), user);
        } else {
            cb(dc, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), user);
        }
    }
}

// Bridges one connection's events to the C callbacks of its id. Every event is posted to the
// callback thread under that connection id, which is the key the delete functions wait on with
// waitIdle.
class ApiEvents final : public PeerEvents {
public:
    explicit ApiEvents(int pc) : pc_(pc) {}

    // The strings are captured by value, because the references passed in do not outlive this
    // call.
    void localDescription(const std::string& sdp, const std::string& type) override {
        withPc([sdp, type](int id, PcEntry& e) {
            return [cb = e.description, user = e.user, id, sdp, type] {
                if (cb) cb(id, sdp.c_str(), type.c_str(), user);
            };
        });
    }
    void localCandidate(const std::string& candidate, const std::string& mid) override {
        withPc([candidate, mid](int id, PcEntry& e) {
            return [cb = e.candidate, user = e.user, id, candidate, mid] {
                if (cb) cb(id, candidate.c_str(), mid.c_str(), user);
            };
        });
    }
    void stateChanged(PeerState state) override {
        withPc([state](int id, PcEntry& e) {
            return [cb = e.state, user = e.user, id, state] {
                if (cb) cb(id, static_cast<rtcState>(state), user);
            };
        });
    }
    void iceStateChanged(IceState state) override {
        withPc([state](int id, PcEntry& e) {
            return [cb = e.iceState, user = e.user, id, state] {
                if (cb) cb(id, static_cast<rtcIceState>(state), user);
            };
        });
    }
    void gatheringStateChanged(int state) override {
        withPc([state](int id, PcEntry& e) {
            return [cb = e.gathering, user = e.user, id, state] {
                if (cb) cb(id, static_cast<rtcGatheringState>(state), user);
            };
        });
    }
    // Runs on the loop thread. It reserves an id from the shared counter and creates a channel
    // entry tied to this connection but with no channel yet, so findDc ignores the entry until
    // remoteChannel fills it.
    int allocateChannelId() override {
        std::lock_guard lock(library().mutex);
        int id = library().nextId++;
        library().dcs[id].pc = pc_;
        return id;
    }
    // If the entry was erased in the meantime, for example by deleting the connection, the channel
    // is dropped and no callback is raised.
    void remoteChannel(std::shared_ptr<DataChannel> channel) override {
        int dc = channel->id();
        {
            std::lock_guard lock(library().mutex);
            auto it = library().dcs.find(dc);
            if (it == library().dcs.end()) return;
            it->second.channel = std::move(channel);
        }
        withPc([dc](int id, PcEntry& e) {
            return [cb = e.dataChannel, user = e.user, id, dc] {
                if (cb) cb(id, dc, user);
            };
        });
    }
    // Channel events look up their callback when they run; an entry erased by rtcDeleteDataChannel
    // yields a null callback, and the event is skipped.
    void channelOpen(int dc) override {
        post([dc] {
            auto [cb, user] = dcCallback(dc, &DcEntry::open);
            if (cb) cb(dc, user);
        });
    }
    void channelClosed(int dc) override {
        post([dc] {
            auto [cb, user] = dcCallback(dc, &DcEntry::closed);
            if (cb) cb(dc, user);
        });
    }
    void channelError(int dc, const std::string& error) override {
        post([dc, error] {
            auto [cb, user] = dcCallback(dc, &DcEntry::error);
            if (cb) cb(dc, error.c_str(), user);
        });
    }
    // The payload sits behind a shared_ptr so that copies of the task stay cheap; the bytes are
    // moved out only when the task runs.
    void channelMessage(int dc, std::vector<uint8_t> message, bool text) override {
        post([dc, m = std::make_shared<std::vector<uint8_t>>(std::move(message)), text] {
            deliverMessages(dc, std::make_pair(std::move(*m), text));
        });
    }
    void channelBufferedAmountLow(int dc) override {
        post([dc] {
            auto [cb, user] = dcCallback(dc, &DcEntry::low);
            if (cb) cb(dc, user);
        });
    }

private:
    // Reads one callback member and the user pointer together under the lock; both are null for an
    // unknown id.
    template <class F>
    static std::pair<F, void*> dcCallback(int dc, F DcEntry::*member) {
        std::lock_guard lock(library().mutex);
        auto it = library().dcs.find(dc);
        if (it == library().dcs.end()) return {nullptr, nullptr};
        return {it->second.*member, it->second.user};
    }

    // Callbacks are looked up when they run, not when raised, so that a
    // callback set late still sees the events queued behind it and a deleted
    // connection gets none.
    template <class Make>
    void withPc(Make make) {
        // Only the id is captured, so a connection deleted between posting and running simply gets
        // no event.
        int id = pc_;
        post([id, make] {
            std::function<void()> call;
            {
                std::lock_guard lock(library().mutex);
                auto it = library().pcs.find(id);
                if (it == library().pcs.end()) return;
                // make builds the final call from the entry's current callback, copying it out so
                // the call runs after the lock is released.
                call = make(id, it->second);
            }
            call();
        });
    }

    // Work is queued per connection id; waitIdle with the same id waits on this key.
    void post(std::function<void()> work) { library().callbackThread().post(pc_, std::move(work)); }

    int pc_;
};

// Accepts stun: and stuns: URLs in the forms host[:port] or [v6host][:port], dropping any query
// after '?'. turn: and turns: set isTurn and return nothing, so the caller skips them instead of
// failing. For example, "stun:[::1]:19302" gives host "::1" and port 19302.
std::optional<StunServer> parseIceServer(const std::string& url, bool& isTurn) {
    isTurn = false;
    std::string rest;
    if (url.rfind("stun:", 0) == 0)
        rest = url.substr(5);
    else if (url.rfind("stuns:", 0) == 0)
        rest = url.substr(6);
    else if (url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0) {
        isTurn = true;  // no relay support: parsed and ignored
        return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (auto q = rest.find('?'); q != std::string::npos) rest.resize(q);
    StunServer server;
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos) return std::nullopt;
        server.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
    } else {
        // rfind picks the last colon. With no colon at all, substr(0, npos) keeps the whole text
        // as the host and port stays empty.
        auto colon = rest.rfind(':');
        server.host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    // An empty host covers inputs such as "stun:" and "stun::3478"; 253 characters is the length
    // limit of a DNS name.
    if (server.host.empty() || server.host.size() > 253) return std::nullopt;
    if (!port.empty()) {
        char* end = nullptr;
        long p = std::strtol(port.c_str(), &end, 10);
        // strtol must consume the whole port text. An explicit 0 becomes 3478, and an empty port,
        // as in "stun:host:", leaves the StunServer default in place.
        if (*end != '\0' || p < 0 || p > 65535) return std::nullopt;
        server.port = p == 0 ? 3478 : static_cast<uint16_t>(p);
    }
    return server;
}

// Shared by both create functions; options is non-null only for the adopted-socket form. All
// argument checks run before the connection is built.
int createPeer(const rtcConfiguration* config, const rtcAdoptUdpSocketOptions* options) {
    if (config == nullptr) {
        logLine(LogLevel::error, "Missing RTC configuration");
        return RTC_ERR_INVALID;
    }
    int adoptedFd = -1;
    if (options != nullptr) {
        // Layout checks on the caller's options struct: size at least 16, version 1, and reserved
        // set to zero.
        if (options->size < 16 || options->version != 1 || options->reserved != 0) {
            logLine(LogLevel::error, "Unsupported adopted UDP options");
            return RTC_ERR_INVALID;
        }
        if (config->enableIceUdpMux || config->enableIceTcp || config->iceTransportPolicy != RTC_TRANSPORT_POLICY_ALL ||
            (config->bindAddress != nullptr && std::strcmp(config->bindAddress, "0.0.0.0") != 0)) {
            logLine(LogLevel::error, "Adopted UDP requires dedicated IPv4 transport");
            return RTC_ERR_INVALID;
        }
        switch (checkAdoptableUdpSocket(options->fd)) {
            case UdpSocketCheck::ok: break;
            case UdpSocketCheck::connected:
                logLine(LogLevel::error, "Adopted UDP socket must be unconnected");
                return RTC_ERR_INVALID;
            default:
                logLine(LogLevel::error, "Adopted UDP socket is not bound nonblocking IPv4");
                return RTC_ERR_INVALID;
        }
        // The descriptor is duplicated with close-on-exec, so the connection owns its own copy and
        // the caller keeps theirs.
        adoptedFd = fcntl(options->fd, F_DUPFD_CLOEXEC, 0);
        if (adoptedFd < 0) {
            logLine(LogLevel::error, "Cannot duplicate adopted UDP socket");
            return RTC_ERR_FAILURE;
        }
    }
    // Every refusal from here on closes the duplicate, so a refused call leaves no extra
    // descriptor behind.
    auto refuse = [&](int code, const char* text) {
        if (adoptedFd >= 0) close(adoptedFd);
        logLine(LogLevel::error, "%s", text);
        return code;
    };
    if (config->proxyServer != nullptr) return refuse(RTC_ERR_INVALID, "Proxy servers are not supported");
    if (config->iceTransportPolicy != RTC_TRANSPORT_POLICY_ALL)
        return refuse(RTC_ERR_INVALID, "Relay-only transport is not supported");
    if (config->enableIceTcp || config->enableIceUdpMux || config->forceMediaTransport)
        return refuse(RTC_ERR_INVALID, "Unsupported transport option");
    if (config->certificateType == RTC_CERTIFICATE_RSA) return refuse(RTC_ERR_INVALID, "RSA certificates are not supported");
    // A negative count, or a positive count without an array, is refused before the array is read.
    if (config->iceServersCount < 0 || (config->iceServersCount > 0 && config->iceServers == nullptr))
        return refuse(RTC_ERR_INVALID, "Invalid ICE server list");

    PeerConfig peer;
    // A null entry or an unparsable URL refuses the whole configuration. TURN entries are skipped,
    // and STUN servers past the first four are dropped without error.
    for (int i = 0; i < config->iceServersCount; ++i) {
        if (config->iceServers[i] == nullptr) return refuse(RTC_ERR_INVALID, "Invalid ICE server URL");
        bool isTurn = false;
        auto server = parseIceServer(config->iceServers[i], isTurn);
        if (!server && !isTurn) return refuse(RTC_ERR_INVALID, "Invalid ICE server URL");
        if (server && peer.ice.stunServers.size() < 4) peer.ice.stunServers.push_back(*server);
    }
    if (config->bindAddress) peer.ice.bindAddress = config->bindAddress;
    if (adoptedFd >= 0) peer.ice.bindAddress = "0.0.0.0";
    peer.ice.adoptedFd = adoptedFd;
    // Checked when gathering starts: the stage needs the agent's own socket
    // on "0.0.0.0" (an adopted socket always is).
    peer.ice.regularNatPunch = config->enableRegularNatPunch;
    // The range is taken when either bound is non-zero; both zero keeps the IceConfig defaults.
    if (config->portRangeBegin != 0 || config->portRangeEnd != 0) {
        peer.ice.portBegin = config->portRangeBegin;
        peer.ice.portEnd = config->portRangeEnd;
    }
    peer.autoNegotiation = !config->disableAutoNegotiation;
    // A zero or negative value keeps the PeerConfig default of 65536.
    if (config->maxMessageSize > 0) peer.maxMessageSize = static_cast<uint32_t>(config->maxMessageSize);

    auto& lib = library();
    int id;
    {
        std::lock_guard lock(lib.mutex);
        // The id is reserved before the connection exists so that the events object can carry it.
        // The registry entry is inserted only after creation succeeds, so any event raised in
        // between finds no entry and is dropped by withPc.
        id = lib.nextId++;
    }
    auto events = std::make_shared<ApiEvents>(id);
    std::shared_ptr<PeerConnection> pc;
    bool failed = false;
    // The connection is created on the loop thread, where all its methods run. runSync blocks
    // until the work is done, which is why capturing peer and the results by reference is sound.
    lib.ioLoop().runSync([&] {
        auto created = PeerConnection::create(IoLoop::shared(), std::move(peer), events);
        if (created)
            pc = *created;
        else
            failed = true;
    });
    if (failed) return RTC_ERR_FAILURE;  // the connection closed the adopted duplicate with its agent
    std::lock_guard lock(lib.mutex);
    lib.pcs[id].pc = pc;
    return id;
}

// Replaces one callback field under the lock; a null cb clears it. Events already queued see the
// new value when they run.
template <class F>
int setPcCallback(int pc, F PcEntry::*member, F cb) {
    std::lock_guard lock(library().mutex);
    auto it = library().pcs.find(pc);
    if (it == library().pcs.end()) return RTC_ERR_INVALID;
    it->second.*member = cb;
    return RTC_ERR_SUCCESS;
}

template <class F>
int setDcCallback(int dc, F DcEntry::*member, F cb) {
    std::lock_guard lock(library().mutex);
    auto it = library().dcs.find(dc);
    if (it == library().dcs.end()) return RTC_ERR_INVALID;
    it->second.*member = cb;
    return RTC_ERR_SUCCESS;
}

// Only the exact lowercase strings "offer" and "answer" map to a type; null and anything else give
// nothing.
std::optional<SdpType> sdpType(const char* type) {
    if (type == nullptr) return std::nullopt;
    if (std::strcmp(type, "offer") == 0) return SdpType::offer;
    if (std::strcmp(type, "answer") == 0) return SdpType::answer;
    return std::nullopt;
}

int toCode(const Status<PeerError>& s) {
    if (s) return RTC_ERR_SUCCESS;
    return s.error() == PeerError::invalid ? RTC_ERR_INVALID : RTC_ERR_FAILURE;
}

// With no buffer or a non-positive size, reports the bytes needed including the terminating zero.
// Otherwise it copies text and zero, or returns RTC_ERR_TOO_SMALL. For example, "abc" needs 4, so
// a size of 3 is too small.
int copyOut(const std::string& text, char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return static_cast<int>(text.size() + 1);
    if (static_cast<size_t>(size) < text.size() + 1) return RTC_ERR_TOO_SMALL;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size() + 1);
}

}  // namespace

extern "C" {

void rtcInitLogger(rtcLogLevel level, rtcLogCallbackFunc cb) {
    setLogSink(static_cast<LogLevel>(level), cb);
}

// Because both maps share the id space, the pointer lands on whichever object has this id; an
// unknown id is ignored.
void rtcSetUserPointer(int id, void* ptr) {
    std::lock_guard lock(library().mutex);
    if (auto it = library().pcs.find(id); it != library().pcs.end()) it->second.user = ptr;
    if (auto it = library().dcs.find(id); it != library().dcs.end()) it->second.user = ptr;
}

int rtcCreatePeerConnection(const rtcConfiguration* config) { return createPeer(config, nullptr); }

int rtcCreatePeerConnectionWithUdpSocket(const rtcConfiguration* config, const rtcAdoptUdpSocketOptions* options) {
    // The adopted-socket form requires options; a null here must not fall through to the plain
    // create.
    if (options == nullptr) return RTC_ERR_INVALID;
    return createPeer(config, options);
}

// The order matters. The registry entries go first, so queued events find nothing. Then the
// connection is closed on the loop thread. Finally the call waits for callback work already queued
// under this id.
int rtcDeletePeerConnection(int id) {
    auto& lib = library();
    std::shared_ptr<PeerConnection> pc;
    {
        std::lock_guard lock(lib.mutex);
        auto it = lib.pcs.find(id);
        if (it == lib.pcs.end()) return RTC_ERR_INVALID;
        pc = std::move(it->second.pc);
        lib.pcs.erase(it);
        // Every channel of this connection is erased as well, so their queued events are dropped
        // too.
        for (auto dc = lib.dcs.begin(); dc != lib.dcs.end();)
            dc = dc->second.pc == id ? lib.dcs.erase(dc) : std::next(dc);
    }
    lib.ioLoop().runSync([&] {
        // close and the release of this function's reference both happen on the loop thread.
        pc->close();
        pc.reset();
    });
    lib.callbackThread().waitIdle(id);
    return RTC_ERR_SUCCESS;
}

int rtcSetLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb) {
    return setPcCallback(pc, &PcEntry::description, cb);
}
int rtcSetLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb) { return setPcCallback(pc, &PcEntry::candidate, cb); }
int rtcSetStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb) { return setPcCallback(pc, &PcEntry::state, cb); }
int rtcSetIceStateChangeCallback(int pc, rtcIceStateChangeCallbackFunc cb) {
    return setPcCallback(pc, &PcEntry::iceState, cb);
}
int rtcSetGatheringStateChangeCallback(int pc, rtcGatheringStateCallbackFunc cb) {
    return setPcCallback(pc, &PcEntry::gathering, cb);
}
int rtcSetDataChannelCallback(int pc, rtcDataChannelCallbackFunc cb) { return setPcCallback(pc, &PcEntry::dataChannel, cb); }

// A null or empty type passes no type at all, leaving the choice to the connection; any other text
// must be "offer" or "answer".
int rtcSetLocalDescription(int id, const char* type) {
    auto pc = findPc(id);
    if (!pc) return RTC_ERR_INVALID;
    std::optional<SdpType> t;
    if (type != nullptr && *type != '\0') {
        t = sdpType(type);
        if (!t) return RTC_ERR_INVALID;
    }
    Status<PeerError> result;
    library().ioLoop().runSync([&] { result = pc->setLocalDescription(t); });
    return toCode(result);
}

int rtcSetRemoteDescription(int id, const char* sdp, const char* type) {
    auto pc = findPc(id);
    auto t = sdpType(type);
    if (!pc || sdp == nullptr || !t) return RTC_ERR_INVALID;
    std::string text(sdp);
    Status<PeerError> result;
    library().ioLoop().runSync([&] { result = pc->setRemoteDescription(text, *t); });
    return toCode(result);
}

int rtcAddRemoteCandidate(int id, const char* cand, const char* mid) {
    auto pc = findPc(id);
    if (!pc || cand == nullptr) return RTC_ERR_INVALID;
    std::string candidate(cand);
    // A null mid defaults to "0".
    std::string m = mid ? mid : "0";
    Status<PeerError> result;
    library().ioLoop().runSync([&] { result = pc->addRemoteCandidate(candidate, m); });
    return toCode(result);
}

// Returns NOT_AVAIL until a pair is selected. Each buffer is sized or filled separately by
// copyOut, and the larger required size is returned; for example, 20 and 25 give 25.
int rtcGetSelectedCandidatePair(int id, char* local, int localSize, char* remote, int remoteSize) {
    auto pc = findPc(id);
    if (!pc) return RTC_ERR_INVALID;
    std::optional<std::pair<std::string, std::string>> pair;
    library().ioLoop().runSync([&] { pair = pc->selectedPair(); });
    if (!pair) return RTC_ERR_NOT_AVAIL;
    int a = copyOut(pair->first, local, localSize);
    int b = copyOut(pair->second, remote, remoteSize);
    if (a < 0 || b < 0) return RTC_ERR_TOO_SMALL;
    return std::max(a, b);
}

// Labels longer than 65535 bytes are refused, as are negotiated or manual-stream channels.
int rtcCreateDataChannelEx(int id, const char* label, const rtcDataChannelInit* init) {
    auto pc = findPc(id);
    if (!pc || label == nullptr || std::strlen(label) > 65535) return RTC_ERR_INVALID;
    SctpReliability reliability;
    std::string protocol;
    if (init) {
        if (init->negotiated || init->manualStream) {
            logLine(LogLevel::error, "Negotiated data channels are not supported");
            return RTC_ERR_INVALID;
        }
        reliability.unordered = init->reliability.unordered;
        // For an unreliable channel, a positive lifetime wins over a retransmit count. Each
        // unsigned value is clamped to INT_MAX before the conversion to int; for example,
        // 4000000000 becomes 2147483647.
        if (init->reliability.unreliable) {
            if (init->reliability.maxPacketLifeTime > 0)
                reliability.maxLifetimeMs = static_cast<int>(std::min(init->reliability.maxPacketLifeTime, 0x7FFFFFFFu));
            else
                reliability.maxRetransmits = static_cast<int>(std::min(init->reliability.maxRetransmits, 0x7FFFFFFFu));
        }
        if (init->protocol) protocol = init->protocol;
    }
    int dc;
    {
        std::lock_guard lock(library().mutex);
        // The id is reserved first so that the DataChannel can be built with it outside the lock.
        dc = library().nextId++;
    }
    auto channel = std::make_shared<DataChannel>(dc, label, protocol, reliability);
    {
        std::lock_guard lock(library().mutex);
        // The entry is complete before addChannel runs, so events the connection raises for this
        // channel already find it.
        DcEntry& e = library().dcs[dc];
        e.pc = id;
        e.channel = channel;
    }
    library().ioLoop().runSync([&] { pc->addChannel(channel); });
    return dc;
}

int rtcCreateDataChannel(int pc, const char* label) { return rtcCreateDataChannelEx(pc, label, nullptr); }

// Shared by rtcClose and rtcDeleteDataChannel. rtcClose keeps the entry and passes notify as true.
// rtcDeleteDataChannel erases the entry first so no later callback finds it, passes notify as
// false, and then waits for the connection's queued callbacks.
static int closeChannel(int id, bool remove) {
    auto ref = findDc(id);
    if (!ref) return RTC_ERR_INVALID;
    if (remove) {
        std::lock_guard lock(library().mutex);
        library().dcs.erase(id);
    }
    // A channel whose connection is gone is only dropped from the registry.
    if (ref->connection)
        library().ioLoop().runSync([&] { ref->connection->closeChannel(id, !remove); });
    if (remove) library().callbackThread().waitIdle(ref->pc);
    return RTC_ERR_SUCCESS;
}

int rtcDeleteDataChannel(int dc) { return closeChannel(dc, true); }
int rtcClose(int dc) { return closeChannel(dc, false); }

int rtcGetDataChannelLabel(int dc, char* buffer, int size) {
    auto ref = findDc(dc);
    if (!ref) return RTC_ERR_INVALID;
    // Unlike copyOut, this call refuses a null buffer instead of reporting the required size.
    if (buffer == nullptr || size <= 0) return RTC_ERR_INVALID;
    return copyOut(ref->channel->label(), buffer, size);
}

int rtcGetDataChannelReliability(int dc, rtcReliability* reliability) {
    auto ref = findDc(dc);
    if (!ref || reliability == nullptr) return RTC_ERR_INVALID;
    const SctpReliability& r = ref->channel->reliability();
    // The output is zeroed first. A non-negative maxRetransmits takes precedence over
    // maxLifetimeMs, and when both are negative the channel reports as reliable.
    std::memset(reliability, 0, sizeof *reliability);
    reliability->unordered = r.unordered;
    if (r.maxRetransmits >= 0) {
        reliability->unreliable = true;
        reliability->maxRetransmits = static_cast<unsigned>(r.maxRetransmits);
    } else if (r.maxLifetimeMs >= 0) {
        reliability->unreliable = true;
        reliability->maxPacketLifeTime = static_cast<unsigned>(r.maxLifetimeMs);
    }
    return RTC_ERR_SUCCESS;
}

int rtcSetOpenCallback(int id, rtcOpenCallbackFunc cb) { return setDcCallback(id, &DcEntry::open, cb); }
int rtcSetClosedCallback(int id, rtcClosedCallbackFunc cb) { return setDcCallback(id, &DcEntry::closed, cb); }
int rtcSetErrorCallback(int id, rtcErrorCallbackFunc cb) { return setDcCallback(id, &DcEntry::error, cb); }
int rtcSetBufferedAmountLowCallback(int id, rtcBufferedAmountLowCallbackFunc cb) {
    return setDcCallback(id, &DcEntry::low, cb);
}

// After a non-null callback is set, a delivery with no new message is posted under the
// connection's id. Messages buffered meanwhile then go through the same queue as later ones and
// keep their order.
int rtcSetMessageCallback(int id, rtcMessageCallbackFunc cb) {
    int pc;
    {
        std::lock_guard lock(library().mutex);
        auto it = library().dcs.find(id);
        if (it == library().dcs.end()) return RTC_ERR_INVALID;
        it->second.message = cb;
        pc = it->second.pc;
    }
    if (cb) library().callbackThread().post(pc, [id] { deliverMessages(id, std::nullopt); });
    return RTC_ERR_SUCCESS;
}

int rtcSetBufferedAmountLowThreshold(int id, int amount) {
    auto ref = findDc(id);
    // A negative threshold is refused.
    if (!ref || amount < 0) return RTC_ERR_INVALID;
    ref->channel->setLowThreshold(static_cast<size_t>(amount));
    return RTC_ERR_SUCCESS;
}

bool rtcIsOpen(int id) {
    auto ref = findDc(id);
    return ref && ref->channel->isOpen();
}

int rtcGetBufferedAmount(int id) {
    auto ref = findDc(id);
    if (!ref) return RTC_ERR_INVALID;
    // Clamped to INT_MAX because the result is returned as an int.
    return static_cast<int>(std::min<size_t>(ref->channel->bufferedAmount(), 0x7FFFFFFF));
}

// A negative size means a zero-terminated string measured with strlen; for example, size -1 with
// "hi" sends 2 bytes as text. A non-negative size sends that many bytes as binary. Messages larger
// than the peer's advertised maximum are refused.
int rtcSendMessage(int id, const char* data, int size) {
    auto ref = findDc(id);
    if (!ref || !ref->connection) return RTC_ERR_INVALID;
    if (data == nullptr && size != 0) return RTC_ERR_INVALID;
    if (!ref->channel->isOpen()) return RTC_ERR_FAILURE;
    bool text = size < 0;
    size_t length = text ? std::strlen(data) : static_cast<size_t>(size);
    if (length > ref->connection->remoteMaxMessageSize()) {
        logLine(LogLevel::error, "Message size exceeds limit");
        return RTC_ERR_INVALID;
    }
    DataChannel::Outgoing message;
    message.size = length;
    if (length == 0) {
        // Empty messages travel as one zero byte under the "empty" PPIDs.
        message.ppid = text ? ppidStringEmpty : ppidBinaryEmpty;
        message.bytes = {0};
    } else {
        message.ppid = text ? ppidString : ppidBinary;
        message.bytes.assign(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + length);
    }
    // enqueue only queues the message; the send itself happens later on the loop thread, so
    // success here does not mean the data has left.
    if (!ref->channel->enqueue(std::move(message))) return RTC_ERR_FAILURE;
    // A weak pointer lets the flush be skipped if the connection is deleted first, rather than
    // keeping it alive.
    std::weak_ptr<PeerConnection> weak = ref->connection;
    library().ioLoop().post([weak, id] {
        if (auto pc = weak.lock()) pc->flushChannel(id);
    });
    return RTC_ERR_SUCCESS;
}

}  // extern "C"
