// Our WebRTC stack as a stand-alone peer for namespace tests and the
// benchmark: the same JSON-lines protocol as tests/interop/webrtc/peer.mjs.
// Signalling and commands arrive on stdin, events leave on stdout. Test rig,
// not product code.
//
//   rtcpeer --role offer|answer --label L [--trickle 1|0] [--stun host:port]...
//           [--max-message 65536] [--regular-nat-punch 1] [--log-level 1-6]
//
// --log-level sends the stack's log lines as {"event":"log","line":…,"ms":…}
// events, "ms" being the monotonic clock in milliseconds when the line was
// written (the same clock in every process of the machine).

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/ice/rtc.h"
#include "platform/CommandLine.h"
#include "platform/ProgramUsage.h"

using nlohmann::json;

namespace {

// Keeps each event on a line of its own, because emit is called from the stack's callbacks as well
// as from main.
std::mutex outputMutex;

// Writes one JSON object per line and flushes at once, so the reading process sees each event as
// soon as it happens.
void emit(const json& event) {
    std::lock_guard lock(outputMutex);
    std::cout << event.dump() << "\n" << std::flush;
}

// Lowercase hex, two digits per byte with the high nibble first: 0xa5 becomes "a5".
std::string hex(const unsigned char* data, unsigned length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// Hashes messages as a 4-byte little-endian size followed by the bytes.
class FramedHash {
public:
    // The context is set to SHA-256 here and owned until the destructor frees it.
    FramedHash() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~FramedHash() { EVP_MD_CTX_free(ctx_); }
    // The little-endian prefix makes message boundaries part of the hash: a 300-byte message adds
    // 2c 01 00 00 first, and "ab" followed by "c" hashes differently from "a" followed by "bc".
    void add(const void* data, size_t size) {
        uint8_t prefix[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                             static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
        EVP_DigestUpdate(ctx_, prefix, 4);
        EVP_DigestUpdate(ctx_, data, size);
    }
    // Completes the digest, so each FramedHash yields exactly one result; the sink drops its hash
    // right after calling this.
    std::string finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(ctx_, digest, &length);
        return hex(digest, length);
    }

private:
    EVP_MD_CTX* ctx_;
};

// An xorshift32 generator. A zero seed becomes 1, because a zero state would stay zero forever.
// Each byte is the low 8 bits of the next state.
std::vector<uint8_t> pseudoRandom(uint32_t seed, size_t length) {
    std::vector<uint8_t> out(length);
    uint32_t x = seed ? seed : 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x & 0xFF);
    }
    return out;
}

// Global, because the stack's callbacks are captureless lambdas; they and the main loop reach the
// connection and channel only through this object.
struct Peer {
    int pc = 0;
    // Atomic because attach can set it from a stack callback while the main loop and bulk read it.
    std::atomic<int> channel{0};
    bool trickle = true;
    // Guards candidates and all the sink fields between the message callback and the stdin
    // commands.
    std::mutex mutex;
    std::vector<std::string> candidates;
    // Receiving side of a measured transfer.
    bool sinkMode = false;
    std::unique_ptr<FramedHash> sinkHash;
    size_t sinkExpected = 0;
    size_t sinkReceived = 0;
    std::chrono::steady_clock::time_point sinkFirst;
    // bulk sleeps on this pair until the buffered-amount-low callback fires, or for at most 5 ms.
    std::mutex lowMutex;
    std::condition_variable low;
};

Peer peer;

// Used for the channel the offerer creates and for the channel the answerer receives, so both ends
// behave the same.
void attach(int dc) {
    peer.channel = dc;
    rtcSetOpenCallback(dc, [](int id, void*) {
        char label[256] = {};
        rtcGetDataChannelLabel(id, label, sizeof label);
        rtcReliability r{};
        rtcGetDataChannelReliability(id, &r);
        char local[512] = {}, remote[512] = {};
        // The selected candidate pair is reported at open, so a test can see which addresses carry
        // the traffic.
        rtcGetSelectedCandidatePair(peer.pc, local, sizeof local, remote, sizeof remote);
        emit({{"event", "open"}, {"label", label}, {"ordered", !r.unordered}, {"reliable", !r.unreliable},
              {"local", local}, {"remote", remote}});
    });
    rtcSetClosedCallback(dc, [](int, void*) { emit({{"event", "closed"}}); });
    // The threshold of 256 KiB sits below bulk's 1 MiB ceiling, so bulk is woken once the backlog
    // has drained well below that ceiling.
    rtcSetBufferedAmountLowThreshold(dc, 256 * 1024);
    rtcSetBufferedAmountLowCallback(dc, [](int, void*) { peer.low.notify_all(); });
    rtcSetMessageCallback(dc, [](int id, const char* data, int size, void*) {
        // A negative size marks a text message, whose length is then taken with strlen.
        size_t length = size < 0 ? std::strlen(data) : static_cast<size_t>(size);
        std::lock_guard lock(peer.mutex);
        // Echo mode is the default: each message goes back unchanged with its original size
        // argument, so text stays text.
        if (!peer.sinkMode) {
            rtcSendMessage(id, data, size);
            return;
        }
        // After sinkDone the hash has been reset, so later messages are ignored until the next
        // sink command.
        if (!peer.sinkHash) return;
        // The clock starts at the first received byte, not at the sink command.
        if (peer.sinkReceived == 0) peer.sinkFirst = std::chrono::steady_clock::now();
        peer.sinkHash->add(data, length);
        peer.sinkReceived += length;
        // The transfer completes on the first message that reaches the expected total, and the
        // reported bytes are everything received. An expected count of 0 completes on the first
        // message.
        if (peer.sinkReceived >= peer.sinkExpected) {
            double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - peer.sinkFirst).count();
            emit({{"event", "sinkDone"},
                  {"bytes", peer.sinkReceived},
                  {"sha256", peer.sinkHash->finish()},
                  {"seconds", seconds}});
            peer.sinkHash.reset();
        }
    });
}

