// Relay upgrade control messages as a control record carries them: JSON
// payloads, each behind a 16-bit length, read by the strict reader and
// checked as typed messages. A typed message must map back to a message
// that reads the same; every payload then goes to a session of the role and
// settings the first byte picks, which must refuse or act without crashing
// and never leave a refused session running.

#include <memory>

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "relay/RelayUpgradeControl.h"
#include "relay/RelayUpgradeSession.h"
#include "support/FuzzInput.h"

using namespace slate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t flags = input.byte();

    auto clock = std::make_shared<VirtualClock>();
    ManualQueue queue("fuzz.upgrade", clock);
    RelayUpgradeSession::Config config;
    config.role = (flags & 1) ? RelayRole::mac : RelayRole::ipad;
    config.continuousProbe = flags & 2;
    config.alternateProfiles = flags & 4;
    config.multiSocket = flags & 8;
    config.controlViaRelay = flags & 16;
    config.makeCandidate = [](ByteView, std::optional<ICEProfile>)
        -> Result<std::shared_ptr<RelayUpgradeProbeChild>, RelayError> { return fail(RelayError::closed); };
    config.sendRelay = [](Bytes, RelayUpgradeSession::SendDone done) { done(std::nullopt); };
    config.sendControl = [](UpgradeControlMap, RelayUpgradeSession::SendDone done) { done(std::nullopt); };
    bool failed = false;
    config.fail = [&failed](RelayError) { failed = true; };
    auto session = RelayUpgradeSession::make(queue, std::move(config));

    while (!input.empty()) {
        const std::size_t length = (std::size_t(input.byte()) << 8) | input.byte();
        const ByteView payload = input.take(length);
        auto map = readUpgradeControlJson(payload);
        if (!map) continue;
        auto message = parseUpgradeControl(*map);
        if (message) {
            auto again = parseUpgradeControl(encode(*message));
            SLATE_FUZZ_CHECK(again && *again == *message);
            SLATE_FUZZ_CHECK(message->kind == UpgradeControlKind::availability ||
                             message->attempt.size() == 32);
        }
        if (auto round = map->find("round"); round != map->end()) {
            if (auto value = parseRound(round->second)) {
                SLATE_FUZZ_CHECK(std::to_string(*value) == round->second);
            }
        }
        auto consumed = session->consumeControl(*map);
        if (!message)
            SLATE_FUZZ_CHECK(!consumed || session->phase() == RelayUpgradeSession::Phase::stopped ||
                             session->phase() == RelayUpgradeSession::Phase::promoted);
        if (!consumed || failed) session->stop();
        queue.drain();
        clock->advance(1);
        queue.drain();
    }
    session->stop();
    queue.drain();
    return 0;
}
