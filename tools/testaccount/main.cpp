// testaccount: an HTTPS account service on 127.0.0.1 for tests and
// demonstrations. It answers the account interface under "/api/display/",
// keeps its accounts in a JSON file, prints each one-time code to the
// console (and appends it to --code-file), and takes knobs at
// POST /test/knobs that make chosen requests fail: any status or error
// code, 302 redirects, bodies of a given size, slow replies, replies held
// until POST /test/release lets them go. GET /test/stats
// counts the requests it answered. --tls-max 1.1 serves TLS 1.1 only.

#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <httplib.h>

#include "AccountService.h"
#include "platform/ProgramUsage.h"

namespace {

// The usage text lists these options in this order. The parser in main accepts each of them and
// refuses to run without --cert, --key and --data.
constexpr slate::OptionHelp kOptions[] = {
    {"--cert FILE", "the PEM certificate chain it serves", true},
    {"--key FILE", "the PEM key of that certificate", true},
    {"--data FILE", "the JSON file that keeps the accounts", true},
    {"--code-file FILE", "also append each one-time code it \"e-mails\" to FILE as a JSON line"},
    {"--port N", "the port on 127.0.0.1 (default: any free port)"},
    {"--port-file FILE", "write the port it listens on to FILE"},
    {"--token-lifetime SECONDS", "how long an access token lasts (default 3600)"},
    {"--tls-max 1.1", "serve TLS 1.1 only"},
    {"--grant-file FILE", "append each relay grant issued to FILE, one JSON line each"},
};

// --help prints this on standard output. usage() prints the same text on standard error for a bad
// command line.
std::string usageText() {
    return slate::usageText(
        "testaccount", kOptions,
        "POST /test/knobs makes chosen requests answer differently; POST /test/release lets\n"
        "replies held by a knob go; GET /test/stats counts the requests answered.\n");
}

void usage() {
    std::cerr << usageText();
}

// Keys are the snake_case forms of the Knob fields, and a key left out keeps the Knob default. So
// {"path":"devices","status":500} answers only the next request to devices, of any method, with
// status 500.
testaccount::Knob knobFrom(const nlohmann::json& object) {
    testaccount::Knob knob;
    knob.method = object.value("method", "");
    knob.path = object.value("path", "");
    knob.times = object.value("times", 1);
    knob.status = object.value("status", 200);
    if (object.contains("error")) knob.error = object["error"].get<std::string>();
    if (object.contains("body")) knob.body = object["body"].get<std::string>();
    if (object.contains("body_bytes")) knob.bodyBytes = object["body_bytes"].get<std::size_t>();
    knob.redirect = object.value("redirect", false);
    knob.delayMs = object.value("delay_ms", 0);
    knob.trickleMs = object.value("trickle_ms", 0);
    if (object.contains("hold")) knob.hold = object["hold"].get<std::string>();
    return knob;
}

}  // namespace

