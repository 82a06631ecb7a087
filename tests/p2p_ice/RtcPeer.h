/*
 * Wraps one peer connection of the C interface for a test. The constructor creates the connection
 * and registers static callbacks that reach this object through the user pointer. connectTo pairs
 * two peers, so each local description and candidate is applied straight on the partner, or handed
 * to signal when it is set. offer opens a data channel and a local offer, and the partner's answer
 * is set off from onDescription. Every callback writes the public fields under the mutex through
 * record, which wakes waitFor, so a test thread can wait on any condition over them.
 */
#pragma once
// A test peer over the C interface: one connection bound to 127.0.0.1 whose
// descriptions and candidates go straight to a partner peer, with every event
// recorded for the test to wait on.

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/ice/rtc.h"

// Writes the size as 4 bytes in host byte order, truncated to 32 bits, followed by the bytes
// themselves.
inline void appendFramed(std::vector<uint8_t>& out, const char* data, size_t size) {
    uint32_t n = static_cast<uint32_t>(size);
    out.insert(out.end(), reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 4);
    out.insert(out.end(), data, data + size);
}

// Returns the raw digest bytes, 32 for SHA-256, not hex text.
inline std::string sha256(const std::vector<uint8_t>& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

class RtcPeer {
public:
    struct Options {
        bool trickle = true;        // false: hold candidates until gathering completes
        std::string bindAddress = "127.0.0.1";
        std::vector<std::string> iceServers;
        // Lets a test change the description on its way to the partner.
        std::function<std::string(std::string)> rewriteSdp;
        // With this set, descriptions ("offer"/"answer", sdp) and candidates
        // ("candidate", line, mid) go here instead of to a partner peer.
        std::function<void(const std::string& kind, const std::string& text, const std::string& mid)> signal;
    };

    // Zeroing the configuration leaves every field not set here zero or null. An empty bindAddress
    // becomes nullptr.
    explicit RtcPeer(Options options) : options_(std::move(options)) {
        rtcConfiguration config;
        std::memset(&config, 0, sizeof config);
        std::vector<const char*> servers;
        for (auto& s : options_.iceServers) servers.push_back(s.c_str());
        config.iceServers = servers.data();
        config.iceServersCount = static_cast<int>(servers.size());
        config.bindAddress = options_.bindAddress.empty() ? nullptr : options_.bindAddress.c_str();
        // Local descriptions are requested explicitly, in offer and in onDescription.
        config.disableAutoNegotiation = true;
        config.maxMessageSize = 16384;
        pc = rtcCreatePeerConnection(&config);
        // On failure pc stays 0 or below and no callbacks are registered. The destructor then
        // skips deletion.
        if (pc <= 0) return;
        // The mutex member makes the class neither copyable nor movable, so this pointer stays
        // valid for the object's life.
        rtcSetUserPointer(pc, this);
        rtcSetLocalDescriptionCallback(pc, [](int, const char* sdp, const char* type, void* p) {
            static_cast<RtcPeer*>(p)->onDescription(sdp, type);
        });
        rtcSetLocalCandidateCallback(pc, [](int, const char* cand, const char* mid, void* p) {
            static_cast<RtcPeer*>(p)->onCandidate(cand, mid);
        });
        rtcSetStateChangeCallback(pc, [](int, rtcState state, void* p) {
            static_cast<RtcPeer*>(p)->record([&](RtcPeer& self) { self.states.push_back(state); });
        });
        rtcSetIceStateChangeCallback(pc, [](int, rtcIceState state, void* p) {
            static_cast<RtcPeer*>(p)->record([&](RtcPeer& self) { self.iceStates.push_back(state); });
        });
        rtcSetGatheringStateChangeCallback(pc, [](int, rtcGatheringState state, void* p) {
            static_cast<RtcPeer*>(p)->onGathering(state);
        });
        rtcSetDataChannelCallback(pc, [](int, int dc, void* p) { static_cast<RtcPeer*>(p)->attach(dc); });
    }

    ~RtcPeer() {
        if (pc > 0) rtcDeletePeerConnection(pc);
    }

    // Pairs the two peers both ways. Without signal, this must happen before offer, because
    // onDescription and onCandidate dereference partner_.
    void connectTo(RtcPeer& partner) {
        partner_ = &partner;
        partner.partner_ = this;
    }

    // The channel is created and attached before the offer is requested.
    void offer(const char* label) {
        attach(rtcCreateDataChannel(pc, label));
        rtcSetLocalDescription(pc, "offer");
    }

    // Serves both the channel this peer creates and one the partner opens. Only one id is kept, so
    // a later channel replaces the earlier one.
    void attach(int dc) {
        {
            std::lock_guard lock(mutex);
            channel = dc;
        }
        rtcSetUserPointer(dc, this);
        rtcSetOpenCallback(dc, [](int, void* p) { static_cast<RtcPeer*>(p)->record([](RtcPeer& s) { s.opened = true; }); });
        rtcSetClosedCallback(dc, [](int, void* p) { static_cast<RtcPeer*>(p)->record([](RtcPeer& s) { s.closed = true; }); });
        rtcSetMessageCallback(dc, [](int id, const char* data, int size, void* p) {
            static_cast<RtcPeer*>(p)->onMessage(id, data, size);
        });
        rtcSetBufferedAmountLowCallback(dc, [](int, void* p) {
            static_cast<RtcPeer*>(p)->record([](RtcPeer& s) { ++s.lowEvents; });
        });
    }

    // The predicate runs under the mutex on this peer. Returns false if it is still unmet after
    // the timeout, 10 s by default.
    template <class Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return pred(*this); });
    }

    // Read in onMessage outside the mutex, so set it before any message can arrive.
    bool echo = false;  // send every message straight back
    int pc = 0;
    std::mutex mutex;
    std::condition_variable changed;
    int channel = 0;
    bool opened = false;
    bool closed = false;
    int lowEvents = 0;
    bool gathered = false;
    std::vector<rtcState> states;
    std::vector<rtcIceState> iceStates;
    std::vector<std::string> localCandidates;
    std::vector<std::vector<uint8_t>> messages;
    size_t receivedBytes = 0;
    std::vector<uint8_t> stream;  // every message as a 4-byte size and its bytes
    // When false, each message still adds an empty entry, so the count keeps growing, while the
    // bytes go only to receivedBytes and stream.
    bool keepMessages = true;

    bool hasState(rtcState s) const {
        for (auto x : states)
            if (x == s) return true;
        return false;
    }
    bool hasIceState(rtcIceState s) const {
        for (auto x : iceStates)
            if (x == s) return true;
        return false;
    }

