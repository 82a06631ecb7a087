/*
 * Keeps each (service, account) secret as one file in an owner-only folder. Each public call maps
 * the pair to a file name with itemPath while holding mutex_. add, update and save all end in
 * writeItem, which checks the folder again and replaces the file through file::writeAtomically.
 * read wraps readItem with an optional timing hook kept behind hookMutex_, so the hook runs
 * outside mutex_ and can be swapped during reads.
 */
#include "platform/SecretStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "platform/Log.h"

namespace slate {

namespace {

constexpr const char* kLogSecretStore = "SecretStore";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kItemMode = 0600;

}  // namespace

SecretStore::SecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {
    // If the folder cannot be prepared, cleanup is skipped; each later write retries ensureFolder.
    if (!ensureFolder()) return;
    // Leftovers of a write cut short by a crash: ".<item>.tmp-<random>".
    std::error_code error;
    // With an error code, a folder that cannot be opened yields the end iterator, so cleanup is
    // skipped rather than throwing; failed removals are ignored.
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
        std::string name = entry.path().filename().string();
        // Item names are hex digests, which never start with a dot, so no stored item matches.
        if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) {
            std::filesystem::remove(entry.path(), error);
        }
    }
}

// The name is a digest of a length-prefixed encoding, so no two (service,
// account) pairs share a file ("ab"+"c" differs from "a"+"bc") and no
// caller text reaches the file system.
std::filesystem::path SecretStore::itemPath(std::string_view service, std::string_view account) const {
    // The 8 extra bytes hold the two 32-bit length prefixes.
    ByteWriter key(8 + service.size() + account.size());
    key.u32(std::uint32_t(service.size())).text(service).u32(std::uint32_t(account.size())).text(account);
    return folder_ / encoding::hex(crypto::sha256(key.data()));
}

Status<SecretStoreError> SecretStore::ensureFolder() const {
    std::error_code error;
    if (!folder_.parent_path().empty()) std::filesystem::create_directories(folder_.parent_path(), error);
    // An existing folder is accepted here because its mode, including any narrowing by the umask,
    // is checked and corrected below.
    if (::mkdir(folder_.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        log::error(kLogSecretStore, "cannot create %s: %s", folder_.c_str(), std::strerror(errno));
        return fail(SecretStoreError::io);
    }
    struct stat info {};
    // lstat does not follow symbolic links, so a link standing in for the folder is refused.
    if (::lstat(folder_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        log::error(kLogSecretStore, "%s is not a folder", folder_.c_str());
        return fail(SecretStoreError::io);
    }
    // Any difference, including extra setuid, setgid or sticky bits, is set back to exactly 0700.
    if ((info.st_mode & 07777) != kFolderMode) {
        if (::chmod(folder_.c_str(), kFolderMode) != 0) {
            log::error(kLogSecretStore, "cannot restrict %s to its owner: %s", folder_.c_str(), std::strerror(errno));
            return fail(SecretStoreError::io);
        }
        log::warning(kLogSecretStore, "restricted %s to its owner (mode was %o)", folder_.c_str(),
                     unsigned(info.st_mode & 07777));
    }
    return {};
}

void SecretStore::setReadTimingHook(ReadTimingHook hook) {
    // Wrapping happens before the lock, so the lock guards only the pointer swap; a read that
    // already copied the old pointer keeps that hook alive until it ends.
    auto shared = hook ? std::make_shared<const ReadTimingHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(hookMutex_);
    readTimingHook_ = std::move(shared);
}

Result<Bytes, SecretStoreError> SecretStore::read(std::string_view service, std::string_view account) const {
    std::shared_ptr<const ReadTimingHook> hook;
    {
        std::lock_guard lock(hookMutex_);
        hook = readTimingHook_;
    }
    // Runs before mutex_ is taken, so the timing includes waiting behind other reads and writes.
    if (hook) (*hook)(true);
    auto result = readItem(service, account);
    if (hook) (*hook)(false);
    return result;
}

Result<Bytes, SecretStoreError> SecretStore::readItem(std::string_view service,
                                                      std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto path = itemPath(service, account);
    auto bytes = file::readWhole(path, kMaxItemBytes);
    if (!bytes) {
        // Every failure other than a missing file is reported as io.
        if (bytes.error() == std::errc::no_such_file_or_directory) return fail(SecretStoreError::notFound);
        log::error(kLogSecretStore, "cannot read item %s: %s", path.filename().c_str(), bytes.error().message().c_str());
        return fail(SecretStoreError::io);
    }
    // An item someone made readable to others is put back to owner-only.
    struct stat info {};
    // A failed stat or chmod is not an error: the bytes are still returned, and the mode is tried
    // again on the next read.
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 0077) != 0 &&
        ::chmod(path.c_str(), kItemMode) == 0) {
        log::warning(kLogSecretStore, "restricted item %s to its owner", path.filename().c_str());
    }
    return std::move(*bytes);
}

Status<SecretStoreError> SecretStore::writeItem(const std::filesystem::path& path, ByteView data) {
    if (data.size() > kMaxItemBytes) {
        log::error(kLogSecretStore, "item %s too large (%zu bytes)", path.filename().c_str(), data.size());
        return fail(SecretStoreError::io);
    }
    // Recreates the folder if it was removed after construction; the caller already holds mutex_.
    if (auto ready = ensureFolder(); !ready) return ready;
    auto written = file::writeAtomically(path, data, kItemMode, failureInjector_);
    if (!written) {
        log::error(kLogSecretStore, "cannot write item %s: %s", path.filename().c_str(),
                   written.error().message().c_str());
        return fail(SecretStoreError::io);
    }
    return {};
}

Status<SecretStoreError> SecretStore::update(std::string_view service, std::string_view account,
                                             ByteView data) {
    std::lock_guard lock(mutex_);
    auto path = itemPath(service, account);
    std::error_code error;
    // exists() returns false both when the file is missing and when the check fails, so the error
    // code separates io from notFound.
    if (!std::filesystem::exists(path, error))
        return fail(error ? SecretStoreError::io : SecretStoreError::notFound);
    return writeItem(path, data);
}

Status<SecretStoreError> SecretStore::add(std::string_view service, std::string_view account, ByteView data) {
    std::lock_guard lock(mutex_);
    auto path = itemPath(service, account);
    std::error_code error;
    // Holding mutex_ across the check and the write keeps two add() calls on the same store from
    // both succeeding.
    if (std::filesystem::exists(path, error)) return fail(SecretStoreError::duplicate);
    if (error) return fail(SecretStoreError::io);
    return writeItem(path, data);
}

Status<SecretStoreError> SecretStore::save(std::string_view service, std::string_view account,
                                           ByteView data) {
    std::lock_guard lock(mutex_);
    return writeItem(itemPath(service, account), data);
}

Status<SecretStoreError> SecretStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    auto path = itemPath(service, account);
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return fail(SecretStoreError::notFound);
        log::error(kLogSecretStore, "cannot remove item %s: %s", path.filename().c_str(), std::strerror(errno));
        return fail(SecretStoreError::io);
    }
    (void)file::syncFolder(folder_);
    return {};
}

void SecretStore::setWriteFailureInjector(file::FailureInjector injector) {
    // Taken under mutex_ because writeItem reads failureInjector_ while that lock is held.
    std::lock_guard lock(mutex_);
    failureInjector_ = std::move(injector);
}

}  // namespace slate
