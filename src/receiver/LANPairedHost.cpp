/*
 * Implements the liveness rules through the shared pairing time windows and converts the record to
 * and from its stored JSON object. toJSON writes every required field, and each optional one only
 * when it holds a value. fromJSON reads the required fields with the strict LANPairingWire
 * readers, decodes the base64 key, then reads each optional field through readOptional. Any
 * failure refuses the whole record.
 */
#include "receiver/LANPairedHost.h"

#include "platform/Encoding.h"
#include "receiver/LANPairingTime.h"
#include "receiver/LANPairingWire.h"

namespace slate {

bool LANPairedHost::isLive(std::int64_t now) const {
    // A never-used pairing is judged by its invitation expiry; once a success is recorded, only
    // that time counts, whatever the invitation said.
    if (!lastSuccessfulUse) return lan_pairing_time::inInvitationWindow(invitationExpires, now);
    return lan_pairing_time::inUsedLifetime(*lastSuccessfulUse, now);
}

bool LANPairedHost::isUsedAndLive(std::int64_t now) const {
    // Unlike isLive, this never counts a pairing with no recorded success, even inside its
    // invitation window.
    return lastSuccessfulUse && lan_pairing_time::inUsedLifetime(*lastSuccessfulUse, now);
}

nlohmann::json LANPairedHost::toJSON() const {
    nlohmann::json out = {
        {"id", id},       {"name", name},
        {"os", os},       {"key", encoding::base64(key.view())},
        {"token", token}, {"invitationExpires", invitationExpires},
    };
    // Optional fields are left out rather than written as null; fromJSON reads either form as no
    // value.
    if (lastSuccessfulUse) out["lastSuccessfulUse"] = *lastSuccessfulUse;
    if (remoteID) out["remoteID"] = *remoteID;
    if (remotePublicKey) out["remotePublicKey"] = *remotePublicKey;
    if (displayRemoteID) out["displayRemoteID"] = *displayRemoteID;
    if (displayRemotePublicKey) out["displayRemotePublicKey"] = *displayRemotePublicKey;
    return out;
}

namespace {

// An optional member: absent or null is "no value", any other type a failure.
template <class T, class Read>
bool readOptional(const nlohmann::json& object, const char* name, std::optional<T>& out, Read read) {
    const auto* value = LANPairingWire::member(object, name);
    // Absent or null leaves out untouched and succeeds; a present value that the reader rejects
    // makes the call fail.
    if (!value || value->is_null()) return true;
    out = read(value);
    return out.has_value();
}

}  // namespace

std::optional<LANPairedHost> LANPairedHost::fromJSON(const nlohmann::json& value) {
    using LANPairingWire::integer;
    using LANPairingWire::member;
    using LANPairingWire::string;
    if (!value.is_object()) return std::nullopt;

    auto id = string(member(value, "id"));
    auto name = string(member(value, "name"));
    auto os = string(member(value, "os"));
    auto keyText = string(member(value, "key"));
    auto token = string(member(value, "token"));
    auto invitationExpires = integer(member(value, "invitationExpires"));
    // Any missing or mistyped required field refuses the record; no defaults are filled in.
    if (!id || !name || !os || !keyText || !token || !invitationExpires) return std::nullopt;
    auto key = encoding::fromBase64(*keyText);
    // Key text that is not valid base64 also refuses the record.
    if (!key) return std::nullopt;

    LANPairedHost host;
    host.id = std::move(*id);
    host.name = std::move(*name);
    host.os = std::move(*os);
    host.key = crypto::SecretBytes(std::move(*key));
    host.token = std::move(*token);
    host.invitationExpires = *invitationExpires;
    // The chain stops at the first bad optional field and the whole record is refused, so a partly
    // filled host is never returned.
    if (!readOptional(value, "lastSuccessfulUse", host.lastSuccessfulUse, integer) ||
        !readOptional(value, "remoteID", host.remoteID, string) ||
        !readOptional(value, "remotePublicKey", host.remotePublicKey, string) ||
        !readOptional(value, "displayRemoteID", host.displayRemoteID, string) ||
        !readOptional(value, "displayRemotePublicKey", host.displayRemotePublicKey, string)) {
        return std::nullopt;
    }
    return host;
}

}  // namespace slate
