// Libraries that keep allocations past exit on purpose: Pango keeps
// fontconfig's font patterns cached, and SDL's session-bus connection lives
// until SDL_Quit. In a sanitizer build the leak checker would report them on
// every run that opened the window. Unused otherwise.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}
