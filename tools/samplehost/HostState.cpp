/*
 * Keeps the host's persistent state in one folder. identity.json holds the host id, display name,
 * OS and current invitation token with its expiry; pairing.key holds the 32-byte pairing key in
 * base64; further key files and an optional relay setting sit beside them. HostState::open loads
 * the folder, or creates a fresh identity there, and applies any name or OS override. Every file
 * is written through writeAtomically, key files owner-only, and text copies of keys are wiped
 * after use.
 */
#include "HostState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/Encoding.h"
#include "platform/Uuid.h"

namespace samplehost {
namespace {

namespace fs = std::filesystem;
using slate::Bytes;

// Pairing codes expire two minutes after they are made.
constexpr std::int64_t kCodeLifetimeMs = 120'000;
constexpr const char* kIdentityFile = "identity.json";
constexpr const char* kKeyFile = "pairing.key";
constexpr const char* kInvitationRelayFile = "invitation-relay.json";

std::string errnoText(const std::string& what, const fs::path& path) {
    // Reads errno, so callers build the message right after the failing call, before close or
    // unlink can change it.
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// Writes `data` to a temporary file beside `path` with `mode`, flushes it to
// disk and renames it over `path`, so a crash never leaves half a file.
std::expected<void, std::string> writeAtomically(const fs::path& path, const std::string& data, mode_t mode) {
    const fs::path temporary = path.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errnoText("cannot create", temporary));
    // Set again because open's mode is reduced by the umask and is ignored when the temporary file
    // already exists.
    bool ok = ::fchmod(fd, mode) == 0;
    for (std::size_t at = 0; ok && at < data.size();) {
        const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        // Interrupted writes retry; a zero-byte write counts as failure, so the loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<std::size_t>(n);
    }
    // Flushed before the rename so that the renamed file holds the data rather than an empty file.
    ok = ok && ::fsync(fd) == 0;
    const std::string failure = ok ? std::string() : errnoText("cannot write", temporary);
    ::close(fd);
    if (!ok) {
        ::unlink(temporary.c_str());
        return std::unexpected(failure);
    }
    // rename replaces `path` in one step; on failure the old file stays as it was and only the
    // temporary file is removed.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string error = errnoText("cannot replace", path);
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    }
    return {};
}

std::expected<std::string, std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(errnoText("cannot read", path));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::expected<Identity, std::string> loadIdentity(const fs::path& dir) {
    auto text = readFile(dir / kIdentityFile);
    if (!text) return std::unexpected(text.error());
    // Parsed without exceptions: bad text yields a discarded value, which is not an object.
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    const auto bad = [&] {
        return std::unexpected((dir / kIdentityFile).string() + " is not a valid identity");
    };
    if (!json.is_object()) return bad();
    Identity identity;
    try {
        identity.host = json.at("host").get<std::string>();
        identity.name = json.at("name").get<std::string>();
        identity.os = json.at("os").get<std::string>();
        // token and expires may be absent; if either is present with the wrong type, value()
        // throws and the catch reports the file as invalid.
        identity.token = json.value("token", std::string());
        identity.expires = json.value("expires", std::int64_t(0));
    } catch (const nlohmann::json::exception&) {
        return bad();
    }
    // Only a canonical lowercase UUID host and the two known OS names are accepted.
    if (!slate::uuid::isCanonicalLower(identity.host) ||
        (identity.os != "macos" && identity.os != "windows")) {
        return bad();
    }

    auto keyText = readFile(dir / kKeyFile);
    if (!keyText) return std::unexpected(keyText.error());
    while (!keyText->empty() && (keyText->back() == '\n' || keyText->back() == '\r')) keyText->pop_back();
    // The trailing line ending that saveKey writes was stripped first; the decode must be
    // canonical and give exactly 32 bytes.
    auto key = slate::encoding::fromCanonicalBase64(*keyText);
    slate::crypto::wipe(keyText->data(), keyText->size());
    if (!key || key->size() != 32) {
        return std::unexpected((dir / kKeyFile).string() + " does not hold a 32-byte base64 key");
    }
    identity.key = slate::crypto::SecretBytes(std::move(*key));
    return identity;
}

}  // namespace

bool isDisplayName(const std::string& name) {
    if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
    // Characters are counted as bytes not of the form 10xxxxxx, e.g. "Café" is 5 bytes but 4
    // characters.
    std::size_t characters = 0;
    for (const unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) return false;
        if ((c & 0xC0) != 0x80) ++characters;  // count UTF-8 lead bytes
    }
    return characters <= 60;
}

