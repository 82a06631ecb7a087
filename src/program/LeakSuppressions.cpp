// Libraries that keep allocations past exit on purpose: Pango keeps
// fontconfig's font patterns cached, SDL's session-bus connection lives
// until SDL_Quit, and SDL keeps two small blocks of an audio capture device
// (the microphone) after closing it. In a sanitizer build the leak checker
// would report them on every run that opened the window or the microphone.
// Unused otherwise.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:libSDL2-2.0.so\n";
}
