/*
 * Collects everything a VideoReceiver reports during a test into one EventLog of JSON objects.
 * Each object is tagged with an "event" name and carries the notification's arguments as fields.
 * Delegate overrides push directly, and callbacks() builds lambdas that capture this and push the
 * same way, so the screen must outlive any receiver holding them. Tests read the log through
 * count, waitFor and last, which all compare records with matches, so an expected object works as
 * a pattern naming only the fields a test cares about.
 */
#pragma once
// A receiver screen for the host link stream tests: every delegate
// notification and screen callback becomes one JSON record, which the test
// waits for and matches.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform_net/EventLog.h"
#include "receiver/VideoReceiver.h"

namespace slate::test {

// True when every member of `expected` is in `record` with the same value.
inline bool matches(const nlohmann::json& record, const nlohmann::json& expected) {
    // contains is checked first because indexing a const json with an absent key is not allowed.
    // Extra keys in the record are ignored, so {"event":"cursor"} matches every cursor record and
    // an empty pattern matches everything.
    for (const auto& [key, value] : expected.items()) {
        if (!record.contains(key) || record[key] != value) return false;
    }
    return true;
}

// The screen: every delegate notification and callback as one JSON record.
class RecordingStreamsScreen final : public VideoReceiverDelegate {
public:
    void connectedDidChange(VideoReceiver&, bool value) override {
        events.push({{"event", "connected"}, {"value", value}});
    }
    void videoSizeDidChange(VideoReceiver&, VideoDimensions size) override {
        events.push({{"event", "videoSize"}, {"width", size.width}, {"height", size.height}});
    }
    void inputSupportDidChange(VideoReceiver&, bool enhanced, bool nativeTouch) override {
        events.push({{"event", "inputSupport"}, {"enhanced", enhanced}, {"nativeTouch", nativeTouch}});
    }
    void mediaSupportDidChange(VideoReceiver&, bool supported, std::int64_t generation) override {
        events.push({{"event", "mediaSupport"}, {"supported", supported}, {"generation", generation}});
    }
    void mediaStatusDidChange(VideoReceiver&, const std::string& text) override {
        events.push({{"event", "mediaStatus"}, {"text", text}});
    }
    void statusTextDidChange(VideoReceiver&, const std::string& text) override {
        events.push({{"event", "status"}, {"text", text}});
    }
    void cursorPositionDidChange(VideoReceiver&, NormalizedPoint p, bool visible) override {
        events.push({{"event", "cursor"}, {"x", p.x}, {"y", p.y}, {"visible", visible}});
    }
    void cursorImageDidChange(VideoReceiver&, const ReceiverImage& image, NormalizedPoint anchor,
                              NormalizedSize size) override {
        // Only the image size and the byte count of its RGBA data are kept, not the pixels; anchor
        // and size become two-element arrays, [x, y] and [width, height].
        events.push({{"event", "cursorImage"},
                     {"width", image.width},
                     {"height", image.height},
                     {"bytes", image.rgba.size()},
                     {"anchor", {anchor.x, anchor.y}},
                     {"size", {size.width, size.height}}});
    }

    VideoReceiverCallbacks callbacks() {
        VideoReceiverCallbacks c;
        c.onHostMediaState = [this](bool active, std::int64_t generation) {
            events.push({{"event", "hostMediaState"}, {"active", active}, {"generation", generation}});
        };
        c.onHostWake = [this] { events.push({{"event", "hostWake"}}); };
        c.onPointerSupport = [this](bool enabled, bool overlay, std::int64_t generation) {
            events.push({{"event", "pointerSupport"},
                         {"enabled", enabled},
                         {"overlay", overlay},
                         {"generation", generation}});
        };
        c.onKeyboardFocus = [this](bool editable, std::optional<std::int64_t> id,
                                   std::optional<NormalizedRect> focus) {
            // A missing id or focus is stored as JSON null instead of being left out, so a test
            // can match {"requestID": null} to check that none was given; focus becomes [x, y,
            // width, height].
            events.push({{"event", "keyboardFocus"},
                         {"editable", editable},
                         {"requestID", id ? nlohmann::json(*id) : nlohmann::json(nullptr)},
                         {"focus", focus ? nlohmann::json{focus->x, focus->y, focus->width, focus->height}
                                         : nlohmann::json(nullptr)}});
        };
        c.onMediaPacket = [this](const Bytes& payload) {
            // Only the payload length is recorded.
            events.push({{"event", "mediaPacket"}, {"size", payload.size()}});
        };
        c.onCameraImage = [this](const ReceiverImage& image) {
            events.push({{"event", "cameraImage"}, {"width", image.width}, {"height", image.height}});
        };
        c.onSideTools = [this](bool supported) {
            events.push({{"event", "sideTools"}, {"supported", supported}});
        };
        c.onSideCapabilities = [this](const nlohmann::json& message) {
            events.push({{"event", "sideCapabilities"}, {"message", message}});
        };
        c.onSideState = [this](const std::string& type, const nlohmann::json& message) {
            events.push({{"event", "sideState"}, {"type", type}, {"message", message}});
        };
        c.onWindowTransfer = [this](const nlohmann::json& message) {
            events.push({{"event", "windowTransfer"}, {"message", message}});
        };
        c.onIPadCameraHostStop = [this](const std::string& stream, const std::string& message) {
            events.push({{"event", "ipadCameraHostStop"}, {"stream", stream}, {"message", message}});
        };
        c.onQualityAdjustmentOffer = [this](const std::string& id) {
            events.push({{"event", "qualityOffer"}, {"id", id}});
        };
        c.onQualityAdjustmentDismiss = [this](const std::string& id) {
            events.push({{"event", "qualityDismiss"}, {"id", id}});
        };
        return c;
    }

    std::size_t count(const nlohmann::json& expected) const {
        std::size_t n = 0;
        // Works on a snapshot from values(); matches returns a bool, which adds as 0 or 1.
        for (const auto& record : events.values()) n += matches(record, expected);
        return n;
    }
    bool waitFor(const nlohmann::json& expected, std::size_t times = 1) const {
        // The predicate recounts the whole log each time it runs, so records pushed before waitFor
        // was called count too: waitFor({"event":"connected"}, 2) is satisfied by any two
        // connected records, whenever they arrived. The result is whatever waitUntil returns.
        return events.waitUntil([&](const std::vector<nlohmann::json>& all) {
            std::size_t n = 0;
            for (const auto& record : all) n += matches(record, expected);
            return n >= times;
        });
    }
    std::optional<nlohmann::json> last(const nlohmann::json& expected) const {
        const auto all = events.values();
        // Scans the snapshot from newest to oldest, so the most recent match is returned; nullopt
        // when nothing matches.
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (matches(*it, expected)) return *it;
        }
        return std::nullopt;
    }

    EventLog<nlohmann::json> events;
};

}  // namespace slate::test
