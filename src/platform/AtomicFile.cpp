#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Crypto.h"
#include "platform/Encoding.h"

namespace slate::file {

namespace {

constexpr std::string_view kTemporaryMarker = ".tmp-";

std::error_code lastError() {
    return std::error_code(errno, std::generic_category());
}

std::error_code injectedError() {
    return std::make_error_code(std::errc::io_error);
}

// The temporary file's name starts with a dot and the target's name, so a
// folder listing groups it with its target and stale ones can be found.
std::filesystem::path temporaryPathFor(const std::filesystem::path& target) {
    std::string name = "." + target.filename().string() + std::string(kTemporaryMarker) +
                       encoding::hex(crypto::randomBytes(8));
    return target.parent_path() / name;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the error close() gives (a late write error on
    // some file systems).
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

}  // namespace

Status<std::error_code> writeAtomically(const std::filesystem::path& path, ByteView data, mode_t mode,
                                        const FailureInjector& inject) {
    auto injected = [&](WriteStage stage) { return inject && inject(stage); };
    if (injected(WriteStage::create)) return fail(injectedError());
    std::filesystem::path temporary = temporaryPathFor(path);
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) return fail(lastError());

    auto abandon = [&](std::error_code error) -> Status<std::error_code> {
        ::unlink(temporary.c_str());
        return fail(error);
    };
    if (::fchmod(fd.get(), mode) != 0) return abandon(lastError());

    if (injected(WriteStage::write)) {
        // Leave a partly written temporary file, as a full disk would.
        (void)!::write(fd.get(), data.data(), data.size() / 2);
        return abandon(injectedError());
    }
    std::size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon(n < 0 ? lastError() : std::make_error_code(std::errc::io_error));
        written += std::size_t(n);
    }
    if (injected(WriteStage::sync)) return abandon(injectedError());
    if (::fsync(fd.get()) != 0) return abandon(lastError());
    if (!fd.close()) return abandon(lastError());

    if (injected(WriteStage::rename)) return abandon(injectedError());
    if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(lastError());
    // The new contents are in place; a failing folder flush only weakens
    // durability across a power cut, so it is reported but nothing is undone.
    return syncFolder(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
}

Result<Bytes, std::error_code> readWhole(const std::filesystem::path& path, std::size_t maxBytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return fail(lastError());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(lastError());
    if (!S_ISREG(info.st_mode)) return fail(std::make_error_code(std::errc::invalid_argument));
    if (std::size_t(info.st_size) > maxBytes) return fail(std::make_error_code(std::errc::file_too_large));
    // Read straight into the result (sized from fstat, one spare byte to see
    // growth) so no stray copy of a secret is left in a scratch buffer.
    Bytes bytes(std::size_t(info.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // The file grew since fstat.
            if (bytes.size() > maxBytes) return fail(std::make_error_code(std::errc::file_too_large));
            bytes.resize(std::min(maxBytes + 1, bytes.size() * 2));
        }
        ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(lastError());
        if (n == 0) break;
        filled += std::size_t(n);
    }
    if (filled > maxBytes) return fail(std::make_error_code(std::errc::file_too_large));
    bytes.resize(filled);
    return bytes;
}

Status<std::error_code> syncFolder(const std::filesystem::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail(lastError());
    if (::fsync(fd.get()) != 0) return fail(lastError());
    return {};
}

void removeStaleTemporaries(const std::filesystem::path& target) {
    std::string prefix = "." + target.filename().string() + std::string(kTemporaryMarker);
    std::error_code error;
    std::filesystem::directory_iterator it(target.parent_path().empty() ? "." : target.parent_path(), error);
    if (error) return;
    for (const auto& entry : it) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) std::filesystem::remove(entry.path(), error);
    }
}

}  // namespace slate::file
