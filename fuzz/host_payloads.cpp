// Whole host link payloads through the payload router, with every
// destination doing what the receiver does with it: sign-in plaintext
// classified and its "SJF1" image decoded, "CAM1" stills decoded within the
// camera bounds, "LAV1" packets checked for the player, control messages
// decoded (cursor images included) and access units split. The first input
// byte sets the receiver state the router reads; the rest is a sequence of
// payloads, each behind a two-byte length.

#include "media/AudioPacket.h"
#include "receiver/LANPairingWire.h"
#include "streams/H264AnnexB.h"
#include "streams/HostCameraImage.h"
#include "streams/HostPayloadRouter.h"
#include "streams/IncomingControl.h"
#include "streams/SecureLoginPayload.h"
#include "support/FuzzInput.h"

using namespace slate;
using namespace slate::streams;

namespace {

class Destinations final : public HostPayloadTargets {
public:
    explicit Destinations(std::uint8_t flags) {
        state_.foreignConnection = (flags & 0x01) && (flags & 0x80);
        state_.visible = !(flags & 0x02);
        state_.hasRemoteClient = flags & 0x04;
        state_.hasSecureLoginStream = !(flags & 0x08);
        state_.cameraActive = !(flags & 0x10);
        state_.supportsSideTools = !(flags & 0x20);
        state_.supportsMedia = !(flags & 0x40);
    }

    PayloadRouteState payloadRouteState() override { return state_; }
    bool mayPlayHostAudio() override { return true; }

    void secureLoginRecord(ByteView record) override {
        // The record's plaintext after opening is as varied as the record
        // itself; read it as both screen states would.
        for (bool locked : {false, true}) {
            auto plaintext = classifySecureLoginPlaintext(record, locked);
            if (const auto* image = std::get_if<SecureLoginImagePayload>(&plaintext)) {
                if (auto decoded = decodeSecureLoginImage(image->encoded)) {
                    SLATE_FUZZ_CHECK(decoded->width <= kSecureLoginImageMaxSide &&
                                     decoded->height <= kSecureLoginImageMaxSide);
                }
            }
        }
    }
    void hostCameraImage(Bytes body) override {
        if (auto image = decodeHostCameraImage(body)) {
            SLATE_FUZZ_CHECK(image->width <= kHostCameraMaxWidth);
            SLATE_FUZZ_CHECK(image->rgba.size() == std::size_t(image->width) * image->height * 4);
        }
    }
    void hostAudioPacket(ByteView packet) override {
        if (media::isPlayableSpeakerPacket(packet)) SLATE_FUZZ_CHECK(packet.size() % 2 == 1);
    }
    void controlMessage(ByteView payload) override {
        IncomingControlOptions options;
        options.strictReader = [](ByteView bytes) -> std::optional<nlohmann::json> {
            auto object = LANPairingWire::object(bytes, LANPairingWire::kMessageLimit);
            if (!object) return std::nullopt;
            return std::move(*object);
        };
        if (auto control = decodeIncomingControl(payload, options)) {
            if (const auto* cursor = std::get_if<CursorImageControl>(&control->event)) {
                SLATE_FUZZ_CHECK(cursor->image.rgba.size() ==
                                 std::size_t(cursor->image.width) * cursor->image.height * 4);
            }
        }
    }
    void videoAccessUnit(Bytes payload) override {
        std::vector<ByteView> units;
        splitAnnexB(payload, units);
        for (ByteView unit : units) SLATE_FUZZ_CHECK(!unit.empty());
        (void)signalsLANActivity(units);
        (void)containsIdr(units);
    }
    void answerHiddenPing(nlohmann::json pong) override { SLATE_FUZZ_CHECK(pong.is_object()); }

private:
    PayloadRouteState state_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    Destinations destinations(input.byte());
    HostPayloadRouter router(destinations, [] { return 1.7e12; });
    while (!input.empty()) {
        const std::size_t length = (std::size_t(input.byte()) << 8) | input.byte();
        ByteView payload = input.take(length);
        if (payload.empty()) break;
        router.route(Bytes(payload.begin(), payload.end()));
    }
    const auto& counters = router.counters();
    SLATE_FUZZ_CHECK(
        counters.rejectedMediaSize + counters.rejectedMediaSupport + counters.receivedMediaPackets <= size);
    return 0;
}
