// What the other end of a punch sends through signalling, and what a STUN
// server (or anyone who finds a punch socket's port) sends to the probe.
// The first input byte picks the reader:
//   0: a "punchSamples" body as it arrives (base64 text);
//   1: the body's JSON, base64-encoded here so the JSON rules are reached;
//   2: "local" and "remote" of an edge, select or ack (split at the first
//      zero byte);
//   3: a datagram read by the probe's STUN reader.
// Reading must stay within bounds, and whatever is accepted must keep the
// rules: 1 to 16 samples of one public address, at most two per slot, and
// a body that writes back and reads the same.

#include <algorithm>
#include <string>

#include "p2p/punch/ProbeStun.h"
#include "p2p/punch/PunchSignals.h"
#include "platform/Encoding.h"
#include "support/FuzzInput.h"

using namespace slate;
using namespace slate::punch;

namespace {

std::string text(ByteView bytes) {
    return std::string(bytes.begin(), bytes.end());
}

void checkSamples(const std::vector<Sample>& samples) {
    SLATE_FUZZ_CHECK(!samples.empty() && samples.size() <= kMaxSamples);
    for (const auto& sample : samples) {
        SLATE_FUZZ_CHECK(sample.slot <= 7 && sample.port != 0 && sample.ip == samples.front().ip);
        SLATE_FUZZ_CHECK(isPublicIPv4Text(sample.ip));
        SLATE_FUZZ_CHECK(std::count_if(samples.begin(), samples.end(),
                                       [&](const Sample& s) { return s.slot == sample.slot; }) <= 2);
    }
    auto again = encodeSamplesBody(samples);
    SLATE_FUZZ_CHECK(again.has_value());
    SLATE_FUZZ_CHECK(parseSamplesBody(*again) == samples);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t mode = input.byte() % 4;
    const ByteView rest = input.rest();
    switch (mode) {
        case 0:
            if (auto samples = parseSamplesBody(text(rest))) checkSamples(*samples);
            break;
        case 1:
            if (auto samples = parseSamplesBody(encoding::base64(rest))) checkSamples(*samples);
            break;
        case 2: {
            const std::string all = text(rest);
            const auto zero = all.find('\0');
            const std::string local = all.substr(0, zero);
            const std::string remote = zero == std::string::npos ? std::string() : all.substr(zero + 1);
            if (auto pair = parseSocketPair({{"local", local}, {"remote", remote}})) {
                SLATE_FUZZ_CHECK(pair->local <= 7 && pair->remote <= 7);
            }
            break;
        }
        case 3:
            if (auto reading = readStunBindingSuccess(rest)) {
                SLATE_FUZZ_CHECK(rest.size() >= kStunHeaderSize && rest.size() % 4 == 0);
                for (const auto& mapping : reading->mappings) {
                    SLATE_FUZZ_CHECK(mapping.port != 0 && isPublicIPv4Text(mapping.ip));
                }
            }
            break;
    }
    return 0;
}
