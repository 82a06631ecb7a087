// Pango keeps fontconfig's font patterns in caches that are never released
// at exit; the leak checker would report them on every run that draws text.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
