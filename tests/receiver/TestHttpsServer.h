/*
 * Runs the stub service as a python3 child process. The constructor writes the embedded script and
 * an empty answer file into a temporary directory, then spawns the interpreter with the
 * certificate, key, answer file and request log paths. It blocks until the child's first stdout
 * line gives the port. Tests steer and inspect the service only through files in that directory,
 * and the destructor stops and reaps the child.
 */
#pragma once
// A small HTTPS service on 127.0.0.1 for the HTTP client and first-frame
// report suites: Python's http.server behind TLS with certificates that a
// throw-away certificate authority, made with the openssl tool, signs at
// test time.
//
// The service answers each path from a script file the test rewrites at
// will ({"/path": [{"status": 200, "body": "..."}, ...]}; each answer is used
// once while more follow, the last one for good) and logs every request it
// received, one JSON line each.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TempDir.h"
#include "support/TestCertificates.h"

extern char** environ;

namespace slate::test {

// Binding port 0 lets the system pick a free port, which is printed with flush so the parent's
// read is not held up by buffering. ThreadingHTTPServer serves each request on its own thread, so
// the lock keeps the log append and the read, pop and rewrite of the answer file from
// interleaving. A path with no entry gets 404 with an empty body.
inline constexpr const char* kHttpsServerScript = R"PY(
import http.server, json, ssl, sys, threading

certificate, key, script, log = sys.argv[1:5]
lock = threading.Lock()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def answer(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        with lock:
            entry = {"method": self.command, "path": self.path, "body": body,
                     "headers": {k.lower(): v for k, v in self.headers.items()}}
            with open(log, "a") as out:
                out.write(json.dumps(entry) + "\n")
            with open(script) as inp:
                answers = json.load(inp)
            queue = answers.get(self.path) or [{"status": 404, "body": ""}]
            chosen = queue[0]
            if len(queue) > 1:
                queue.pop(0)
                with open(script, "w") as out:
                    json.dump(answers, out)
        data = chosen.get("body", "").encode()
        self.send_response(chosen["status"])
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

class TestHttpsServer {
public:
    // Serves with the named certificate of `certificates`.
    TestHttpsServer(const TestCertificates& certificates, const std::string& name) {
        std::ofstream(dir_ / "server.py") << kHttpsServerScript;
        // Starts with an empty object so answers.json exists before any request reads it, and
        // every path answers 404 until a test sets answers.
        setAnswers(nlohmann::json::object());
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // The child's stderr goes to server.err in the temporary directory, not into the test
        // output.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / "server.err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> args = {"python3",
                                         (dir_ / "server.py").string(),
                                         certificates.certificate(name).string(),
                                         certificates.key(name).string(),
                                         (dir_ / "answers.json").string(),
                                         (dir_ / "requests.jsonl").string()};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // posix_spawnp looks python3 up on PATH from environ and returns an error number rather
        // than setting errno; args must live until here because argv points into its strings.
        int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its copy of the write end so that, if the child exits without
        // printing, fgets sees end of file instead of waiting forever.
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start python3");
        }
        // The service prints its port once it listens.
        FILE* stream = fdopen(out[0], "r");
        char line[32] = {};
        if (!stream || !fgets(line, sizeof line, stream)) {
            if (stream) fclose(stream);
            throw std::runtime_error("the HTTPS test service did not start");
        }
        fclose(stream);
        port_ = std::atoi(line);
    }

    // Members are destroyed after this body, so the temporary directory is removed only once the
    // child has exited.
    ~TestHttpsServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

    // {"/path": [{"status": ..., "body": "..."}, ...]}
    void setAnswers(const nlohmann::json& answers) {
        // Written under another name and then renamed over answers.json, so the service, which
        // reads that file on every request, sees the old or the new answers and never a
        // half-written file.
        auto temporary = dir_ / "answers.tmp";
        std::ofstream(temporary) << answers.dump();
        std::filesystem::rename(temporary, dir_ / "answers.json");
    }

    // Every request received so far, oldest first.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_ / "requests.jsonl");
        // Before the first request the log file does not exist and the loop yields nothing; each
        // line is parsed on its own.
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace slate::test
