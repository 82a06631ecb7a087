/*
 * Decrypts what one end sends on a relay connection and reports its upgrade records for the
 * transcript. `make` reads the invitation file, checks it belongs to the room and opens a stream
 * for the reading role. `process` buffers incoming bytes, takes the stream header once, then
 * decrypts each complete length-prefixed record. The first plaintext is skipped as authentication,
 * and later ones go through `record` to the upgrade parser. Any failure sets `silent_` for good
 * and drops the buffered bytes.
 */
#include "UpgradeInspector.h"

#include <fstream>
#include <sstream>

#include "pairing/RelayInvitation.h"
#include "platform/Crypto.h"

namespace testrelay {

namespace {

constexpr std::size_t kLengthPrefix = 4;

const char* kindName(slate::RelayUpgradeWire::Kind kind) {
    switch (kind) {
        case slate::RelayUpgradeWire::Kind::data:
            return "data";
        case slate::RelayUpgradeWire::Kind::fence:
            return "fence";
        case slate::RelayUpgradeWire::Kind::resume:
            return "resume";
        case slate::RelayUpgradeWire::Kind::control:
            return "control";
    }
    return "unknown";
}

}  // namespace

std::unique_ptr<UpgradeInspector> UpgradeInspector::make(const std::filesystem::path& invitationFile,
                                                         const std::string& room,
                                                         const std::string& senderRole) {
    std::ifstream in(invitationFile);
    if (!in) return nullptr;
    std::stringstream text;
    text << in.rdbuf();
    std::string code = text.str();
    // Strips trailing newlines, carriage returns and spaces, so "code\r\n" parses as "code".
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r' || code.back() == ' '))
        code.pop_back();
    auto invitation = slate::RelayInvitation::parse(code);
    // The invitation text is wiped right after parsing, whether or not parsing succeeded.
    slate::crypto::wipe(code);
    if (!invitation || invitation->room() != room) return nullptr;
    // The sender's records open with the stream of the other role.
    const slate::RelayRole reader = senderRole == "mac" ? slate::RelayRole::ipad : slate::RelayRole::mac;
    auto stream = slate::SecretStream::create(reader, *invitation);
    if (!stream) return nullptr;
    return std::unique_ptr<UpgradeInspector>(new UpgradeInspector(std::move(*stream)));
}

std::vector<nlohmann::json> UpgradeInspector::process(slate::ByteView bytes) {
    std::vector<nlohmann::json> out;
    if (silent_) return out;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    if (!headerTaken_) {
        // Until the whole header has arrived, the bytes wait in `pending_` for a later call.
        if (pending_.size() < slate::DuplexSecretStream::headerLength) return out;
        if (!stream_->acceptHeader(
                slate::ByteView(pending_.data(), slate::DuplexSecretStream::headerLength))) {
            silent_ = true;
            return out;
        }
        headerTaken_ = true;
        at = slate::DuplexSecretStream::headerLength;
    }
    while (!silent_ && pending_.size() - at >= kLengthPrefix) {
        const std::uint32_t length = slate::readBE32(pending_.data() + at);
        // A partial record stays buffered; e.g. 10 bytes left with length 8 gives 10 - 4 = 6 < 8,
        // so the loop stops.
        if (pending_.size() - at - kLengthPrefix < length) break;
        auto plaintext = stream_->decrypt(slate::ByteView(pending_.data() + at + kLengthPrefix, length));
        at += kLengthPrefix + length;
        if (!plaintext) {
            silent_ = true;
            break;
        }
        // The first decrypted record is the authentication record and never reaches the parser.
        if (!authenticationSeen_) {
            authenticationSeen_ = true;
            continue;
        }
        record(*plaintext, out);
    }
    // Only consumed bytes are erased; any incomplete tail is kept for the next call.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    if (silent_) pending_.clear();
    return out;
}

void UpgradeInspector::record(slate::ByteView plaintext, std::vector<nlohmann::json>& out) {
    auto records = parser_.append(plaintext);
    if (!records) {
        silent_ = true;
        return;
    }
    for (const auto& r : *records) {
        const bool counts =
            r.kind == slate::RelayUpgradeWire::Kind::data || r.kind == slate::RelayUpgradeWire::Kind::control;
        // Fence and resume records are logged but not counted; control records are both. After two
        // data records, a fence carries "before": 2.
        if (r.kind != slate::RelayUpgradeWire::Kind::data) {
            out.push_back({{"kind", kindName(r.kind)}, {"sequence", r.sequence}, {"before", counted_}});
        }
        if (counts) ++counted_;
    }
}

}  // namespace testrelay
