#pragma once
// In place of the system keychain's generic-password items kept on this
// device only: (service, account) -> bytes. Each item is one file in a 0700
// folder, mode 0600, named by a hash of service and account (never the raw
// strings, so no caller-supplied text becomes a path), replaced atomically
// (write a temporary file, fsync, rename, fsync the folder), so a crash or
// a failed write leaves either the old item or the new one. Item contents
// are never logged. Safe to use from several threads.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/AtomicFile.h"
#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate {

enum class SecretStoreError {
    notFound,   // no item for that service and account
    duplicate,  // add() of an item that exists
    io,         // the folder or file could not be read or written
};

class SecretStore {
public:
    // Creates the folder (0700) if needed, tightens a looser mode, and
    // removes temporary files an interrupted write left behind.
    explicit SecretStore(std::filesystem::path folder);

    // Items larger than this are refused on write and treated as damaged on
    // read.
    static constexpr std::size_t kMaxItemBytes = 1 << 20;

    Result<Bytes, SecretStoreError> read(std::string_view service, std::string_view account) const;
    // Replaces an existing item; notFound when there is none.
    Status<SecretStoreError> update(std::string_view service, std::string_view account, ByteView data);
    // Creates a new item; duplicate when one exists.
    Status<SecretStoreError> add(std::string_view service, std::string_view account, ByteView data);
    // update, and add when the item does not exist yet.
    Status<SecretStoreError> save(std::string_view service, std::string_view account, ByteView data);
    Status<SecretStoreError> remove(std::string_view service, std::string_view account);

    const std::filesystem::path& folder() const { return folder_; }

    // Tests: when set, it is asked before each stage of every write; true
    // makes that stage fail with io, as a full disk or an I/O error would.
    void setWriteFailureInjector(file::FailureInjector injector);

    // Called on the reading thread with true just before and false just
    // after each read (the receiver times its credential reads with it),
    // outside the store's lock. Replaces an earlier hook; empty removes it.
    using ReadTimingHook = std::function<void(bool started)>;
    void setReadTimingHook(ReadTimingHook hook);

private:
    std::filesystem::path itemPath(std::string_view service, std::string_view account) const;
    Status<SecretStoreError> ensureFolder() const;
    Status<SecretStoreError> writeItem(const std::filesystem::path& path, ByteView data);
    Result<Bytes, SecretStoreError> readItem(std::string_view service, std::string_view account) const;

    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    file::FailureInjector failureInjector_;
    mutable std::mutex hookMutex_;                          // taken alone, never with mutex_
    std::shared_ptr<const ReadTimingHook> readTimingHook_;  // guarded by hookMutex_
};

}  // namespace slate
