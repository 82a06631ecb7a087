/*
 * Turns a secret store's typed results into integer status codes through four `Operations`
 * closures, each bound to the one item named by `kService` and `kAccount`.
 * `KeychainProductAccountStore` then maps those codes to `StorageError` results. `read` treats a
 * missing item as nothing stored. `write` deletes on no bytes; otherwise it tries to update and
 * adds only when the item is missing. Because the store sees only the four status-returning calls,
 * any set of closures following the same code convention can stand in for the secret store.
 */
#include "account/ProductAccountStore.h"

namespace slate::account {

namespace {

// Status codes the secret-store calls answer with besides success and
// "not found".
constexpr std::int32_t kDuplicateItem = -25299;
constexpr std::int32_t kIoFailure = -25291;

// Maps each `SecretStoreError` to one status: `notFound` to the store's `kItemNotFound`, so `read`
// and `write` can recognise it, and the other two to the local codes.
std::int32_t statusOf(SecretStoreError error) {
    switch (error) {
        case SecretStoreError::notFound:
            return KeychainProductAccountStore::kItemNotFound;
        case SecretStoreError::duplicate:
            return kDuplicateItem;
        case SecretStoreError::io:
            return kIoFailure;
    }
    // Reached only for an enum value outside the listed enumerators; such a value is treated as an
    // I/O failure, so the function always returns a status.
    return kIoFailure;
}

// Works for any result type that tests as a bool and has `error()`: 0 on success, else the mapped
// error's status.
template <class R>
std::int32_t statusOf(const R& result) {
    return result ? 0 : statusOf(result.error());
}

}  // namespace

KeychainProductAccountStore::Operations KeychainProductAccountStore::Operations::over(
    std::shared_ptr<SecretStore> secrets) {
    Operations operations;
    // On failure `result` is left as the caller passed it; only a successful read moves bytes into
    // it.
    operations.copy = [secrets](std::optional<Bytes>& result) {
        auto bytes = secrets->read(kService, kAccount);
        if (bytes) result = std::move(*bytes);
        return statusOf(bytes);
    };
    operations.update = [secrets](ByteView data) {
        return statusOf(secrets->update(kService, kAccount, data));
    };
    operations.add = [secrets](ByteView data) { return statusOf(secrets->add(kService, kAccount, data)); };
    operations.remove = [secrets] { return statusOf(secrets->remove(kService, kAccount)); };
    return operations;
}

KeychainProductAccountStore::KeychainProductAccountStore(Operations operations)
    : operations_(std::move(operations)) {}

Result<std::optional<Bytes>, StorageError> KeychainProductAccountStore::read() {
    std::optional<Bytes> result;
    std::int32_t status = operations_.copy(result);
    // A missing item is not an error: the read succeeds with an empty optional, meaning nothing is
    // stored.
    if (status == kItemNotFound) return std::optional<Bytes>();
    if (status != 0) return fail(StorageError{StorageError::Kind::status, status});
    // Status 0 but no bytes handed back is reported as `invalidData` with status 0, so callers can
    // tell it from a failing call.
    if (!result) return fail(StorageError{StorageError::Kind::invalidData, 0});
    return result;
}

Status<StorageError> KeychainProductAccountStore::write(std::optional<ByteView> bytes) {
    std::int32_t status;
    if (!bytes) {
        status = operations_.remove();
        // Deleting an item that is already absent counts as success, so writing "none" twice gives
        // the same result.
        if (status == 0 || status == kItemNotFound) return {};
        return fail(StorageError{StorageError::Kind::status, status});
    }
    // Update first, and add only when no item matched. On a first write, update answers
    // `kItemNotFound` and add answers 0, which succeeds; any other failing status is returned
    // unchanged.
    status = operations_.update(*bytes);
    if (status == kItemNotFound) status = operations_.add(*bytes);
    if (status != 0) return fail(StorageError{StorageError::Kind::status, status});
    return {};
}

}  // namespace slate::account
