#pragma once
// "hello": the receiver's first control message on every new session, sent
// again whenever something the host sizes its stream by changes. It names
// the device kind and this installation, lists the capability versions,
// carries the panel size once known, and on a remote session that a LAN
// pairing may take over, the LAN preference offer.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "screenmodel/ReceiverPanelSize.h"

namespace slate::streams {

// The device facts a hello reports.
struct HelloDevice {
    bool tabletIdiom = true;      // "iPad" when true, else "iPhone"
    bool indirectPointer = true;  // the system offers an indirect pointer: "pointerV" 1
    std::string installID;        // the installation identifier as stored (upper case)
};

// Where the hello goes.
struct HelloRoute {
    bool connectionGiven = false;   // sent on a LAN connection being adopted
    bool hasLANConnection = false;  // a current LAN connection exists
    bool coworkRunning = false;     // a two-computer session runs
    bool hasRemoteClient = false;   // a remote session client exists
};

// True when a LAN preference offer may be added: no connection given, no
// current LAN connection, and a remote client. The caller then asks whether
// a LAN pairing may take this remote session over.
bool helloMayOfferLANPreference(const HelloRoute& route);

// Builds the hello. `lanPreferenceNonce` is the receiver's LAN preference
// nonce when an eligible pairing exists; it is used only where
// helloMayOfferLANPreference allows, and then also lower-cases "id".
// "id" is lower-cased on LAN and cowork routes and sent as stored otherwise.
nlohmann::json buildHello(const HelloDevice& device, const HelloRoute& route,
                          const std::optional<ReceiverPanelSize>& panel,
                          const std::optional<std::string>& lanPreferenceNonce);

// A fresh LAN preference nonce: 32 random bytes as standard base64 with padding.
std::string makeLANPreferenceNonce();

}  // namespace slate::streams
