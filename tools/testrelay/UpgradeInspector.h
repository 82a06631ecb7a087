#pragma once
// Reads, for tests, what one end writes on a media relay connection: with
// the room's invitation it opens the end-to-end records (the 24-byte stream
// header, the authentication record, then the application stream) and
// names the relay upgrade's "LFU1" fence, resume and control records in the
// stream, with their sequence and the count of data and control records
// that went before them. Data records are only counted. Once the stream
// does not read as records (not an upgrade session, or a knob changed the
// bytes) the inspector stays silent.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pairing/SecretStream.h"
#include "platform/Bytes.h"
#include "relay/RelayUpgradeWire.h"

namespace testrelay {

class UpgradeInspector {
public:
    // For the bytes that the `senderRole` end ("mac" or "ipad") writes in
    // `room`; none when the file holds no invitation of that room.
    static std::unique_ptr<UpgradeInspector> make(const std::filesystem::path& invitationFile,
                                                  const std::string& room, const std::string& senderRole);

    // The next bytes the sender wrote; one transcript entry per named record.
    std::vector<nlohmann::json> process(slate::ByteView bytes);

private:
    explicit UpgradeInspector(std::unique_ptr<slate::SecretStream> stream) : stream_(std::move(stream)) {}
    void record(slate::ByteView plaintext, std::vector<nlohmann::json>& out);

    std::unique_ptr<slate::SecretStream> stream_;  // opens the sender's direction
    slate::Bytes pending_;
    bool headerTaken_ = false;
    bool authenticationSeen_ = false;
    bool silent_ = false;
    slate::RelayUpgradeWire::Parser parser_;
    std::uint64_t counted_ = 0;  // data and control records so far
};

}  // namespace testrelay
