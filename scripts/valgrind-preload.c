/* Loaded (LD_PRELOAD) into every program scripts/sanitizer-sweep runs under
 * valgrind; built by the sweep into build/valgrind/preload.so.
 *
 * libhwy (loaded with libavcodec, through libjxl) measures its timer's
 * resolution with RDTSCP in a constructor. Valgrind decodes RDTSCP only when
 * the processor's CPUID announces it, and virtual machines often hide it
 * while the instruction still works natively, so on such a machine every
 * program that loads libavcodec dies of SIGILL under valgrind before main().
 * This replaces the measurement (valgrind redirects the call here) with a
 * fixed answer; nothing of ours reads it: the value only sizes libhwy's own
 * benchmark loops.
 */
#include <valgrind/valgrind.h>

/* hwy::platform::TimerResolution() in libhwy.so.1 */
unsigned long long I_WRAP_SONAME_FNNAME_ZU(libhwyZdsoZd1, _ZN3hwy8platform15TimerResolutionEv)(void);
unsigned long long I_WRAP_SONAME_FNNAME_ZU(libhwyZdsoZd1, _ZN3hwy8platform15TimerResolutionEv)(void) {
    return 1;
}
