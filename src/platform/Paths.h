#pragma once
// Where the receiver keeps its files. The program makes one Paths from its
// --data-dir option (or the XDG data folder) and hands it to the parts that
// store things; folders are created, owner-only, when first asked for.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

namespace slate {

class Paths {
public:
    using Environment = std::function<const char*(const char*)>;

    // `root` is made absolute; nothing is created yet.
    explicit Paths(std::filesystem::path root);

    // The data root: `dataDir` when given and not empty, else
    // $XDG_DATA_HOME/slate-receiver (an absolute XDG_DATA_HOME only, as the
    // XDG rules say), else ~/.local/share/slate-receiver, else a folder in
    // the temporary directory when there is no home at all.
    static Paths fromOptions(const std::optional<std::filesystem::path>& dataDir,
                             const Environment& environment = ::getenv);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path documents() const;           // root/Documents
    std::filesystem::path applicationSupport() const;  // root/Application Support
    std::filesystem::path secrets() const;             // root/secrets, kept 0700
    // The settings file (its folder, the root, is created).
    std::filesystem::path userDefaultsFile() const;

private:
    // Creates `folder` and its parents 0700 if missing; a creation failure is
    // logged here and shows up again when the caller uses the folder.
    std::filesystem::path ensure(std::filesystem::path folder) const;

    std::filesystem::path root_;
};

}  // namespace slate
