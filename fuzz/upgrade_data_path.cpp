// The receive side of a relay upgrade's data path: chunks of outside bytes
// arrive on the relay or on the probe child's direct path while the input
// moves the session through fencing, commit and the switch. Application
// bytes may only come out of records the rules allow, never after the first
// failure, and the bytes held between commit and switch stay bounded.

#include <memory>
#include <optional>

#include "relay/RelayUpgradeDataPath.h"
#include "support/FuzzInput.h"

using namespace slate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t flags = input.byte();

    RelayUpgradeDataPath::State state;
    state.phase = RelayUpgradeDataPath::Phase::probing;
    RelayUpgradeWire::SendSequence sent;
    std::optional<RelayError> failure;
    bool deliveredAfterFailure = false;

    RelayUpgradeDataPath::Owner owner;
    owner.state = [&] { return state; };
    owner.sent = [&]() -> RelayUpgradeWire::SendSequence& { return sent; };
    owner.sendRelay = [](Bytes, RelayUpgradeDataPath::SendDone done) { done(std::nullopt); };
    owner.sendDirect = [](Bytes, RelayUpgradeDataPath::SendDone done) { done(std::nullopt); };
    owner.deliver = [&](Bytes bytes) {
        SLATE_FUZZ_CHECK(bytes.size() <= RelayUpgradeWire::maxDataPayload);
        if (failure) deliveredAfterFailure = true;
    };
    owner.relayFence = [&](ByteView) { state.peerRelayFenceSeen = true; };
    owner.relayResume = [](ByteView) {};
    owner.directFence = [&](ByteView) { state.directConfirmed = true; };
    owner.receiveControl = [](ByteView payload) -> Status<RelayError> {
        if (!payload.empty() && payload[0] == '!') return fail(RelayError::invalidFrame);
        return {};
    };
    owner.fail = [&](RelayError error) {
        if (!failure) failure = error;
        state.phase = RelayUpgradeDataPath::Phase::stopped;
    };
    owner.controlViaRelay = (flags & 1) != 0;
    auto path = RelayUpgradeDataPath::make(std::move(owner));

    // Each step: an operation byte, a length byte, then that many bytes.
    while (!input.empty() && !failure) {
        const std::uint8_t op = input.byte();
        const ByteView chunk = input.take(std::size_t(input.byte()) * ((op >> 2) + 1));
        switch (op & 3) {
            case 0:
                path->receiveRelay(chunk);
                break;
            case 1:
                path->receiveChildData(chunk);
                break;
            case 2:  // the session moves on: fencing, commit, switch
                if (state.phase == RelayUpgradeDataPath::Phase::probing) {
                    state.phase = RelayUpgradeDataPath::Phase::fencing;
                    state.frozen = true;
                } else if (state.phase == RelayUpgradeDataPath::Phase::fencing) {
                    state.phase = RelayUpgradeDataPath::Phase::commitSent;
                } else if (state.phase == RelayUpgradeDataPath::Phase::commitSent) {
                    state.phase = RelayUpgradeDataPath::Phase::promoted;
                    state.hasChild = true;
                    state.frozen = false;
                    path->flushWrites();
                    path->replayEarlyDirect();
                }
                break;
            default:
                path->sendApplication(Bytes(chunk.begin(), chunk.end()), [](std::optional<RelayError>) {});
                break;
        }
        SLATE_FUZZ_CHECK(path->earlyDirectBytes() <= RelayUpgradeDataPath::maxEarlyDirectBytes);
    }
    SLATE_FUZZ_CHECK(!deliveredAfterFailure);
    path->stop();
    SLATE_FUZZ_CHECK(path->budget() == 0);
    return 0;
}
