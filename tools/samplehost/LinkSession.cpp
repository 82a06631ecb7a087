/*
 * Runs one host link session over an established connection until time, a signal, a failed send, a
 * bad frame or a LAN hand-off ends it. run is an event loop: each pass sends due keep-alives,
 * video units, tone packets and scripted messages, answers a pending LAN preference, then reads
 * until the earliest due time and cuts the bytes into payloads. handlePayload sorts those into
 * binary payloads (counted, kept in part, camera frames saved) and JSON control messages, which
 * handleControl answers. Nothing is sent until the receiver's first "hello" sets welcomed_; every
 * outcome goes into report_, whose linkEnd holds the first reason the link ended.
 */
#include "LinkSession.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "HostWire.h"
#include "StopSignals.h"
#include "pairing/SecretStreamLabels.h"
#include "platform/Encoding.h"

namespace samplehost {
namespace {

// Pings go out once a second after the welcome; each read asks for at most 256 KiB; at most 1000
// control messages and 256 binary payloads are kept whole in the report.
constexpr auto kKeepAliveInterval = std::chrono::seconds(1);
constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::size_t kKeptMessages = 1000;
constexpr std::size_t kKeptBinaryPayloads = 256;
// How long a script waits for the receiver's "hello" beyond --seconds.
constexpr auto kScriptSessionWait = std::chrono::seconds(10);

// The 4-byte tag of a non-JSON payload ("LAV1", "IPC1", "SL71"), or "other".
std::string payloadTag(const slate::Bytes& payload) {
    // Tags are the first 4 bytes when all are ASCII letters or digits; a shorter payload or one
    // starting with, say, '{' counts as "other".
    if (payload.size() < 4) return "other";
    std::string tag(payload.begin(), payload.begin() + 4);
    const bool printable =
        std::all_of(tag.begin(), tag.end(), [](unsigned char c) { return std::isalnum(c); });
    return printable ? tag : "other";
}

}  // namespace

void LinkSession::run(std::chrono::duration<double> seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds);
    LinkFrameReader reader;
    // Counted from the start of run, not from --seconds: a script waiting for the session keeps
    // the run alive up to 10 seconds.
    const auto scriptSessionDeadline = std::chrono::steady_clock::now() + kScriptSessionWait;
    // A script that cannot finish fails the run; the link end says why.
    const auto endScript = [this] {
        if (!script_) return;
        // A script that never started is reported as "no session", one that had started as "the
        // link ended", each with the link's end reason.
        script_->abandon((script_->started() ? "the link ended (" : "no session (") + report_.linkEnd + ")");
    };
    const auto sendScripted = [this](const slate::Bytes& payload, const std::string& what, bool unframed) {
        return unframed ? sendUnframed(payload, what) : sendPayload(payload, what);
    };
    // A send failed: the link is gone, but what the receiver sent before it
    // went may already be here (its last messages often are, as the stream
    // ends right after them). Take all of it in, unanswered, so the report
    // holds everything the receiver sent; the first failure stays the
    // link's end.
    const auto endAfterFailedSend = [&] {
        // handlePayload may answer and fail again, overwriting linkEnd; the saved reason is put
        // back so the first failure is the one reported.
        const std::string why = report_.linkEnd;
        slate::Bytes payload;
        for (;;) {
            while (reader.next(payload) == LinkFrameReader::Cut::payload) (void)handlePayload(payload);
            // A deadline of now takes only what has already arrived; an error or an empty read
            // ends the drain.
            auto more = connection_.readSome(kReadSize, std::chrono::steady_clock::now());
            if (!more || more->empty()) break;
            reader.append(*more);
        }
        report_.linkEnd = why;
        endScript();
    };
    for (;;) {
        // A stop signal is checked first on each pass, so it ends the run even while a script or
        // stream still has work.
        if (const int signal = stopSignal(); signal != 0) {
            report_.linkEnd = "stopped by signal " + std::to_string(signal);
            endScript();
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        // advance may send through sendScripted; when it reports failure, a send error already set
        // linkEnd and otherwise the script itself is named.
        if (script_ && !script_->advance(now, report_.controlReceived, sendScripted)) {
            if (report_.linkEnd.empty()) report_.linkEnd = "script failed";
            return;
        }
        // The run lasts its time, and longer while a script runs or waits
        // for the session to start.
        const bool scriptRunning =
            script_ && !script_->done() && (script_->started() || now < scriptSessionDeadline);
        // Example: with --seconds 2 and a script whose session has not started, at 3 s the run
        // goes on; at 10 s without a hello it ends on time.
        if (now >= deadline && !scriptRunning) {
            report_.linkEnd = "time";
            endScript();
            return;
        }
        // sendPing moves nextPing_ forward, so one ping goes out per due time.
        if (welcomed_ && now >= nextPing_ && !sendPing()) {
            endAfterFailedSend();
            return;
        }
        if (welcomed_ && video_ && video_->due(now)) {
            // At most one video unit is sent per pass; the next one sets the wake-up below.
            const slate::Bytes& unit = video_->take(now).bytes;
            // Stamped as the unit is handed to the link, before its first byte leaves.
            video_->noteSent(unit.size(), std::chrono::steady_clock::now());
            if (!sendPayload(unit, "video")) {
                endAfterFailedSend();
                return;
            }
            ++report_.videoFramesSent;
        }

        // The receiver offered the local route: once it is committed the
        // session moves to the LAN.
        if (welcomed_ && lanPreference_ && lanPreference_->nextDue() && now >= *lanPreference_->nextDue() &&
            lanPreference_->answer()) {
            report_.linkEnd = "handed over to the LAN";
            endScript();
            return;
        }

        // Catch up on the tone's packets, up to its own limit.
        while (welcomed_ && tone_ && tone_->due(now)) {
            if (!sendPayload(tone_->take(now), "audio")) {
                endAfterFailedSend();
                return;
            }
            ++report_.tonePacketsSent;
        }

        // The read waits until the earliest of the deadline, the next ping and each stream's or
        // script's next due time, so nothing due is late by more than one pass.
        auto wakeUp = welcomed_ ? std::min(deadline, nextPing_) : deadline;
        // While a script runs the deadline no longer counts: the wait is bounded by the next ping
        // once welcomed, or by the script's session deadline before that.
        if (scriptRunning) wakeUp = welcomed_ ? nextPing_ : scriptSessionDeadline;
        if (const auto scripted = script_ ? script_->nextWake() : std::nullopt) {
            wakeUp = std::min(wakeUp, *scripted);
        }
        if (welcomed_ && video_ && video_->started()) wakeUp = std::min(wakeUp, video_->nextDue());
        if (welcomed_ && tone_ && tone_->playing()) wakeUp = std::min(wakeUp, tone_->nextDue());
        if (welcomed_ && lanPreference_ && lanPreference_->nextDue())
            wakeUp = std::min(wakeUp, *lanPreference_->nextDue());
        auto bytes = connection_.readSome(kReadSize, wakeUp);
        if (!bytes) {
            report_.linkEnd = bytes.error().text;
            endScript();
            return;
        }
        reader.append(*bytes);
        slate::Bytes payload;
        for (;;) {
            // Every whole payload in the buffer is handled before the next read; an unfinished
            // frame stays in the reader.
            const auto cut = reader.next(payload);
            if (cut == LinkFrameReader::Cut::needMore) break;
            if (cut == LinkFrameReader::Cut::badLength) {
                report_.linkEnd = "receiver sent a frame length of 0 or above 16 MiB";
                endScript();
                return;
            }
            // Only a failed answer ends the link here.
            if (!handlePayload(payload)) {
                endAfterFailedSend();
                return;
            }
        }
    }
}

bool LinkSession::handlePayload(const slate::Bytes& payload) {
    bool unlock = false;
    // A payload tagged "SL71" is opened only once a secure-login stream exists; a record that does
    // not open is still recorded.
    if (payloadTag(payload) == "SL71" && secureLogin_) {
        auto plain = secureLogin_->openRecord(slate::ByteView(payload).subspan(4));
        report_.secureLoginReceived.push_back(plain ? std::string(plain->begin(), plain->end())
                                                    : std::string("(did not open)"));
        // The typed secret "signs in": the sign-in screen is unlocked again.
        unlock = plain.has_value();
    }
    // The unlock answer goes out before the payload is counted below, and a failed send ends the
    // link.
    if (unlock && !sendSealed({{"type", "secureLoginState"}, {"state", "unlocked"}})) return false;
    // Only a payload whose first byte is '{' is taken as JSON; an "SL71" record is also counted
    // and kept here as binary.
    if (payload.empty() || payload[0] != '{') {
        ++report_.payloadsReceived[payloadTag(payload)];
        if (cameraFrames_ && payloadTag(payload) == "IPC1") saveCameraFrame(payload);
        // Payloads past the first 256 are still counted by tag but no longer kept whole.
        if (report_.binaryReceived.size() < kKeptBinaryPayloads) {
            // "ms": arrival, milliseconds after the session started.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - sessionStart_)
                                .count();
            report_.binaryReceived.push_back({{"tag", payloadTag(payload)},
                                              {"size", payload.size()},
                                              {"ms", ms},
                                              {"base64", slate::encoding::base64(payload)}});
        }
        return true;
    }
    auto message = parseObject(payload);
    const nlohmann::json* type = nullptr;
    if (message && message->contains("type")) type = &message->at("type");
    // Unparsable JSON, or an object without a string "type", is only counted; it never ends the
    // link.
    if (!type || !type->is_string()) {
        ++report_.payloadsReceived["invalidJSON"];
        return true;
    }
    // Every control type is recorded in order, even after the first 1000 messages stop being kept
    // whole.
    report_.controlReceived.push_back(type->get<std::string>());
    if (report_.control.size() < kKeptMessages) report_.control.push_back(*message);
    return handleControl(*message);
}

void LinkSession::saveCameraFrame(const slate::Bytes& payload) {
    // "IPC1", a 32-bit big-endian header length, the header, the JPEG.
    if (payload.size() < 8) return;
    const std::size_t headerLength = slate::readBE32(payload.data() + 4);
    // There must be at least one byte after the header. Example: with 20 bytes and a header length
    // of 12 nothing is saved; with a header length of 10 the last 2 bytes are written.
    if (payload.size() <= 8 + headerLength) return;
    char name[32];
    // The counter is incremented first, so the first file is camera-000001.jpg.
    std::snprintf(name, sizeof name, "camera-%06zu.jpg", ++cameraFramesSaved_);
    std::error_code error;
    // The folder error is ignored; a frame that cannot be written is lost without ending the link.
    std::filesystem::create_directories(*cameraFrames_, error);
    std::ofstream out(*cameraFrames_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(payload.data() + 8 + headerLength),
              static_cast<std::streamsize>(payload.size() - 8 - headerLength));
}

bool LinkSession::handleControl(const nlohmann::json& message) {
    const std::string type = message.at("type").get<std::string>();
    if (type == "hello") {
        // Only the first hello is kept in the report; every hello is counted.
        if (report_.hellosReceived++ == 0) report_.hello = message;
        // The first hello starts the session, which the host confirms; after
        // every hello the host announces its state again.
        if (!welcomed_) {
            // welcome is sent before anything else; nothing is sent before it since the senders of
            // the run loop wait for welcomed_.
            if (!send({{"type", "welcome"}})) return false;
            welcomed_ = true;
            sessionStart_ = std::chrono::steady_clock::now();
            // Setting the ping time to now makes the run loop send the first keep-alive on its
            // next pass.
            nextPing_ = std::chrono::steady_clock::now();  // first keep-alive right away
            if (!announceState()) return false;
            // The secure-login hello goes out only when a key was given; it creates the stream
            // that SL71 records and the receiver's answer need.
            if (!secureLoginKey_.empty() && !sendSecureLoginHello()) return false;
            for (const auto& message : welcomeMessages_) {
                if (!send(message)) return false;
            }
            if (remotePairing_) {
                for (const auto& feature : remotePairing_->featureAccess()) {
                    if (!send(feature)) return false;
                }
            }
            // The session is up: a script starts now.
            if (script_) script_->start(std::chrono::steady_clock::now());
            if (video_) video_->start(std::chrono::steady_clock::now());
            // The hello's LAN offer is considered only after the welcome is fully sent.
            if (lanPreference_) lanPreference_->offered(message);
            return true;
        }
        // A repeated hello gets the state again and may carry a new LAN nonce.
        if (lanPreference_) lanPreference_->offered(message);
        return announceState();
    }
    if (type == "ping") {
        // With pings unanswered the host still records them, so the receiver's keep-alive timeout
        // can be tested.
        if (!answersPings_) return true;
        // Echo "t" exactly as it came; 0 when the ping carried none.
        const auto t = message.find("t");
        // "t" is echoed as whatever JSON value it was, so a non-integer "t" comes back unchanged.
        nlohmann::json pong = {{"type", "pong"}, {"t", t != message.end() ? *t : nlohmann::json(0)}};
        if (!send(pong)) return false;
        ++report_.pingsAnswered;
        return true;
    }
    // Answered whether or not this host sent its own hello; without a stream it is ignored.
    if (type == "secureLoginHello") return answerSecureLoginHello(message);
    if (remotePairing_ && type == "remotePairRequest") {
        for (const auto& reply : remotePairing_->answer(message)) {
            if (!send(reply)) return false;
        }
        report_.remotePairing = remotePairing_->report();
        return true;
    }
    if (remotePairing_ && type == "remotePairAck") {
        remotePairing_->acknowledged(message);
        report_.remotePairing = remotePairing_->report();
        return true;
    }
    // A message the windows handler does not answer falls through to the checks below.
    if (windows_) {
        if (auto reply = windows_->answer(message)) return send(*reply);
    }
    if (type == "legacyMedia" && tone_) {
        // The receiver's speaker request: play or stop, and confirm it.
        const auto speaker = message.find("speaker");
        // Only a boolean true starts the tone; a missing or non-boolean "speaker" stops it.
        const bool wanted = speaker != message.end() && speaker->is_boolean() && speaker->get<bool>();
        if (wanted) {
            tone_->start(std::chrono::steady_clock::now());
        } else {
            tone_->stop();
        }
        return send({{"type", "legacyMediaStatus"}, {"state", wanted ? "active" : "stopped"}, {"speaker", wanted},
                     {"microphone", false}});
    }
    if (type == "kf") {
        // The receiver lost its reference pictures: the next IDR picture
        // lets it show the stream again.
        if (video_ && video_->skipToKeyframe()) ++report_.keyframeSkips;
        return true;
    }
    // Only a pong echoing an outstanding ping's "t" is counted, and each ping is matched at most
    // once since the match is erased.
    if (type == "pong") {
        const auto t = message.find("t");
        if (t != message.end() && t->is_number_integer()) {
            const auto found =
                std::find(outstandingPings_.begin(), outstandingPings_.end(), t->get<std::int64_t>());
            if (found != outstandingPings_.end()) {
                outstandingPings_.erase(found);
                ++report_.pongsReceived;
            }
        }
    }
    return true;
}

bool LinkSession::announceState() {
    // The && chain sends in this order and stops at the first failed send; legacyAV goes out only
    // when a tone is set up.
    return send({{"type", "legacyInput"}, {"version", 1}, {"nativeTouch", false}}) &&
           send({{"type", "legacyPointerSupport"}, {"version", 1}, {"cursorOverlay", false}}) &&
           (!tone_ || send({{"type", "legacyAV"}, {"version", 1}})) && announceWindows();
}

bool LinkSession::announceWindows() {
    if (!windows_) return true;
    for (const auto& message : windows_->announcement()) {
        if (!send(message)) return false;
    }
    return true;
}

bool LinkSession::sendSecureLoginHello() {
    secureLogin_ = HostSecureLoginStream::create(secureLoginKey_.view());
    // A stream that cannot start is recorded and does not end the link; secureLogin_ stays empty,
    // so the receiver's answer and SL71 records are then ignored.
    if (!secureLogin_) {
        report_.secureLogin = "stream could not start";
        return true;
    }
    return send({{"type", "secureLoginHello"},
                 {"v", 1},
                 {"hostId", secureLoginHostId_},
                 {"header", slate::encoding::base64(secureLogin_->header())}});
}

// The receiver's answer: its header and a first record that must open to
// the proof word under the shared key.
bool LinkSession::answerSecureLoginHello(const nlohmann::json& message) {
    if (!secureLogin_) return true;
    const auto text = [&](const char* key) {
        const auto found = message.find(key);
        return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    // Each check failure is recorded in the report and leaves the link up; only a failed send ends
    // it.
    if (text("hostId") != secureLoginHostId_) {
        report_.secureLogin = "hostId not echoed";
        return true;
    }
    auto header = slate::encoding::fromBase64(text("header"));
    auto proof = slate::encoding::fromBase64(text("proof"));
    if (!header || !proof || !secureLogin_->acceptHeader(*header)) {
        report_.secureLogin = "bad header";
        return true;
    }
    auto word = secureLogin_->openRecord(*proof);
    // The first record must open to the proof word, showing the receiver holds the same key; only
    // then is the state sent, sealed, as locked.
    if (!word || std::string(word->begin(), word->end()) != slate::streamlabels::secureLoginProofWord) {
        report_.secureLogin = "proof does not open";
        return true;
    }
    report_.secureLogin = "proof ok";
    return sendSealed({{"type", "secureLoginState"}, {"state", "locked"}});
}

bool LinkSession::sendSealed(const nlohmann::json& message) {
    const std::string text = message.dump();
    auto record = secureLogin_->encrypt(slate::viewOf(text));
    // A record that cannot be made is dropped without ending the link.
    if (!record) return true;
    slate::Bytes payload{'S', 'L', '7', '1'};
    payload.insert(payload.end(), record->begin(), record->end());
    return sendPayload(payload, "SL71");
}

bool LinkSession::sendPing() {
    // Pings in one millisecond would carry the same "t"; keep them distinct.
    std::int64_t t = wallMs();
    // Example: with wallMs at 1000 and the last outstanding ping at 1000, this ping carries 1001,
    // so each pong matches one ping.
    if (!outstandingPings_.empty()) t = std::max(t, outstandingPings_.back() + 1);
    if (!send({{"type", "ping"}, {"t", t}})) return false;
    ++report_.pingsSent;
    outstandingPings_.push_back(t);
    // At most 64 pings are remembered; a pong for an older one is not counted.
    if (outstandingPings_.size() > 64) outstandingPings_.erase(outstandingPings_.begin());
    // Adding the interval keeps a steady one-second cadence; a schedule that has fallen behind
    // restarts one interval from now instead of sending a burst.
    nextPing_ += kKeepAliveInterval;
    if (nextPing_ < std::chrono::steady_clock::now())
        nextPing_ = std::chrono::steady_clock::now() + kKeepAliveInterval;
    return true;
}

bool LinkSession::silentNow() const {
    // Never silent before the welcome; from silentAfter_ seconds after it, every send is dropped
    // but reported as success, so the loop runs on while the receiver hears nothing.
    return silentAfter_ && welcomed_ &&
           std::chrono::steady_clock::now() - sessionStart_ >= std::chrono::duration<double>(*silentAfter_);
}

// Writes the bytes with no length prefix and does not count them in framesSent.
bool LinkSession::sendUnframed(const slate::Bytes& bytes, const std::string& what) {
    if (silentNow()) return true;
    auto sent = connection_.writeAll(bytes);
    if (!sent) {
        report_.linkEnd = "cannot send " + what + ": " + sent.error().text;
        return false;
    }
    return true;
}

bool LinkSession::sendPayload(const slate::Bytes& payload, const std::string& what) {
    if (silentNow()) return true;  // dropped: the host plays dead
    slate::Bytes frame(4 + payload.size());
    // The prefix holds the payload's size only, not the 4 prefix bytes themselves.
    slate::writeBE32(frame.data(), static_cast<std::uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    auto sent = connection_.writeAll(frame);
    if (!sent) {
        report_.linkEnd = "cannot send " + what + ": " + sent.error().text;
        return false;
    }
    ++report_.framesSent;
    return true;
}

bool LinkSession::send(const nlohmann::json& message) {
    if (silentNow()) return true;  // dropped: the host plays dead
    auto sent = connection_.writeAll(frameJSON(message));
    if (!sent) {
        // The error names the message's "type", or "frame" when it has none.
        report_.linkEnd =
            "cannot send " + message.value("type", std::string("frame")) + ": " + sent.error().text;
        return false;
    }
    ++report_.framesSent;
    return true;
}

}  // namespace samplehost