// Runs on the main thread, so no further stdin lines are read until every byte is queued.
void bulk(size_t bytes, uint32_t seed, size_t chunk) {
    FramedHash hash;
    size_t sent = 0;
    uint32_t n = 0;
    auto start = std::chrono::steady_clock::now();
    while (sent < bytes) {
        // With more than 1 MiB waiting, it waits up to 5 ms for the low callback and then checks
        // again instead of sending.
        if (rtcGetBufferedAmount(peer.channel) > 1 << 20) {
            std::unique_lock lock(peer.lowMutex);
            peer.low.wait_for(lock, std::chrono::milliseconds(5));
            continue;
        }
        size_t size = std::min(chunk, bytes - sent);
        // Chunk n uses seed + n, so the same seed, size and chunk always produce the same byte
        // stream.
        auto data = pseudoRandom(seed + n++, size);
        // Hashed with the receiver's framing, so the two digests match when the message boundaries
        // match.
        hash.add(data.data(), data.size());
        if (rtcSendMessage(peer.channel, reinterpret_cast<const char*>(data.data()), static_cast<int>(size)) < 0) {
            emit({{"event", "error"}, {"message", "send failed"}});
            return;
        }
        sent += size;
    }
    // The time covers only queueing. It ends when the last message is handed to the stack, not
    // when it is delivered.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    emit({{"event", "bulkSent"}, {"bytes", sent}, {"sha256", hash.finish()}, {"seconds", seconds}});
}

constexpr slate::OptionHelp kOptions[] = {
    {"--role offer|answer", "which side of the connection this peer plays (default offer)"},
    {"--label L", "the data channel's label"},
    {"--trickle 1|0", "send candidates as they are gathered (default 1) or all in the description"},
    {"--stun HOST:PORT", "a STUN server for server-reflexive candidates (may be given more than once)"},
    {"--max-message N", "the largest message the peer sends (default 16384)"},
    {"--regular-nat-punch 1|0", "run the ICE agent's NAT sampling and low-TTL punch stage"},
    {"--log-level 1-6", "send the stack's log lines as {\"event\":\"log\",\"line\":...,\"ms\":...} events"},
};

