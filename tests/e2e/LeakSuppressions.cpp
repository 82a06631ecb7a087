// SDL keeps two small blocks of an audio capture device it has opened
// (allocated on its own capture thread) past closing the device; the leak
// checker would report them after every microphone run.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libSDL2-2.0.so\n";
}