// Reads the options, sets up TLS, registers the /test/ handlers and the interface routes, then
// binds and reports the port, and only then serves. A bad command line exits with 2; a TLS or bind
// failure exits with 1.
int main(int argc, char** argv) {
    std::string cert, key, portFile, tlsMax;
    int port = 0;
    testaccount::AccountService::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (slate::asksForHelp(arg)) {
            std::cout << usageText();
            return 0;
        }
        // Takes the argument after the option and moves i past it, so a value is never read as an
        // option. An option with nothing after it ends the program with status 2.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--cert")
            cert = next();
        else if (arg == "--key")
            key = next();
        else if (arg == "--data")
            options.dataFile = next();
        else if (arg == "--code-file")
            options.codeFile = next();
        else if (arg == "--port")
            port = std::stoi(next());
        else if (arg == "--port-file")
            portFile = next();
        else if (arg == "--grant-file")
            options.grantFile = next();
        else if (arg == "--token-lifetime")
            options.tokenLifetime = std::stoll(next());
        else if (arg == "--tls-max")
            tlsMax = next();
        else {
            usage();
            return 2;
        }
    }
    // --tls-max accepts only 1.1; any other value is a usage error rather than falling back to the
    // default range.
    if (cert.empty() || key.empty() || options.dataFile.empty() || (!tlsMax.empty() && tlsMax != "1.1")) {
        usage();
        return 2;
    }

    // Returning false from this setup leaves the server invalid, which the is_valid check below
    // reports.
    httplib::SSLServer server([&](SSL_CTX& context) {
        if (SSL_CTX_use_certificate_chain_file(&context, cert.c_str()) != 1) return false;
        if (SSL_CTX_use_PrivateKey_file(&context, key.c_str(), SSL_FILETYPE_PEM) != 1) return false;
        if (tlsMax == "1.1") {
            // An old server: TLS 1.1 at most, which clients must refuse.
            SSL_CTX_set_security_level(&context, 0);
            // OpenSSL's default security level rules out TLS 1.0 and 1.1, so the level is lowered
            // both on the context and in the cipher string.
            SSL_CTX_set_cipher_list(&context, "DEFAULT:@SECLEVEL=0");
            // With only 1.0 to 1.1 on offer, a client that insists on 1.2 or newer finds no common
            // version and the handshake fails.
            SSL_CTX_set_min_proto_version(&context, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(&context, TLS1_1_VERSION);
        } else {
            SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
        }
        return true;
    });
    if (!server.is_valid()) {
        std::cerr << "testaccount: the certificate or key could not be loaded\n";
        return 1;
    }

    // The handlers below capture the service by reference, so it lives in main until
    // listen_after_bind returns.
    testaccount::AccountService service(options);
    // Every kept-alive connection holds a worker: leave room for clients
    // that open several at once.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };

    // Parsing without exceptions turns unparsable text into a discarded value, which is not an
    // object. Such a body gets 400 and adds no knob.
    server.Post("/test/knobs", [&](const httplib::Request& request, httplib::Response& response) {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object()) {
            response.status = 400;
            return;
        }
        service.addKnob(knobFrom(body));
        response.set_content("{}", "application/json");
    });
    server.Post("/test/release", [&](const httplib::Request& request, httplib::Response& response) {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("hold") || !body["hold"].is_string()) {
            response.status = 400;
            return;
        }
        service.release(body["hold"].get<std::string>());
        response.set_content("{}", "application/json");
    });
    server.Get("/test/stats", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(service.stats().dump(), "application/json");
    });
    // This handler serves the GET, POST and DELETE routes. The service picks the reply first. A
    // held reply then blocks this worker until its name is released, and only after that does the
    // delay run and the status and body go out.
    auto serve = [&](const httplib::Request& request, httplib::Response& response) {
        // matches[1] is the part after /api/display/; for /api/display/devices it is devices, the
        // form a Knob's path uses.
        auto reply = service.handle(request.method, request.matches[1].str(), request.body,
                                    request.get_header_value("Authorization"));
        if (reply.hold) service.waitForRelease(*reply.hold);
        if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        response.status = reply.status;
        if (reply.location) response.set_header("Location", *reply.location);
        if (reply.trickleMs > 0) {
            // A stalling service: the headers at once, then the body byte by byte.
            response.set_chunked_content_provider(
                "application/json", [body = reply.body, pause = reply.trickleMs](std::size_t offset,
                                                                                 httplib::DataSink& sink) {
                    // offset counts the bytes already sent. For the body {} the provider sends one
                    // byte at offset 0 and one at offset 1, each after the pause, and finishes at
                    // offset 2.
                    if (offset >= body.size()) {
                        sink.done();
                        return true;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                    // A failed write returns false, which ends the stream.
                    return sink.write(body.data() + offset, 1);
                });
            return;
        }
        response.set_content(reply.body, "application/json");
    };
    // The pattern needs at least one character after the prefix, so /api/display/ alone never
    // reaches the service.
    const char* pattern = R"(/api/display/(.+))";
    server.Get(pattern, serve);
    server.Post(pattern, serve);
    server.Delete(pattern, serve);

    // With --port, only that port is tried and a failure becomes -1. Without it, bind_to_any_port
    // returns the port the system chose, or -1.
    int bound =
        port ? (server.bind_to_port("127.0.0.1", port) ? port : -1) : server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
        std::cerr << "testaccount: cannot listen on 127.0.0.1\n";
        return 1;
    }
    std::cout << "testaccount: listening on https://127.0.0.1:" << bound << std::endl;
    // The port is written to a .tmp file and renamed into place, so a test polling for the port
    // file never reads it half written.
    if (!portFile.empty()) {
        std::ofstream out(portFile + ".tmp");
        out << bound << "\n";
        out.close();
        std::rename((portFile + ".tmp").c_str(), portFile.c_str());
    }
    return server.listen_after_bind() ? 0 : 1;
}
