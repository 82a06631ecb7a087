/*
 * Finds the receiver's data root and hands out folders under it. The root comes from an explicit
 * folder, else the environment, else the password database, else the temporary directory. ensure()
 * is the one place folders are made; it creates them with mode 0700 on every call, logs a failure
 * and returns the path anyway. secrets() also narrows an existing folder's mode back to 0700.
 */
#include "platform/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/Log.h"

namespace slate {

namespace {

constexpr const char* kLogPaths = "Paths";
constexpr const char* kAppFolder = "slate-receiver";

// Tries mkdir first and climbs to the parent only on ENOENT, then retries. EEXIST counts as
// success, so a second call is harmless. The parent_path() != folder check stops the climb at "/",
// which is its own parent.
bool makeFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return true;
    if (errno == ENOENT && folder.has_parent_path() && folder.parent_path() != folder &&
        makeFolder(folder.parent_path())) {
        return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
    }
    return false;
}

}  // namespace

Paths::Paths(std::filesystem::path root) {
    std::error_code error;
    // If the current directory cannot be read, the path is kept as given; lexical normalising then
    // drops "." and ".." by text alone.
    root_ = std::filesystem::absolute(root, error);
    if (error) root_ = std::move(root);
    root_ = root_.lexically_normal();
}

Paths Paths::fromOptions(const std::optional<std::filesystem::path>& dataDir,
                         const Environment& environment) {
    if (dataDir && !dataDir->empty()) return Paths(*dataDir);
    const char* xdg = environment("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return Paths(std::filesystem::path(xdg) / kAppFolder);
    const char* home = environment("HOME");
    // A relative HOME is ignored like a relative XDG_DATA_HOME, and the password entry is asked
    // instead.
    std::string homeText = home && home[0] == '/' ? home : "";
    if (homeText.empty()) {
        if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/') {
            homeText = entry->pw_dir;
        }
    }
    if (!homeText.empty()) return Paths(std::filesystem::path(homeText) / ".local" / "share" / kAppFolder);
    std::error_code error;
    auto temporary = std::filesystem::temp_directory_path(error);
    if (error) temporary = "/tmp";
    // The user id keeps users apart in the shared folder: for uid 1000 this gives
    // /tmp/slate-receiver-1000.
    return Paths(temporary / (std::string(kAppFolder) + "-" + std::to_string(::getuid())));
}

std::filesystem::path Paths::ensure(std::filesystem::path folder) const {
    if (!makeFolder(folder)) log::error(kLogPaths, "cannot create %s: %s", folder.c_str(), std::strerror(errno));
    return folder;
}

std::filesystem::path Paths::documents() const {
    return ensure(root_ / "Documents");
}

std::filesystem::path Paths::applicationSupport() const {
    return ensure(root_ / "Application Support");
}

std::filesystem::path Paths::secrets() const {
    auto folder = ensure(root_ / "secrets");
    struct stat info {};
    // lstat does not follow a link, so only a real directory is touched. Mask 07777 also catches
    // setuid, setgid and sticky bits: a 0755 or 01700 folder is reset to 0700.
    if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 07777) != 0700) {
        if (::chmod(folder.c_str(), 0700) != 0) {
            log::error(kLogPaths, "cannot restrict %s to its owner: %s", folder.c_str(), std::strerror(errno));
        }
    }
    return folder;
}

std::filesystem::path Paths::userDefaultsFile() const {
    return ensure(root_) / "defaults.json";
}

}  // namespace slate
