#pragma once
// Where the account client keeps its state: the JSON bytes of one secret
// item on this device. The store reads, writes and deletes the bytes and
// never looks inside them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/Bytes.h"
#include "platform/Result.h"
#include "platform/SecretStore.h"

namespace slate::account {

// A failing call of the secret store: its status, or an item without bytes.
struct StorageError {
    enum class Kind { status, invalidData } kind = Kind::status;
    std::int32_t status = 0;
};

class ProductAccountStore {
public:
    virtual ~ProductAccountStore() = default;
    // The stored bytes, or none when nothing is stored.
    virtual Result<std::optional<Bytes>, StorageError> read() = 0;
    // Stores the bytes, or deletes the item when given none.
    virtual Status<StorageError> write(std::optional<ByteView> bytes) = 0;
};

// The store over four calls on the secret item, each answering a status:
// 0 success, kItemNotFound when no item matched, anything else a failure.
class KeychainProductAccountStore final : public ProductAccountStore {
public:
    static constexpr std::int32_t kItemNotFound = -25300;
    static constexpr const char* kService = "com.quillmark.display.product-account.v1";
    static constexpr const char* kAccount = "ios-session";

    struct Operations {
        // Finds the item; on success `result` holds its bytes, or stays
        // empty when the item handed back none.
        std::function<std::int32_t(std::optional<Bytes>& result)> copy;
        std::function<std::int32_t(ByteView data)> update;
        std::function<std::int32_t(ByteView data)> add;
        std::function<std::int32_t()> remove;

        // The four calls on the item of this device's secret store.
        static Operations over(std::shared_ptr<SecretStore> secrets);
    };

    explicit KeychainProductAccountStore(Operations operations);

    Result<std::optional<Bytes>, StorageError> read() override;
    Status<StorageError> write(std::optional<ByteView> bytes) override;

private:
    const Operations operations_;
};

}  // namespace slate::account
