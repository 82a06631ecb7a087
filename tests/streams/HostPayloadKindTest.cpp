// What a host link payload is, by its first bytes.

#include <gtest/gtest.h>

#include <string>

#include "streams/HostPayloadKind.h"

namespace slate::streams {
namespace {

// Appends pad until the text is padTo bytes long. A padTo no larger than the text leaves it as is,
// so payload("SL71") is just the four tag bytes.
Bytes payload(std::string text, std::size_t padTo = 0, char pad = ' ') {
    if (text.size() < padTo) text.append(padTo - text.size(), pad);
    return Bytes(text.begin(), text.end());
}

TEST(HostPayloadKind, TheFirstBytesChooseTheKindInOrder) {
    struct Case {
        const char* name;
        Bytes bytes;
        HostPayloadKind kind;
    };
    // A payload that looks like control JSON but has a trailing zero byte; the case list expects
    // it to be classified as video.
    Bytes withZero = payload("{\"type\":\"ping\"}");
    withZero.push_back(0);
    // Each tag decides the kind whatever the length, even with no body. The '{' pair brackets
    // kControlPayloadLimit: one byte under is control, exactly at it is video. Three bytes "LAV"
    // are too short for a four-byte tag and fall through to video, as does an empty payload.
    const std::vector<Case> cases = {
        {"sign-in record", payload("SL71", 21), HostPayloadKind::secureLogin},
        {"bare sign-in tag", payload("SL71"), HostPayloadKind::secureLogin},
        {"camera still", payload("CAM1", 5), HostPayloadKind::cameraImage},
        {"audio", payload("LAV1", 4101), HostPayloadKind::audio},
        {"smallest control message", payload("{}"), HostPayloadKind::control},
        {"control just under the limit", payload("{", kControlPayloadLimit - 1), HostPayloadKind::control},
        {"'{' at the limit is video", payload("{", kControlPayloadLimit), HostPayloadKind::video},
        {"'{' with a zero byte is video", withZero, HostPayloadKind::video},
        {"Annex B access unit", Bytes{0, 0, 0, 1, 0x65, 0x88}, HostPayloadKind::video},
        {"short tag-like bytes are video", payload("LAV"), HostPayloadKind::video},
        {"empty payload is video", Bytes{}, HostPayloadKind::video},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyHostPayload(c.bytes), c.kind) << c.name;
    }
}

}  // namespace
}  // namespace slate::streams
