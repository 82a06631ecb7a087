/*
 * Spawns the independent Node peer for the interoperability tests and installs its npm packages
 * into the build tree. `prepare` runs `install` at most once per process and caches its answer.
 * `install` holds an exclusive `flock` on a lock file while it checks or refreshes the packages,
 * so parallel test processes queue behind one installer. `run` calls `prepare` first, writes the
 * request to a fresh temporary folder and starts `node peer.js` through `runProgram` with that
 * file as stdin. It then parses what the peer wrote to stdout. `runProgram` uses `posix_spawnp`
 * with file redirections, so no shell sees any argument.
 */
#include "interop/NodePeer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "support/TempDir.h"

extern char** environ;

namespace slate::test {
namespace fs = std::filesystem;
namespace {

// Inputs such as `package.json` and the peer scripts are read from the source tree. Everything
// written, meaning the packages, the lock and the npm logs, goes under the binary directory.
const fs::path kSourceDir = fs::path(SLATE_SOURCE_DIR) / "tests" / "interop";
const fs::path kInstallDir = fs::path(SLATE_BINARY_DIR) / "interop-node";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Keeps only the end of long output, where npm and node print their final error. For example, a
// 5000-character log becomes "..." plus its last 2000 characters; a 2000-character log is returned
// whole.
std::string tail(const std::string& text, std::size_t length = 2000) {
    return text.size() <= length ? text : "..." + text.substr(text.size() - length);
}

// Runs a program found on PATH with stdin and stdout/stderr redirected to
// files (no shell involved); extraEnv entries are added to the environment.
// Returns the exit status, or -1 when the program could not be started.
int runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
               const fs::path& input, const fs::path& output, const fs::path& errors) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    // The child gets the whole current environment with `extraEnv` appended after it, so PATH and
    // HOME still reach npm and node.
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (const auto& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    pid_t pid = 0;
    // `posix_spawnp` searches PATH for `args[0]` and reports failure through its return value
    // rather than `errno`. The file actions are destroyed right after, since the child has already
    // applied them.
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // A signal interrupting `waitpid` is not a child exit, so the wait is retried on EINTR; any
    // other error counts as a failed start.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A normal exit gives its code. A child killed by a signal maps to 128 plus the signal number,
    // for example SIGKILL (9) gives 137. Any other stop gives 128, so every abnormal end is
    // non-zero.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::optional<std::string> install() {
    std::error_code ec;
    fs::create_directories(kInstallDir, ec);
    if (ec) return "cannot create " + kInstallDir.string() + ": " + ec.message();

    // One installer at a time across processes; the others wait and then
    // find the packages in place.
    int lock = ::open((kInstallDir / ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    if (lock < 0) return "cannot open the install lock";
    // Blocks until no other process holds the lock. The `Unlock` guard closes the descriptor on
    // every return below, which drops the lock.
    flock(lock, LOCK_EX);
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};

    const std::string wanted = readFile(kSourceDir / "package.json");
    // The install is only trusted when the installed `package.json` matches the source copy byte
    // for byte and libsodium-wrappers' own `package.json` exists. A changed pin or a missing
    // package triggers a reinstall.
    const bool current = readFile(kInstallDir / "package.json") == wanted &&
                         fs::exists(kInstallDir / "node_modules" / "libsodium-wrappers" / "package.json");
    if (current) return std::nullopt;

    fs::copy_file(kSourceDir / "package.json", kInstallDir / "package.json",
                  fs::copy_options::overwrite_existing, ec);
    fs::copy_file(kSourceDir / "package-lock.json", kInstallDir / "package-lock.json",
                  fs::copy_options::overwrite_existing, ec);
    if (ec) return "cannot copy package.json: " + ec.message();

    const fs::path log = kInstallDir / "npm-install.log";
    // `--prefix` puts `node_modules` under the build tree. Stdin is `/dev/null`, so any prompt
    // reads end of file instead of waiting.
    int status = runProgram({"npm", "install", "--no-audit", "--no-fund", "--prefix", kInstallDir.string()},
                            {}, "/dev/null", log, kInstallDir / "npm-install.err");
    if (status != 0 || !fs::exists(kInstallDir / "node_modules" / "libsodium-wrappers" / "package.json")) {
        // Make the next run try again instead of trusting a half install.
        fs::remove(kInstallDir / "package.json", ec);
        std::ostringstream message;
        // A negative status means npm never started, as distinct from npm running and failing.
        message << "npm install of the interoperability peer's packages (libsodium-wrappers) FAILED"
                << (status < 0 ? " to start (is npm installed?)"
                               : " with exit status " + std::to_string(status))
                << ". These tests need the npm registry to be reachable. npm said:\n"
                << tail(readFile(log) + readFile(kInstallDir / "npm-install.err"));
        return message.str();
    }
    return std::nullopt;
}

}  // namespace

// `call_once` makes concurrent first callers wait for one install. The cached answer, success or
// error, is returned to every later test in the process without retrying.
std::optional<std::string> NodePeer::prepare() {
    static std::once_flag once;
    static std::optional<std::string> result;
    std::call_once(once, [] { result = install(); });
    return result;
}

std::filesystem::path NodePeer::modulesDir() {
    return kInstallDir / "node_modules";
}

std::filesystem::path NodePeer::script(const std::string& name) {
    return kSourceDir / name;
}

std::optional<nlohmann::json> NodePeer::run(const nlohmann::json& request, std::string* error) {
    if (auto failed = prepare()) {
        *error = *failed;
        return std::nullopt;
    }
    // Each call gets its own temporary folder, so concurrent or successive peers never read each
    // other's request or answer.
    TempDir dir;
    // The unnamed stream is flushed and closed at the end of this statement, before node opens the
    // file.
    std::ofstream(dir / "request.json") << request.dump();
    int status = runProgram({"node", (kSourceDir / "peer.js").string()},
                            {"NODE_PATH=" + (kInstallDir / "node_modules").string()}, dir / "request.json",
                            dir / "answer.json", dir / "errors.txt");
    // This also covers -1, the case where node could not be started.
    if (status != 0) {
        *error = "node peer exited with status " + std::to_string(status) + ": " +
                 tail(readFile(dir / "errors.txt"));
        return std::nullopt;
    }
    // Passing `false` for exceptions makes malformed output produce a discarded value instead of
    // throwing.
    auto answer = nlohmann::json::parse(readFile(dir / "answer.json"), nullptr, false);
    if (answer.is_discarded()) {
        *error = "node peer answered no JSON: " + tail(readFile(dir / "answer.json"));
        return std::nullopt;
    }
    return answer;
}

}  // namespace slate::test
