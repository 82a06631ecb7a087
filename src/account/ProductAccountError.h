#pragma once
// The one error of the product account: what an operation of the account
// client reports instead of its value.

#include <string_view>

namespace slate::account {

enum class ProductAccountError {
    invalidEmail,       // the e-mail text was refused, here or by the service
    invalidCode,        // the one-time code or its challenge was refused
    rateLimited,        // the service answered 429
    signedOut,          // no session, the service refused it, or it changed meanwhile
    unavailable,        // any other refusal: status, size, unreadable or unacceptable reply
    network,            // no HTTP reply at all (connection, time-out, TLS)
    storage,            // the saved state could not be read, encoded or written
    deviceUnavailable,  // the service reports the device as not available
    notConfigured,      // no account service is set: nothing was sent
};

std::string_view name(ProductAccountError error);

}  // namespace slate::account
