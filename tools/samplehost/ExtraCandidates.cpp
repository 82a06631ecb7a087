/*
 * Wraps another RtcInterface and passes every call through, keeping a record for each peer
 * connection it creates. setUserPointer hands the stack that record instead of the caller's
 * pointer. Each callback setter registers a plain function that casts the pointer back to the
 * record and calls the caller's callback with the caller's pointer. On a connection's first local
 * candidate, the candidate forwarder first reports each line from lines() with the same mid.
 * Records live in a mutex-guarded list from creation until deletePeerConnection.
 */
#include "ExtraCandidates.h"

#include <algorithm>

namespace samplehost {

ExtraCandidatesRtc::ExtraCandidatesRtc(std::shared_ptr<slate::RtcInterface> base) : base_(std::move(base)) {}

const std::vector<std::string>& ExtraCandidatesRtc::lines() {
    // Built once on first call and shared by every connection; the order here is the order in
    // which the lines reach the caller.
    static const std::vector<std::string> extras = {
        "candidate:qx6 1 UDP 2122262783 2001:db8::17 50001 typ host generation 0",
        "candidate:qxt 1 TCP 1518280447 192.0.2.17 9 typ host tcptype active",
        "candidate:qxr 1 UDP 41885439 192.0.2.18 50002 typ relay raddr 0.0.0.0 rport 0",
        "candidate:qxm 1 UDP 2122260223 2d1a6a3c-8e0f-4c55-9b7e-5f3a1c2d4e6b.local 50003 typ host",
        "candidate:qxc 2 UDP 2122260222 192.0.2.19 50004 typ host",
    };
    return extras;
}

int ExtraCandidatesRtc::track(int pc) {
    // A zero or negative id from the stack is passed back unchanged and gets no record, so later
    // calls with it go straight to the stack.
    if (pc <= 0) return pc;
    auto connection = std::make_unique<Connection>();
    connection->pc = pc;
    std::lock_guard lock(mutex_);
    // Records are heap-allocated so that their addresses, handed to the stack as user pointers,
    // stay fixed when the vector grows or other records are erased.
    connections_.push_back(std::move(connection));
    return pc;
}

ExtraCandidatesRtc::Connection* ExtraCandidatesRtc::find(int pc) {
    // Linear search under the lock; the pointer returned stays valid after unlocking until
    // deletePeerConnection erases the record.
    std::lock_guard lock(mutex_);
    auto found = std::find_if(connections_.begin(), connections_.end(),
                              [pc](const std::unique_ptr<Connection>& c) { return c->pc == pc; });
    return found == connections_.end() ? nullptr : found->get();
}

int ExtraCandidatesRtc::createPeerConnection(const rtcConfiguration* config) {
    return track(base_->createPeerConnection(config));
}

int ExtraCandidatesRtc::createPeerConnectionWithUdpSocket(const rtcConfiguration* config,
                                                          const rtcAdoptUdpSocketOptions* options) {
    return track(base_->createPeerConnectionWithUdpSocket(config, options));
}

int ExtraCandidatesRtc::deletePeerConnection(int pc) {
    // The stack deletes first, and only after that does it stop calling this connection's
    // callbacks, so the record is freed afterwards rather than before.
    const int result = base_->deletePeerConnection(pc);
    std::lock_guard lock(mutex_);
    std::erase_if(connections_, [pc](const std::unique_ptr<Connection>& c) { return c->pc == pc; });
    return result;
}

void ExtraCandidatesRtc::setUserPointer(int id, void* ptr) {
    Connection* connection = find(id);
    if (!connection) return base_->setUserPointer(id, ptr);  // a data channel
    // Stored before the stack is given the record, so callbacks forwarded through the record carry
    // the caller's pointer.
    connection->user = ptr;
    base_->setUserPointer(id, connection);
}

int ExtraCandidatesRtc::setLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb) {
    Connection* connection = find(pc);
    if (!connection) return base_->setLocalDescriptionCallback(pc, cb);
    connection->description = cb;
    // A captureless lambda converts to the C callback type; it relies on the stack's user pointer
    // for this id being the record, which setUserPointer arranges.
    return base_->setLocalDescriptionCallback(pc, [](int id, const char* sdp, const char* type, void* ptr) {
        auto* c = static_cast<Connection*>(ptr);
        if (c->description) c->description(id, sdp, type, c->user);
    });
}

int ExtraCandidatesRtc::setLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb) {
    Connection* connection = find(pc);
    if (!connection) return base_->setLocalCandidateCallback(pc, cb);
    connection->candidate = cb;
    return base_->setLocalCandidateCallback(pc, [](int id, const char* cand, const char* mid, void* ptr) {
        auto* c = static_cast<Connection*>(ptr);
        if (!c->candidate) return;
        // Example: the first candidate callback makes six calls to the caller (five extra lines,
        // then the real candidate); each later callback makes one.
        if (!c->extrasSent) {
            c->extrasSent = true;
            for (const auto& line : lines()) c->candidate(id, line.c_str(), mid, c->user);
        }
        c->candidate(id, cand, mid, c->user);
    });
}

int ExtraCandidatesRtc::setStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb) {
    Connection* connection = find(pc);
    if (!connection) return base_->setStateChangeCallback(pc, cb);
    connection->state = cb;
    return base_->setStateChangeCallback(pc, [](int id, rtcState state, void* ptr) {
        auto* c = static_cast<Connection*>(ptr);
        if (c->state) c->state(id, state, c->user);
    });
}

int ExtraCandidatesRtc::setIceStateChangeCallback(int pc, rtcIceStateChangeCallbackFunc cb) {
    Connection* connection = find(pc);
    if (!connection) return base_->setIceStateChangeCallback(pc, cb);
    connection->iceState = cb;
    return base_->setIceStateChangeCallback(pc, [](int id, rtcIceState state, void* ptr) {
        auto* c = static_cast<Connection*>(ptr);
        if (c->iceState) c->iceState(id, state, c->user);
    });
}

int ExtraCandidatesRtc::setGatheringStateChangeCallback(int pc, rtcGatheringStateCallbackFunc cb) {
    Connection* connection = find(pc);
    if (!connection) return base_->setGatheringStateChangeCallback(pc, cb);
    connection->gathering = cb;
    return base_->setGatheringStateChangeCallback(pc, [](int id, rtcGatheringState state, void* ptr) {
        auto* c = static_cast<Connection*>(ptr);
        if (c->gathering) c->gathering(id, state, c->user);
    });
}

int ExtraCandidatesRtc::setDataChannelCallback(int pc, rtcDataChannelCallbackFunc cb) {
    Connection* connection = find(pc);
    if (!connection) return base_->setDataChannelCallback(pc, cb);
    connection->dataChannel = cb;
    return base_->setDataChannelCallback(pc, [](int id, int dc, void* ptr) {
        auto* c = static_cast<Connection*>(ptr);
        if (c->dataChannel) c->dataChannel(id, dc, c->user);
    });
}

}  // namespace samplehost
