#pragma once
// The shared audio session: what kind of audio the application makes
// (category, mode and options), whether it is active, the record
// permission, the current route and output volume, and three notifications
// (route change, interruption, media services reset). Calls may block on a
// real system; callers keep them off threads that must not wait.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace slate::audio {

// A failed native call: its status and the system's description of it.
struct AudioError {
    int code = 0;
    std::string description;
};

enum class SessionCategory { playback, playAndRecord };
enum class SessionMode { standard, voiceChat };

// Category options (bit values as the platform numbers them).
inline constexpr unsigned kOptionAllowBluetooth = 4;
inline constexpr unsigned kOptionDefaultToSpeaker = 8;
// Activation option: tell other applications when this one stops.
inline constexpr unsigned kOptionNotifyOthersOnDeactivation = 1;

enum class RecordPermission { undetermined, granted, denied, other };

// Port types as the route reports them.
inline constexpr const char* kPortSpeaker = "Speaker";
inline constexpr const char* kPortBluetoothHFP = "BluetoothHFP";
inline constexpr const char* kPortLineOut = "LineOut";

struct AudioPort {
    std::string name;
    std::string type;
};

struct AudioRoute {
    std::vector<AudioPort> inputs;
    std::vector<AudioPort> outputs;
};

// Route change reasons; only "category change" matters to the receiver.
inline constexpr unsigned kRouteChangeCategoryChange = 3;
// Interruption types and the option that says playback may resume.
inline constexpr unsigned kInterruptionBegan = 1;
inline constexpr unsigned kInterruptionEnded = 0;
inline constexpr unsigned kInterruptionShouldResume = 1;

// Hears the session's notifications on the thread that posts them. Values
// the notification did not carry (or carried unreadably) are none.
class AudioSessionObserver {
public:
    virtual ~AudioSessionObserver() = default;
    virtual void routeChanged(std::optional<unsigned> reason) = 0;
    virtual void interrupted(std::optional<unsigned> type, std::optional<unsigned> options) = 0;
    virtual void mediaServicesReset() = 0;
};

class AudioSession {
public:
    virtual ~AudioSession() = default;

    virtual Status<AudioError> setCategory(SessionCategory category, SessionMode mode, unsigned options) = 0;
    virtual Status<AudioError> setActive(bool active, unsigned options) = 0;
    virtual RecordPermission recordPermission() = 0;
    // The answer comes on any thread.
    virtual void requestRecordPermission(std::function<void(bool granted)> answer) = 0;
    virtual AudioRoute currentRoute() = 0;
    virtual double outputVolume() = 0;

    // Observers are held weakly: one that is gone simply hears nothing.
    virtual void addObserver(std::weak_ptr<AudioSessionObserver> observer) = 0;
};

}  // namespace slate::audio
