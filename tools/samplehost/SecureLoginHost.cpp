/*
 * Builds the host's sign-in stream under the key it shares with the receiver, and formats the
 * "SL1." code that carries that key.
 */
#include "SecureLoginHost.h"

#include "pairing/SecretStreamLabels.h"
#include "platform/Encoding.h"
#include "platform/Uuid.h"

namespace samplehost {

std::unique_ptr<HostSecureLoginStream> HostSecureLoginStream::create(slate::ByteView key) {
    std::unique_ptr<HostSecureLoginStream> stream(new HostSecureLoginStream());
    namespace labels = slate::streamlabels;
    // The host pushes in the Windows-to-tablet direction and opens the tablet-to-Windows
    // direction; if the stream cannot start, create returns null.
    if (!stream->start(key, labels::secureLoginLabel, labels::secureLoginWindowsToTablet,
                       labels::secureLoginTabletToWindows))
        return nullptr;
    return stream;
}

std::optional<slate::Bytes> HostSecureLoginStream::openRecord(slate::ByteView record) {
    auto opened = open(record);
    // Any record that fails to open gives no value, with no reason attached.
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

std::string secureLoginCode(const std::string& host, slate::ByteView key) {
    return "SL1." + slate::uuid::upper(host) + "." + slate::encoding::base64Url(key);
}

}  // namespace samplehost
