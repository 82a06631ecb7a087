#pragma once
// The Windows host's end of the sign-in channel: its stream pushes in the
// host-to-tablet direction and pulls the tablet's records, under the
// sign-in key the host shares with the receiver through its "SL1." code.

#include <memory>
#include <string>

#include "pairing/DuplexSecretStream.h"
#include "platform/Bytes.h"

namespace samplehost {

class HostSecureLoginStream : public slate::DuplexSecretStream {
public:
    static std::unique_ptr<HostSecureLoginStream> create(slate::ByteView key);
    // One record of the tablet's direction; none when it does not open.
    std::optional<slate::Bytes> openRecord(slate::ByteView record);

private:
    HostSecureLoginStream() = default;
};

// "SL1." + the host id in upper case + "." + the key as unpadded base64url.
std::string secureLoginCode(const std::string& host, slate::ByteView key);

}  // namespace samplehost
