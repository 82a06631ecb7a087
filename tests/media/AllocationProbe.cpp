#include "media/AllocationProbe.h"

#include <cstdlib>
#include <new>

// ThreadSanitizer's runtime defines the global allocation functions itself,
// so a program built with it cannot replace them; there the probe watches
// allocations through the sanitizer's allocation hook instead.
#if defined(__SANITIZE_THREAD__)
#define SLATE_PROBE_BY_SANITIZER_HOOK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SLATE_PROBE_BY_SANITIZER_HOOK 1
#endif
#endif

#ifdef SLATE_PROBE_BY_SANITIZER_HOOK
#include <sanitizer/allocator_interface.h>
#endif

namespace {

std::atomic<bool> armed{false};
std::atomic<std::size_t> largestRequest{0};

void record(std::size_t size) {
    if (armed.load(std::memory_order_relaxed)) {
        std::size_t seen = largestRequest.load(std::memory_order_relaxed);
        while (size > seen && !largestRequest.compare_exchange_weak(seen, size)) {
        }
    }
}

}  // namespace

#ifdef SLATE_PROBE_BY_SANITIZER_HOOK

namespace {

// Every allocation of the program (operator new and malloc alike) passes
// here, with the size asked for.
void onAllocation(const volatile void*, std::size_t size) {
    record(size);
}

void onRelease(const volatile void*) {}

// The sanitizer keeps a few hook slots for the whole process and none can
// be given back, so the hook is installed once, by the first probe.
void installHookOnce() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onAllocation, onRelease) != 0;
    (void)installed;
}

}  // namespace

#else

namespace {

void installHookOnce() {}

void* allocate(std::size_t size) {
    record(size);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

// The suite's global allocation functions: plain malloc and free, watched
// while a probe is alive.
void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
// The non-throwing forms too (std::stable_sort's buffer uses them): else
// their memory would come from the sanitizer's allocator and go back here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

#endif

namespace slate::test {

AllocationProbe::AllocationProbe() {
    installHookOnce();
    largestRequest = 0;
    armed = true;
}

AllocationProbe::~AllocationProbe() {
    armed = false;
}

std::size_t AllocationProbe::largest() const {
    return largestRequest.load();
}

}  // namespace slate::test
