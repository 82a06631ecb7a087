// Pango keeps fontconfig's font patterns cached until exit on purpose; the
// account screen's alerts and labels measure their texts with it, so the
// leak checker would report them on every run.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
