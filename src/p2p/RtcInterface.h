/*
 * A virtual class with one method per stack call, each returning what the C function returns;
 * callers treat a negative int as failure. "pc" methods take a peer connection id, "dc" methods a
 * channel id, and "id" methods accept either. A test subclasses it and overrides only the calls it
 * needs to fail or fake. The peer holds it through a shared pointer taken from its config, so the
 * instance outlives every call the peer makes. The virtual destructor lets a subclass be destroyed
 * through the base type.
 */
#pragma once
// The calls the direct peer makes into the ICE stack's C interface, behind
// one small class so that tests can make a single call fail or report a
// chosen value; the product uses RtcInterface::real(), which forwards each
// call unchanged.

#include <memory>

#include "p2p/ice/rtc.h"

namespace slate {

class RtcInterface {
public:
    virtual ~RtcInterface() = default;
    // Defined in RtcInterface.cpp: one instance is built on the first call and the same one is
    // returned to every peer after that.
    static std::shared_ptr<RtcInterface> real();

    virtual int createPeerConnection(const rtcConfiguration* config) {
        return rtcCreatePeerConnection(config);
    }
    // Used when the config carries a socket that is already bound, so the connection gathers on
    // that socket.
    virtual int createPeerConnectionWithUdpSocket(const rtcConfiguration* config,
                                                  const rtcAdoptUdpSocketOptions* options) {
        return rtcCreatePeerConnectionWithUdpSocket(config, options);
    }
    virtual int deletePeerConnection(int pc) { return rtcDeletePeerConnection(pc); }
    // The only setter without a result, so a failure here cannot be seen. The peer passes a
    // registry token in the pointer's place, never an object address.
    virtual void setUserPointer(int id, void* ptr) { rtcSetUserPointer(id, ptr); }
    virtual int setLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb) {
        return rtcSetLocalDescriptionCallback(pc, cb);
    }
    virtual int setLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb) {
        return rtcSetLocalCandidateCallback(pc, cb);
    }
    virtual int setStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb) {
        return rtcSetStateChangeCallback(pc, cb);
    }
    virtual int setIceStateChangeCallback(int pc, rtcIceStateChangeCallbackFunc cb) {
        return rtcSetIceStateChangeCallback(pc, cb);
    }
    virtual int setGatheringStateChangeCallback(int pc, rtcGatheringStateCallbackFunc cb) {
        return rtcSetGatheringStateChangeCallback(pc, cb);
    }
    virtual int setDataChannelCallback(int pc, rtcDataChannelCallbackFunc cb) {
        return rtcSetDataChannelCallback(pc, cb);
    }
    virtual int setLocalDescription(int pc, const char* type) { return rtcSetLocalDescription(pc, type); }
    virtual int setRemoteDescription(int pc, const char* sdp, const char* type) {
        return rtcSetRemoteDescription(pc, sdp, type);
    }
    virtual int addRemoteCandidate(int pc, const char* cand, const char* mid) {
        return rtcAddRemoteCandidate(pc, cand, mid);
    }
    // Fills two caller buffers with the chosen candidate lines. channelOpened zeroes both
    // beforehand and reads them with strnlen, so a buffer left unterminated is still read only
    // within its size.
    virtual int getSelectedCandidatePair(int pc, char* local, int localSize, char* remote, int remoteSize) {
        return rtcGetSelectedCandidatePair(pc, local, localSize, remote, remoteSize);
    }
    virtual int createDataChannel(int pc, const char* label) { return rtcCreateDataChannel(pc, label); }
    virtual int deleteDataChannel(int dc) { return rtcDeleteDataChannel(dc); }
    virtual int getDataChannelLabel(int dc, char* buffer, int size) {
        return rtcGetDataChannelLabel(dc, buffer, size);
    }
    virtual int getDataChannelReliability(int dc, rtcReliability* reliability) {
        return rtcGetDataChannelReliability(dc, reliability);
    }
    virtual int setOpenCallback(int id, rtcOpenCallbackFunc cb) { return rtcSetOpenCallback(id, cb); }
    virtual int setClosedCallback(int id, rtcClosedCallbackFunc cb) { return rtcSetClosedCallback(id, cb); }
    virtual int setErrorCallback(int id, rtcErrorCallbackFunc cb) { return rtcSetErrorCallback(id, cb); }
    virtual int setMessageCallback(int id, rtcMessageCallbackFunc cb) {
        return rtcSetMessageCallback(id, cb);
    }
    // The peer sets this to lowThreshold (131072). The low callback then runs pump again after
    // pump paused at pauseBufferedAmount (262144).
    virtual int setBufferedAmountLowThreshold(int id, int amount) {
        return rtcSetBufferedAmountLowThreshold(id, amount);
    }
    virtual int setBufferedAmountLowCallback(int id, rtcBufferedAmountLowCallbackFunc cb) {
        return rtcSetBufferedAmountLowCallback(id, cb);
    }
    virtual bool isOpen(int id) { return rtcIsOpen(id); }
    // A negative result is a failure, and pump closes the peer with native when it gets one.
    virtual int getBufferedAmount(int id) { return rtcGetBufferedAmount(id); }
    // The size is an int. pump never passes more than chunkSize (16384) bytes in one call.
    virtual int sendMessage(int id, const char* data, int size) { return rtcSendMessage(id, data, size); }
};

}  // namespace slate
