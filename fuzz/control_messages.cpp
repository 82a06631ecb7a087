// Incoming control JSON as the receiver decodes it (with the strict reader
// for the trust-carrying types, cursor images included), and the outgoing
// "hello" built from device facts, panel sizes and nonces the input chooses.
// A decoded event never comes from anything but an object with a string
// "type"; a hello is always an object that serialises or is refused. A
// control object is also read as the host's window list, which is refused
// whole or comes out bounded, with unique identifiers, sorted.

#include <cstring>
#include <set>
#include <string>

#include "receiver/LANPairingWire.h"
#include "screenmodel/WindowTransferPolicy.h"
#include "streams/ControlMessage.h"
#include "streams/HelloMessage.h"
#include "streams/IncomingControl.h"
#include "streams/LooseJSON.h"
#include "support/FuzzInput.h"

using namespace slate;
using namespace slate::streams;

namespace {

void readWindowList(const nlohmann::json& object) {
    for (const char* direction : {"in", "out"}) {
        const auto list = WindowTransferPolicy::parse(object, direction);
        if (!list) continue;
        SLATE_FUZZ_CHECK(list->items.size() <= WindowTransferPolicy::kMaxItems);
        std::set<std::string> ids;
        for (const auto& item : list->items) SLATE_FUZZ_CHECK(ids.insert(item.id).second);
    }
}

void decodeControl(ByteView payload) {
    if (auto object = parseControlObject(payload); object && object->is_object()) readWindowList(*object);
    IncomingControlOptions options;
    options.strictReader = [](ByteView bytes) -> std::optional<nlohmann::json> {
        auto object = LANPairingWire::object(bytes, LANPairingWire::kMessageLimit);
        if (!object) return std::nullopt;
        return std::move(*object);
    };
    auto control = decodeIncomingControl(payload, options);
    if (!control) return;
    auto parsed = parseControlObject(payload);
    SLATE_FUZZ_CHECK(parsed && parsed->is_object());
    const auto* type = loose::member(*parsed, "type");
    SLATE_FUZZ_CHECK(type && type->is_string() && type->get<std::string>() == control->type);
    if (const auto* ping = std::get_if<PingControl>(&control->event)) {
        auto pong = pongReply(ping->t, preciseWallMs());
        (void)encodeCompactJSON(pong);
    }
    if (const auto* cursor = std::get_if<CursorImageControl>(&control->event)) {
        SLATE_FUZZ_CHECK(cursor->image.width <= kMaxCursorImageSide &&
                         cursor->image.height <= kMaxCursorImageSide);
    }
}

double doubleOf(ByteView bytes) {
    double value = 0;
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    return value;
}

void buildHello(fuzz::FuzzInput& input) {
    const std::uint8_t flags = input.byte();
    HelloDevice device;
    device.tabletIdiom = flags & 1;
    device.indirectPointer = flags & 2;
    device.installID = std::string(fuzz::textOf(input.take(input.byte() % 48)));
    HelloRoute route;
    route.connectionGiven = flags & 4;
    route.hasLANConnection = flags & 8;
    route.coworkRunning = flags & 16;
    route.hasRemoteClient = flags & 32;
    std::optional<ReceiverPanelSize> panel;
    if (flags & 64) {
        const double width = doubleOf(input.take(8));
        const double height = doubleOf(input.take(8));
        const double scale = doubleOf(input.take(8));
        panel = ReceiverPanelSize::fromPoints(width, height, scale);
    }
    std::optional<std::string> nonce;
    if (flags & 128) nonce = std::string(fuzz::textOf(input.take(input.byte() % 64)));
    const auto hello = buildHello(device, route, panel, nonce);
    SLATE_FUZZ_CHECK(hello.is_object());
    if (auto prepared = prepareControl(hello, 1, "ticket", std::nullopt)) {
        SLATE_FUZZ_CHECK(prepared->type == "hello");
        auto reread = parseControlObject(prepared->json);
        SLATE_FUZZ_CHECK(reread && *reread == hello);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    // The first byte chooses: a hello from the rest, or the rest as one
    // control payload (nearly always, so seeds of plain JSON work as is).
    if (size > 0 && data[0] == 0xFF) {
        input.byte();
        buildHello(input);
    } else {
        decodeControl(input.rest());
    }
    return 0;
}
