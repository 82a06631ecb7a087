#pragma once
// The ICE stack's calls with more local candidates than our agent gathers:
// before a connection's first own candidate it signals one well-formed
// candidate of each kind a stock host's agent also gathers and ours does not
// use (an IPv6 host, a TCP host, a relayed one, a ".local" host name, a
// component-2 one), as such a host does. They name documentation addresses
// that lead nowhere; the connection itself runs on its own candidates.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/RtcInterface.h"

namespace samplehost {

class ExtraCandidatesRtc final : public slate::RtcInterface {
public:
    // The calls go on to `base` (the stack itself, or a test stand-in).
    explicit ExtraCandidatesRtc(std::shared_ptr<slate::RtcInterface> base);

    // The extra lines, each with its "candidate:" prefix.
    static const std::vector<std::string>& lines();

    int createPeerConnection(const rtcConfiguration* config) override;
    int createPeerConnectionWithUdpSocket(const rtcConfiguration* config,
                                          const rtcAdoptUdpSocketOptions* options) override;
    int deletePeerConnection(int pc) override;
    void setUserPointer(int id, void* ptr) override;
    int setLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb) override;
    int setLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb) override;
    int setStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb) override;
    int setIceStateChangeCallback(int pc, rtcIceStateChangeCallbackFunc cb) override;
    int setGatheringStateChangeCallback(int pc, rtcGatheringStateCallbackFunc cb) override;
    int setDataChannelCallback(int pc, rtcDataChannelCallbackFunc cb) override;

private:
    // One connection's own user pointer and callbacks. The stack is given
    // this record as the connection's user pointer, so that its callbacks
    // reach the record first; the record passes them on with the caller's
    // pointer. The caller's fields are set before the stack can call back
    // (the pointer and each callback are set before the description is made).
    struct Connection {
        int pc = -1;
        void* user = nullptr;
        rtcDescriptionCallbackFunc description = nullptr;
        rtcCandidateCallbackFunc candidate = nullptr;
        rtcStateChangeCallbackFunc state = nullptr;
        rtcIceStateChangeCallbackFunc iceState = nullptr;
        rtcGatheringStateCallbackFunc gathering = nullptr;
        rtcDataChannelCallbackFunc dataChannel = nullptr;
        bool extrasSent = false;  // only on the stack's callback thread
    };

    int track(int pc);
    Connection* find(int pc);

    std::shared_ptr<slate::RtcInterface> base_;
    std::mutex mutex_;
    // Kept until the connection is deleted, after which the stack calls
    // none of its callbacks.
    std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace samplehost
