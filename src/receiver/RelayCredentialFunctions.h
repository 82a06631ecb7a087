#pragma once
// The saved computers' credential functions over the relay credential store.

#include <memory>

#include "pairing/RelayCredentials.h"
#include "receiver/RemoteHostProfiles.h"

namespace slate {

RemoteHostProfiles::Credentials relayCredentialFunctions(std::shared_ptr<RelayCredentials> credentials);

}  // namespace slate