private:
    // Changes fields under the lock and notifies after releasing it, so woken waiters can take the
    // mutex straight away.
    template <class F>
    void record(F f) {
        {
            std::lock_guard lock(mutex);
            f(*this);
        }
        changed.notify_all();
    }

    // After any rewrite, the description goes to signal with an empty mid, or is set as the
    // partner's remote description. An offer then makes the partner create its answer, which comes
    // back through the partner's own onDescription.
    void onDescription(const char* sdp, const char* type) {
        std::string text = sdp;
        if (options_.rewriteSdp) text = options_.rewriteSdp(text);
        if (options_.signal) {
            options_.signal(type, text, "");
            return;
        }
        rtcSetRemoteDescription(partner_->pc, text.c_str(), type);
        if (std::strcmp(type, "offer") == 0) rtcSetLocalDescription(partner_->pc, "answer");
    }

    // Each candidate is recorded. Only with trickle is it forwarded at once; otherwise onGathering
    // sends them all later.
    void onCandidate(const char* cand, const char* mid) {
        record([&](RtcPeer& s) { s.localCandidates.push_back(cand); });
        if (!options_.trickle) return;
        if (options_.signal)
            options_.signal("candidate", cand, mid);
        else
            rtcAddRemoteCandidate(partner_->pc, cand, mid);
    }

    // Copies the candidates under the lock, then forwards them outside it, each with mid "0".
    void onGathering(rtcGatheringState state) {
        if (state != RTC_GATHERING_COMPLETE) return;
        std::vector<std::string> all;
        record([&](RtcPeer& s) {
            s.gathered = true;
            all = s.localCandidates;
        });
        if (options_.trickle) return;
        for (auto& c : all) {
            if (options_.signal)
                options_.signal("candidate", c, "0");
            else
                rtcAddRemoteCandidate(partner_->pc, c.c_str(), "0");
        }
    }

    // Echo happens before recording. A negative size is treated as a NUL-terminated text message
    // and measured with strlen.
    void onMessage(int id, const char* data, int size) {
        if (echo) rtcSendMessage(id, data, size);
        record([&](RtcPeer& s) {
            if (size < 0) size = static_cast<int>(std::strlen(data));
            appendFramed(s.stream, data, static_cast<size_t>(size));
            s.receivedBytes += static_cast<size_t>(size);
            if (s.keepMessages) s.messages.emplace_back(data, data + size);
            else s.messages.emplace_back();
        });
    }

    Options options_;
    RtcPeer* partner_ = nullptr;
};
