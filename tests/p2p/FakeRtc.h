/*
 * Implements RtcInterface with public fields that a test sets beforehand to shape the answers and
 * reads afterwards to check the calls. Each callback setter keeps the one callback it is given,
 * and the raise methods call it back with the id pc or dc and the pointer that setUserPointer
 * stored for that id. Connection calls answer with pc and channel calls with dc, so a test needs
 * no bookkeeping of ids. Only failCreate and refusedCandidates make a call fail.
 */
#pragma once
// A stand-in for the stack's calls that records what the direct peer asks
// for, lets a test raise the stack's callbacks itself, and makes chosen
// calls fail.

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "p2p/RtcInterface.h"

namespace slate::test {

class FakeRtc : public RtcInterface {
public:
    int pc = 1;
    int dc = 2;
    // Filled by setUserPointer: an id equal to pc goes to pcPointer and any other id to dcPointer,
    // and the raise methods pass these back as the callbacks' last argument.
    void* pcPointer = nullptr;
    void* dcPointer = nullptr;
    rtcDescriptionCallbackFunc description = nullptr;
    rtcCandidateCallbackFunc candidate = nullptr;
    rtcStateChangeCallbackFunc state = nullptr;
    rtcGatheringStateCallbackFunc gathering = nullptr;
    rtcDataChannelCallbackFunc channel = nullptr;
    rtcOpenCallbackFunc open = nullptr;
    rtcMessageCallbackFunc message = nullptr;
    rtcBufferedAmountLowCallbackFunc low = nullptr;

    std::string label = "luminaframe-p2p-v1";
    rtcReliability reliability{};
    // Read by isOpen; raiseOpen sets it before calling the open callback, so the channel already
    // reports open inside that callback.
    bool channelOpen = false;
    // Grows by each sendMessage size and is never lowered here: two 100-byte sends make
    // getBufferedAmount report 200 until a test resets the field.
    int bufferedAmount = 0;
    std::string selectedLocal = "candidate:1 1 UDP 2122260223 127.0.0.1 5000 typ host";
    std::string selectedRemote = "candidate:2 1 UDP 1686052607 8.8.4.4 6000 typ srflx raddr 0.0.0.0 rport 0";
    // A remote candidate line found here makes addRemoteCandidate return RTC_ERR_INVALID and keeps
    // it out of added.
    std::set<std::string> refusedCandidates;
    // Zero lets both create calls return pc; any other value is returned instead, while the
    // configuration is still kept.
    int failCreate = 0;

    std::vector<std::string> added;  // remote candidates given to the agent
    std::vector<int> sent;           // message sizes
    std::vector<std::string> localDescriptions;
    std::vector<int> deletedChannels;
    int deletedConnections = 0;
    // The last configuration; its texts point into lastBindAddress, since
    // the caller's own strings end with the call.
    rtcConfiguration lastConfig{};
    std::string lastBindAddress;
    rtcAdoptUdpSocketOptions lastAdopt{};

    // Only bindAddress is copied into storage of its own; the other pointer members of lastConfig
    // still refer to the caller's memory after the call returns. A null bindAddress stays null
    // rather than becoming an empty string.
    void keepConfig(const rtcConfiguration* config) {
        lastConfig = *config;
        lastBindAddress = config->bindAddress ? config->bindAddress : "";
        lastConfig.bindAddress = config->bindAddress ? lastBindAddress.c_str() : nullptr;
    }
    int createPeerConnection(const rtcConfiguration* config) override {
        keepConfig(config);
        return failCreate ? failCreate : pc;
    }
    int createPeerConnectionWithUdpSocket(const rtcConfiguration* config,
                                          const rtcAdoptUdpSocketOptions* options) override {
        keepConfig(config);
        lastAdopt = *options;
        return failCreate ? failCreate : pc;
    }
    int deletePeerConnection(int) override { return ++deletedConnections, 0; }
    void setUserPointer(int id, void* ptr) override { (id == pc ? pcPointer : dcPointer) = ptr; }
    int setLocalDescriptionCallback(int, rtcDescriptionCallbackFunc cb) override {
        return description = cb, 0;
    }
    int setLocalCandidateCallback(int, rtcCandidateCallbackFunc cb) override { return candidate = cb, 0; }
    int setStateChangeCallback(int, rtcStateChangeCallbackFunc cb) override { return state = cb, 0; }
    // The ICE state, closed and error callbacks are accepted and dropped, so no test can raise
    // them through this class.
    int setIceStateChangeCallback(int, rtcIceStateChangeCallbackFunc) override { return 0; }
    int setGatheringStateChangeCallback(int, rtcGatheringStateCallbackFunc cb) override {
        return gathering = cb, 0;
    }
    int setDataChannelCallback(int, rtcDataChannelCallbackFunc cb) override { return channel = cb, 0; }
    int setLocalDescription(int, const char* type) override { return localDescriptions.push_back(type), 0; }
    int setRemoteDescription(int, const char*, const char*) override { return 0; }
    int addRemoteCandidate(int, const char* cand, const char*) override {
        if (refusedCandidates.count(cand)) return RTC_ERR_INVALID;
        added.push_back(cand);
        return 0;
    }
    int getSelectedCandidatePair(int, char* local, int localSize, char* remote, int remoteSize) override {
        std::strncpy(local, selectedLocal.c_str(), localSize - 1);
        std::strncpy(remote, selectedRemote.c_str(), remoteSize - 1);
        return 0;
    }
    int createDataChannel(int, const char*) override { return dc; }
    int deleteDataChannel(int id) override { return deletedChannels.push_back(id), 0; }
    // Returns the label length plus one for the terminator: an 18-character label gives 19,
    // whatever buffer size was passed.
    int getDataChannelLabel(int, char* buffer, int size) override {
        std::strncpy(buffer, label.c_str(), size - 1);
        return static_cast<int>(label.size()) + 1;
    }
    int getDataChannelReliability(int, rtcReliability* out) override { return *out = reliability, 0; }
    int setOpenCallback(int, rtcOpenCallbackFunc cb) override { return open = cb, 0; }
    int setClosedCallback(int, rtcClosedCallbackFunc) override { return 0; }
    int setErrorCallback(int, rtcErrorCallbackFunc) override { return 0; }
    int setMessageCallback(int, rtcMessageCallbackFunc cb) override { return message = cb, 0; }
    int setBufferedAmountLowThreshold(int, int) override { return 0; }
    int setBufferedAmountLowCallback(int, rtcBufferedAmountLowCallbackFunc cb) override {
        return low = cb, 0;
    }
    bool isOpen(int) override { return channelOpen; }
    int getBufferedAmount(int) override { return bufferedAmount; }
    int sendMessage(int, const char*, int size) override {
        sent.push_back(size);
        bufferedAmount += size;
        return 0;
    }

    // Raises the stack's events.
    void raiseCandidate(const std::string& line, const char* mid = "0") {
        // Each raise method calls the stored callback directly, so the code under test must have
        // registered it first; the candidate's mid defaults to "0".
        candidate(pc, line.c_str(), mid, pcPointer);
    }
    void raiseDescription(const std::string& sdp, const char* type) {
        description(pc, sdp.c_str(), type, pcPointer);
    }
    // Reports only the complete gathering state; intermediate states are never raised.
    void raiseGathered() { gathering(pc, RTC_GATHERING_COMPLETE, pcPointer); }
    void raiseOpen() {
        channelOpen = true;
        open(dc, dcPointer);
    }
    void raiseMessage(const char* data, int size) { message(dc, data, size, dcPointer); }
};

}  // namespace slate::test