std::string usage() {
    return slate::usageText(
        "rtcpeer", kOptions,
        "Signalling and commands arrive on standard input as JSON lines, events leave on\n"
        "standard output.\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string role = "offer", label = "luminaframe-p2p-v1";
    std::vector<std::string> servers;
    int maxMessage = 16384;
    bool regularNatPunch = false;
    int logLevel = 0;
    slate::CommandLine args(argc, argv);
    while (args.next()) {
        if (slate::asksForHelp(args.name())) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        auto value = args.value();
        if (!value) {
            std::fprintf(stderr, "%s\n%s", value.error().c_str(), usage().c_str());
            return 2;
        }
        // Values are taken without range checks; atoi gives 0 for text that is not a number, and
        // --log-level 0 leaves the event logger off.
        if (args.name() == "--role")
            role = *value;
        else if (args.name() == "--label")
            label = *value;
        else if (args.name() == "--trickle")
            peer.trickle = *value != "0";
        else if (args.name() == "--stun")
            servers.push_back("stun:" + *value);
        else if (args.name() == "--max-message")
            maxMessage = std::atoi(value->c_str());
        else if (args.name() == "--regular-nat-punch")
            regularNatPunch = *value != "0";
        else if (args.name() == "--log-level")
            logLevel = std::atoi(value->c_str());
        else {
            std::fprintf(stderr, "rtcpeer: unknown option %s\n%s", args.name().c_str(), usage().c_str());
            return 2;
        }
    }
    // SLATE_RTC_LOG=<level 1-6> shows the stack's own log on standard error.
    if (std::getenv("SLATE_RTC_LOG"))
        rtcInitLogger(static_cast<rtcLogLevel>(std::atoi(std::getenv("SLATE_RTC_LOG"))), [](rtcLogLevel, const char* line) {
            // This start is fixed by the first logged line, so the times on stderr are relative to
            // that line.
            static const auto start = std::chrono::steady_clock::now();
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            std::fprintf(stderr, "%9.1f %s\n", ms, line);
        });
    if (logLevel > 0)
        rtcInitLogger(static_cast<rtcLogLevel>(logLevel), [](rtcLogLevel, const char* line) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
            emit({{"event", "log"}, {"line", line}, {"ms", ms.count()}});
        });
    // These pointers point into servers, which must stay unchanged while config is in use.
    std::vector<const char*> serverPointers;
    for (auto& s : servers) serverPointers.push_back(s.c_str());
    rtcConfiguration config;
    // Zeroing the config leaves every field that is not set below at 0 or null.
    std::memset(&config, 0, sizeof config);
    config.iceServers = serverPointers.data();
    config.iceServersCount = static_cast<int>(serverPointers.size());
    // With automatic negotiation off, the offerer sets its description after creating the channel,
    // and the answerer sets its own when an offer arrives.
    config.disableAutoNegotiation = true;
    config.maxMessageSize = maxMessage;
    // The punch stage needs the agent's own socket on every interface.
    config.enableRegularNatPunch = regularNatPunch;
    if (regularNatPunch) config.bindAddress = "0.0.0.0";
    peer.pc = rtcCreatePeerConnection(&config);
    if (peer.pc <= 0) return 1;
    rtcSetLocalDescriptionCallback(peer.pc, [](int, const char* sdp, const char* type, void*) {
        emit({{"event", "description"}, {"type", type}, {"sdp", sdp}});
    });
    // Every candidate is stored even while trickling, so the non-trickle path can send them all
    // once gathering completes.
    rtcSetLocalCandidateCallback(peer.pc, [](int, const char* cand, const char* mid, void*) {
        {
            std::lock_guard lock(peer.mutex);
            peer.candidates.emplace_back(cand);
        }
        emit({{"event", "localCandidate"}, {"candidate", cand}});
        if (peer.trickle) emit({{"event", "candidate"}, {"candidate", cand}, {"mid", mid}});
    });
    rtcSetGatheringStateChangeCallback(peer.pc, [](int, rtcGatheringState state, void*) {
        if (state != RTC_GATHERING_COMPLETE) return;
        std::vector<std::string> all;
        {
            std::lock_guard lock(peer.mutex);
            all = peer.candidates;
        }
        // Without trickle, all candidates go out together at the end, each with mid "0".
        if (!peer.trickle)
            for (auto& c : all) emit({{"event", "candidate"}, {"candidate", c}, {"mid", "0"}});
        emit({{"event", "gathered"}});
    });
    rtcSetStateChangeCallback(peer.pc, [](int, rtcState state, void*) {
        emit({{"event", "state"}, {"state", static_cast<int>(state)}});
    });
    rtcSetDataChannelCallback(peer.pc, [](int, int dc, void*) { attach(dc); });
    if (role == "offer") {
        // The channel is created before the offer, so it is part of the first description.
        attach(rtcCreateDataChannel(peer.pc, label.c_str()));
        rtcSetLocalDescription(peer.pc, "offer");
    }
    emit({{"event", "ready"}});

    std::string line;
    while (std::getline(std::cin, line)) {
        // Parsing does not throw: a malformed line is skipped rather than ending the loop.
        auto msg = json::parse(line, nullptr, false);
        if (msg.is_discarded()) continue;
        std::string type = msg.value("type", "");
        std::string cmd = msg.value("cmd", "");
        if (type == "offer" || type == "answer") {
            rtcSetRemoteDescription(peer.pc, msg.value("sdp", "").c_str(), type.c_str());
            if (type == "offer") rtcSetLocalDescription(peer.pc, "answer");
        } else if (type == "candidate") {
            rtcAddRemoteCandidate(peer.pc, msg.value("candidate", "").c_str(), msg.value("mid", "0").c_str());
        } else if (cmd == "sink") {
            std::lock_guard lock(peer.mutex);
            peer.sinkMode = true;
            peer.sinkHash = std::make_unique<FramedHash>();
            peer.sinkExpected = msg.value("bytes", size_t{0});
            peer.sinkReceived = 0;
            // The sender waits for this: bytes that came before it would be
            // echoed, not counted.
            emit({{"event", "sinking"}});
        } else if (cmd == "echo") {
            std::lock_guard lock(peer.mutex);
            peer.sinkMode = false;
        } else if (cmd == "bulk") {
            bulk(msg.value("bytes", size_t{0}), msg.value("seed", 1u), msg.value("chunk", size_t{16384}));
        } else if (cmd == "close") {
            // Closes only the data channel; the peer connection stays until exit.
            rtcClose(peer.channel);
        } else if (cmd == "exit") {
            break;
        }
    }
    // Reached on an exit command or at the end of stdin.
    rtcDeletePeerConnection(peer.pc);
    return 0;
}
