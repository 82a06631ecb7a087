// Wiping secrets where they lie: a typed sign-in password in a string is
// zeroed in its own storage before the string lets it go.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/Crypto.h"

namespace slate::crypto {
namespace {

TEST(Wipe, AStringIsZeroedWhereItLiesThenEmptied) {
    for (const std::size_t length : {std::size_t(7), std::size_t(64)}) {  // in the object, and on the heap
        SCOPED_TRACE(length);
        std::string secret(length, 'p');
        const char* storage = secret.data();
        wipe(secret);
        EXPECT_TRUE(secret.empty());
        EXPECT_EQ(secret.data(), storage) << "the storage is kept, so nothing unwiped is given back";
        EXPECT_TRUE(std::all_of(storage, storage + length, [](char c) { return c == 0; }));
    }
    std::string none;
    wipe(none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace slate::crypto
