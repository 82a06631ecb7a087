#pragma once
// Runs the independent JavaScript peer (peer.js on libsodium's JavaScript
// build) for the interoperability tests. The pinned npm packages are
// installed once per build tree, under a file lock so that test processes
// started in parallel do not race; nothing is installed into the source tree.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace slate::test {

class NodePeer {
public:
    // Installs the packages if needed. Returns an error text (with the tail
    // of npm's output) when node or npm is missing or the install fails.
    static std::optional<std::string> prepare();

    // Sends one request to a fresh peer process and returns its answer, or
    // an error text when the process fails or answers no JSON.
    static std::optional<nlohmann::json> run(const nlohmann::json& request, std::string* error);

    // The installed packages, for NODE_PATH of peers that run longer (after prepare()).
    static std::filesystem::path modulesDir();
    // A script of the peer's folder in the source tree.
    static std::filesystem::path script(const std::string& name);
};

}  // namespace slate::test
