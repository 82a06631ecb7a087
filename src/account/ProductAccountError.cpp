/*
 * Gives each account error a fixed text name, spelled exactly like its enumerator, so that logs
 * and tests can compare names without using the numeric values.
 */
#include "account/ProductAccountError.h"

namespace slate::account {

std::string_view name(ProductAccountError error) {
    switch (error) {
        case ProductAccountError::invalidEmail:
            return "invalidEmail";
        case ProductAccountError::invalidCode:
            return "invalidCode";
        case ProductAccountError::rateLimited:
            return "rateLimited";
        case ProductAccountError::signedOut:
            return "signedOut";
        case ProductAccountError::unavailable:
            return "unavailable";
        case ProductAccountError::network:
            return "network";
        case ProductAccountError::storage:
            return "storage";
        case ProductAccountError::deviceUnavailable:
            return "deviceUnavailable";
        case ProductAccountError::notConfigured:
            return "notConfigured";
    }
    // This line runs only for a value outside the nine listed enumerators, such as an integer cast
    // to the enum type; every named error returns from inside the switch.
    return "unknown";
}

}  // namespace slate::account
