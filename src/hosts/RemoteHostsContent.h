#pragma once
// What the computers list shows, built afresh on every refresh from the
// receiver's answers: the title, whether "添加" may be used, and the blocks
// in display order (notes, the disconnect button, one card per computer)
// with their fixed heights. The list screen turns these into views; tests
// read them directly.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "receiver/ComputerSelection.h"
#include "receiver/RemoteHostProfile.h"

namespace slate {

// The receiver's answers the list asks for; each may be empty (it then
// answers nothing / false).
struct RemoteHostsCallbacks {
    std::function<std::vector<RemoteHostProfile>()> profiles;
    std::function<ComputerConnectionState()> active;
    std::function<bool()> connectionLocked;
    std::function<bool(const std::string&)> keepsSelection;
    std::function<std::optional<std::string>()> currentRoute;
    std::function<std::optional<std::string>(const std::string&)> actualRoute;
    std::function<bool(const std::string&)> canConnectWhileLocked;
    std::function<std::string(const std::string&)> coworkStatus;
    std::function<ComputerReadiness(const std::string&)> remoteReadiness;
};

// A device registered to the signed-in account.
struct ProductAccountDevice {
    std::string platform;
    std::string host_ref;
};

struct RemoteHostsBlock {
    enum class Kind { note, disconnect, row };
    Kind kind = Kind::note;
    double height = 0;
    std::string text;  // a note's text, the disconnect button's title
    bool enabled = true;
    // Rows only.
    std::string id;
    std::string name;     // as shown
    std::string caption;  // system · mark · status, then the readiness line
    double alpha = 1;
    bool manageEnabled = true;
    std::string manageLabel;
    bool operator==(const RemoteHostsBlock&) const = default;
};

struct RemoteHostsContent {
    std::string title;
    bool addEnabled = true;
    std::vector<RemoteHostsBlock> blocks;

    // `connectingHost`: the computer whose connect request runs;
    // `accountMarked`: whether the signed-in account registered a computer.
    static RemoteHostsContent build(const RemoteHostsCallbacks& callbacks,
                                    const std::optional<std::string>& connectingHost,
                                    const std::function<bool(const std::string&)>& accountMarked);
};

// The one device of the account that is this paired host (platform "macos"
// or "windows" and the same reference); none when there is no match or
// more than one.
std::optional<ProductAccountDevice> accountDeviceFor(const std::vector<ProductAccountDevice>& devices,
                                                     const std::string& hostRef);

}  // namespace slate
