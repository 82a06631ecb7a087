#pragma once
// A test program built with support/isolation/NetworkIsolation.cpp runs in
// network and mount namespaces of its own, set up before main() while the
// process still has a single thread:
//  - a private network namespace holding only its loopback interface, so a
//    listener on the wildcard address is reachable from nowhere else and
//    interfaces the tests add are seen by nobody else;
//  - an empty /run/dbus, so no announcement can ever reach a system Avahi
//    daemon (and through it the machine's real network).
// As root this needs no more; otherwise an unprivileged user namespace is
// tried. Tests that depend on it skip when neither worked, and fail in CI,
// where a test that silently does not run would hide what it checks.
// That source lives outside test_support on purpose: only the programs whose
// tests listen, announce or add interfaces list it among their sources, so
// the others keep the machine's network and system bus.

#include <string>

#include "support/InCi.h"

namespace slate::test {

struct Isolation {
    bool privateNetwork = false;
    bool privateSystemBus = false;
    bool realRoot = false;  // may create named namespaces, run daemons
    std::string problem;    // why isolation is missing, for skip messages
    // The network namespace the program started in (an open descriptor, -1
    // when unknown), for helpers such as a package install that must reach
    // a registry while the tests themselves stay isolated.
    int originalNetwork = -1;
};

const Isolation& isolation();

}  // namespace slate::test

// Skips the current test unless the program runs in its private namespaces
// (fails it in CI).
#define SLATE_REQUIRE_ISOLATION()                                                                         \
    do {                                                                                                  \
        if (!::slate::test::isolation().privateNetwork || !::slate::test::isolation().privateSystemBus) { \
            if (::slate::test::inCi())                                                                    \
                FAIL() << "needs private network and mount namespaces: "                                  \
                       << ::slate::test::isolation().problem;                                             \
            GTEST_SKIP() << "needs private network and mount namespaces: "                                \
                         << ::slate::test::isolation().problem;                                           \
        }                                                                                                 \
    } while (0)