std::expected<HostState, std::string> HostState::open(const fs::path& dir,
                                                      const std::optional<std::string>& name,
                                                      const std::optional<std::string>& os) {
    // The name is checked before anything touches the disk.
    if (name && !isDisplayName(*name)) {
        return std::unexpected(
            "--name must be 1 to 60 characters without surrounding spaces or control characters");
    }
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) return std::unexpected("cannot create state folder " + dir.string() + ": " + error.message());
    ::chmod(dir.c_str(), 0700);

    HostState state;
    state.dir_ = dir;
    const bool exists = fs::exists(dir / kIdentityFile, error);
    bool changed = false;
    if (exists) {
        auto identity = loadIdentity(dir);
        if (!identity) return std::unexpected(identity.error());
        state.identity_ = std::move(*identity);
    } else {
        // A fresh identity gets a random host id and key with the default name and OS. The key is
        // written before identity.json, so if that write fails no identity.json exists and the
        // next open starts over.
        state.identity_.host = slate::uuid::randomLower();
        state.identity_.name = "Sample Host";
        state.identity_.os = "macos";
        state.identity_.key = slate::crypto::SecretBytes(slate::crypto::randomBytes(32));
        if (auto saved = state.saveKey(); !saved) return std::unexpected(saved.error());
        changed = true;
    }
    if (name && *name != state.identity_.name) {
        state.identity_.name = *name;
        changed = true;
    }
    if (os && *os != state.identity_.os) {
        state.identity_.os = *os;
        changed = true;
    }
    // identity.json is rewritten only when it was just created or when an override differs from
    // the stored value.
    if (changed) {
        if (auto saved = state.saveIdentity(); !saved) return std::unexpected(saved.error());
    }
    return state;
}

std::expected<std::string, std::string> HostState::newPairingCode(std::int64_t nowMs) {
    // Each call replaces the stored token, so the token in any earlier code no longer matches
    // identity.token.
    identity_.token = slate::uuid::randomLower();
    // Example: nowMs 1,000,000 gives expires 1,120,000.
    identity_.expires = nowMs + kCodeLifetimeMs;
    // Saved before the code is returned, so no code is handed out for a token that failed to reach
    // disk.
    if (auto saved = saveIdentity(); !saved) return std::unexpected(saved.error());

    const nlohmann::json body = {
        {"v", 1},
        {"host", identity_.host},
        {"token", identity_.token},
        {"name", identity_.name},
        {"os", identity_.os},
        {"key", slate::encoding::base64(identity_.key.view())},
        {"expires", identity_.expires},
    };
    std::string json = body.dump();
    // The code carries the pairing key in base64 inside base64url JSON; only the JSON text is
    // wiped, not the returned code.
    std::string code = "QLLAN1." + slate::encoding::base64Url(slate::viewOf(json));
    slate::crypto::wipe(json.data(), json.size());
    return code;
}

std::expected<void, std::string> HostState::saveIdentity() const {
    // The key is left out; it lives in its own file with mode 0600.
    const nlohmann::json json = {
        {"host", identity_.host},   {"name", identity_.name},       {"os", identity_.os},
        {"token", identity_.token}, {"expires", identity_.expires},
    };
    return writeAtomically(dir_ / kIdentityFile, json.dump(2) + "\n", 0644);
}

std::expected<void, std::string> HostState::saveKey() const {
    std::string text = slate::encoding::base64(identity_.key.view()) + "\n";
    auto result = writeAtomically(dir_ / kKeyFile, text, 0600);
    slate::crypto::wipe(text.data(), text.size());
    return result;
}

// Loads the 32-byte key stored in `file`, or creates, stores and returns a new random one when the
// file is missing; unlike pairing.key, this decode is not required to be canonical.
std::expected<slate::crypto::SecretBytes, std::string> HostState::secret(const std::string& file) const {
    const fs::path path = dir_ / file;
    std::error_code error;
    if (fs::exists(path, error)) {
        auto text = readFile(path);
        if (!text) return std::unexpected(text.error());
        while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
        auto bytes = slate::encoding::fromBase64(*text);
        slate::crypto::wipe(text->data(), text->size());
        if (!bytes || bytes->size() != 32) return std::unexpected(path.string() + " holds no 32-byte key");
        return slate::crypto::SecretBytes(std::move(*bytes));
    }
    slate::crypto::SecretBytes fresh(slate::crypto::randomBytes(32));
    std::string text = slate::encoding::base64(fresh.view()) + "\n";
    auto written = writeAtomically(path, text, 0600);
    slate::crypto::wipe(text.data(), text.size());
    if (!written) return std::unexpected(written.error());
    return fresh;
}

std::expected<InvitationRelay, std::string> HostState::invitationRelay() const {
    const fs::path path = dir_ / kInvitationRelayFile;
    std::error_code error;
    // A missing file is not an error: it yields a default-constructed relay.
    if (!fs::exists(path, error)) return InvitationRelay{};
    auto text = readFile(path);
    if (!text) return std::unexpected(text.error());
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    // A failed parse or a non-object makes both iterators end(), so the check below rejects it.
    const auto host = json.is_object() ? json.find("host") : json.end();
    const auto port = json.is_object() ? json.find("port") : json.end();
    // The port must be an unsigned integer from 1 to 65535; a negative or fractional number fails
    // is_number_unsigned.
    if (host == json.end() || port == json.end() || !host->is_string() || !port->is_number_unsigned() ||
        host->get<std::string>().empty() || port->get<std::uint64_t>() < 1 ||
        port->get<std::uint64_t>() > 65535) {
        return std::unexpected(path.string() + " does not name a relay");
    }
    // The range check above makes the narrowing to 16 bits exact.
    return InvitationRelay{host->get<std::string>(), static_cast<std::uint16_t>(port->get<std::uint64_t>())};
}

std::expected<void, std::string> HostState::saveInvitationRelay(const InvitationRelay& relay) const {
    const nlohmann::json json = {{"host", relay.host}, {"port", relay.port}};
    return writeAtomically(dir_ / kInvitationRelayFile, json.dump(2) + "\n", 0644);
}

}  // namespace samplehost
