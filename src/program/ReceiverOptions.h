#pragma once
// Command-line options of the receiver program.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace slate::program {

struct ReceiverOptions {
    std::optional<std::filesystem::path> dataDir;
    std::uint16_t port = 9000;
    bool headless = false;
    // The window's mouse acts as a finger (F2 switches while running).
    bool mouseAsFinger = false;
    // A window or nothing: no headless fallback.
    bool window = false;
    // Where the window's last content goes as PNG at exit.
    std::optional<std::filesystem::path> screenshot;
    std::optional<std::string> pairCode;  // a "QLLAN1." code, taken as if scanned
    std::optional<std::filesystem::path> dumpFrames;  // folder for PNG pictures
    std::uint64_t dumpEvery = 30;                     // write pictures 1, N, 2N, …
    std::optional<std::filesystem::path> frameTiming;  // per-picture timing CSV written at exit
    bool version = false;
    bool help = false;  // --help or -h: print the usage and exit
    // Preferred languages, most preferred first ("zh-Hans,en"); else LANG.
    std::optional<std::string> lang;
    bool listComputers = false;         // print the computers and exit
    std::optional<std::string> select;  // a LAN pairing's or saved computer's identifier
    // An image of a QR code, shown to the pairing scanner as if the camera
    // saw it.
    std::optional<std::filesystem::path> scanImage;
    // The program's switches (a JSON object); default: Info.json beside
    // the program.
    std::optional<std::filesystem::path> info;
    // Print every connection HUD caption the screen receives ("hud: …").
    bool printHUD = false;
    // Play the host's sound through the audio-queue back end (with clock
    // correction) instead of the engine's player node.
    bool audioQueue = false;
    // The tablet camera lent to the host: V4L2 device nodes for the front
    // and back lenses (the back one defaults to the front one), or a
    // synthetic camera that draws its own pictures.
    std::string cameraDevice = "/dev/video0";
    std::optional<std::string> backCameraDevice;
    bool syntheticCamera = false;
    // The SDL capture device the microphone records from; none: the default.
    std::optional<std::string> microphone;
    // The product account service (an https URL); overrides the info file's
    // "ProductAccountServiceURL". Without either there is no account.
    std::optional<std::string> accountService;
    // Certificate authorities to trust for the account service instead of
    // the system's (the test account service's own).
    std::optional<std::filesystem::path> accountCA;
    // Certificate authorities trusted for the relay besides the system's.
    std::optional<std::filesystem::path> relayCA;
    // Open the account screen over the first screen at launch.
    bool showAccount = false;
    // The program that opens the official web site's pages, started with
    // the page's address as its one argument (default xdg-open).
    std::optional<std::string> pageOpener;
    // The installation profile whose signing expiry the usage guide shows
    // (default: embedded.mobileprovision beside the program).
    std::optional<std::filesystem::path> signingProfile;
    // Send one wake round to this saved computer, report it and exit.
    std::optional<std::string> wake;
    // Where wake packets leave from: the Wi-Fi interface, and whether they
    // also go to each target's directed broadcast address.
    std::string wakeInterface = "en0";
    bool wakeBroadcast = false;
};

// The usage text, printed for --help and after a wrong argument.
std::string usage();

// Parses argv; on failure a one-line message for stderr. A pairing code
// carries the pairing key, and the command line is readable by every local
// user: its text in argv is overwritten once copied.
std::expected<ReceiverOptions, std::string> parseReceiverOptions(int argc, char** argv);

}  // namespace slate::program
