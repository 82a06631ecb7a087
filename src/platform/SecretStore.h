#pragma once
// In place of the system keychain's generic-password items kept on this
// device only: (service, account) -> bytes. Each item is one file in a 0700
// folder, mode 0600, named by a hash of service and account (never the raw
// strings, so no caller-supplied text becomes a path), replaced atomically
// (write a temporary file, fsync, rename). Item contents are never logged.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate {

enum class SecretStoreError {
    notFound,  // no item for that service and account
    duplicate, // add() of an item that exists
    io,        // the folder or file could not be read or written
};

class SecretStore {
public:
    explicit SecretStore(std::filesystem::path folder);

    Result<Bytes, SecretStoreError> read(std::string_view service, std::string_view account) const;
    // Replaces an existing item; notFound when there is none.
    Status<SecretStoreError> update(std::string_view service, std::string_view account, ByteView data);
    // Creates a new item; duplicate when one exists.
    Status<SecretStoreError> add(std::string_view service, std::string_view account, ByteView data);
    // update, and add when the item does not exist yet.
    Status<SecretStoreError> save(std::string_view service, std::string_view account, ByteView data);
    Status<SecretStoreError> remove(std::string_view service, std::string_view account);

    const std::filesystem::path& folder() const { return folder_; }

    // Tests: when set and returning true, the next write fails with io
    // before touching the disk.
    void setWriteFailureInjector(std::function<bool()> injector);

private:
    std::filesystem::path itemPath(std::string_view service, std::string_view account) const;
    Status<SecretStoreError> writeItem(const std::filesystem::path& path, ByteView data);

    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::function<bool()> failNextWrite_;
};

}  // namespace slate
