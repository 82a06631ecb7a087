// The sanitizer options of every program of a sanitizer build, in one place.
// CMake links this file into each executable of the tree (SLATE_SANITIZE),
// so a test program, a program a test starts and a fuzz target behave the
// same whether ctest, a script or a developer runs them. ASAN_OPTIONS,
// UBSAN_OPTIONS and TSAN_OPTIONS in the environment still add to and
// override these (a test that starts a windowed program adds
// detect_leaks=0, for instance).
//
// What they are for: a report ends its program at once, whole and readable.
//  - abort_on_error=1: the program aborts right after the report (ctest
//    shows "Subprocess aborted"), on whichever thread it came from.
//  - external_symbolizer_path: the llvm-symbolizer of the compiler's own
//    version, found by CMake (SLATE_SYMBOLIZER). clang 16's runtime looks
//    for /usr/lib/llvm-16/bin/llvm-symbolizer by itself and prints bare
//    addresses when it is missing; scripts/setup installs it.
//  - ThreadSanitizer: the same, halting at the first report, with both
//    stacks of a lock-order inversion; see the suppression below.
//
// And a fix for a hang: AddressSanitizer's report takes the thread registry
// and then, for the first symbolized frame, the dynamic loader's lock
// (dl_iterate_phdr, to list the loaded modules), while the leak check at
// exit takes them in the other order. A report from a thread that is still
// running while main() returns (a queue's thread finishing a task, with the
// report racing the exit) then hangs both for good after the report's first
// lines, until ctest's timeout kills the test with the report lost. The
// module list is read here at start-up and again at exit, before the leak
// check, so a report needs the loader's lock only after a dlopen().

#include <cstddef>
#include <cstdlib>

// No path, no option: an empty one would turn symbolizing off.
#ifdef SLATE_SYMBOLIZER
#define SLATE_SYMBOLIZER_OPTION ":external_symbolizer_path=" SLATE_SYMBOLIZER
#else
#define SLATE_SYMBOLIZER_OPTION ""
#endif

#if defined(__SANITIZE_ADDRESS__)
#define SLATE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SLATE_ASAN 1
#endif
#endif

extern "C" {

__attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return "abort_on_error=1:detect_leaks=1" SLATE_SYMBOLIZER_OPTION;
}

__attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1:abort_on_error=1" SLATE_SYMBOLIZER_OPTION;
}

__attribute__((used, visibility("default"))) const char* __tsan_default_options() {
    return "halt_on_error=1:abort_on_error=1:second_deadlock_stack=1" SLATE_SYMBOLIZER_OPTION;
}

// libdbus takes its global bus lock before a connection's lock when it opens
// a private bus connection (avahi_client_new) and the other way round when
// it closes one (avahi_client_free). The two orders only ever meet on one
// connection, which is opened before anyone can close it (the announcer
// closes its client after joining the Avahi thread that opened it), so they
// cannot deadlock; ThreadSanitizer still reports the pair as an inversion,
// against any code that frees an Avahi client.
__attribute__((used, visibility("default"))) const char* __tsan_default_suppressions() {
    return "deadlock:libdbus-1.so\n";
}

}  // extern "C"

#if defined(SLATE_ASAN)
#include <sanitizer/common_interface_defs.h>

namespace {

// Reads the list of loaded modules into the symbolizer's cache (nothing is
// printed, no symbolizer is started).
void readModules() {
    char path[4096];
    void* offset = nullptr;
    __sanitizer_get_module_and_offset_for_pc(reinterpret_cast<void*>(&readModules), path, sizeof path,
                                             &offset);
}

// Registered after the runtime's leak check at exit, so it runs before it.
[[maybe_unused]] const bool modulesRead = [] {
    readModules();
    std::atexit(readModules);
    return true;
}();

}  // namespace
#endif
