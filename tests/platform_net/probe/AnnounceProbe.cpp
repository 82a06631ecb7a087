// Announces a listener the way the receiver does, for the namespace test of
// the Avahi announcement (netns-avahi.sh). Prints one line per event:
//   listener ready port=N | listener failed: TEXT
//   announcement STATE name=NAME
// and takes commands on standard input, one per line:
//   txt KEY=VALUE...   replace the TXT record (same name)
//   name NEW NAME      announce under another name
//   quit               (or end of input) withdraw and exit

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/DispatchQueue.h"
#include "platform/net/TcpListener.h"
#include "platform/net/TxtRecord.h"

namespace {

using namespace slate;

net::TxtDictionary parsePairs(std::istream& words) {
    net::TxtDictionary txt;
    std::string pair;
    while (words >> pair) {
        const auto equals = pair.find('=');
        if (equals == std::string::npos) continue;
        txt[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
    return txt;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s NAME TYPE [KEY=VALUE...]\n", argv[0]);
        return 2;
    }
    std::string words;
    for (int i = 3; i < argc; ++i) words += std::string(argv[i]) + " ";
    std::istringstream initial(words);

    net::NetService service{argv[1], argv[2], "", {}};
    auto txt = net::encodeTxtRecord(parsePairs(initial));
    if (!txt) {
        std::fprintf(stderr, "bad TXT record\n");
        return 2;
    }
    service.txtRecord = *txt;

    ThreadQueue queue("probe.queue");
    auto created = net::TcpListener::create({true, true}, 0);
    if (!created) {
        std::fprintf(stderr, "no socket: %s\n", created.error().description.c_str());
        return 1;
    }
    auto listener = *created;
    listener->setService(service);
    listener->setStateUpdateHandler(
        [listener = listener.get()](net::ListenerState state, const std::optional<net::NetError>& error) {
            if (state == net::ListenerState::ready)
                say("listener ready port=" + std::to_string(listener->port()));
            if (state == net::ListenerState::failed)
                say("listener failed: " + (error ? error->description : ""));
        });
    listener->setAnnouncementHandler([](net::AnnouncementState state, const std::string& name) {
        say(std::string("announcement ") + net::announcementStateName(state) + " name=" + name);
    });
    listener->setNewConnectionHandler(
        [](std::shared_ptr<net::TcpConnection> connection) { connection->cancel(); });
    listener->start(queue);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream command(line);
        std::string verb;
        command >> verb;
        if (verb == "quit") break;
        if (verb == "txt") {
            auto record = net::encodeTxtRecord(parsePairs(command));
            if (!record) continue;
            service.txtRecord = *record;
            listener->setService(service);
        } else if (verb == "name") {
            std::string rest;
            std::getline(command >> std::ws, rest);
            service.name = rest;
            listener->setService(service);
        }
    }
    listener->cancel();
    queue.sync([] {});
    listener.reset();
    queue.stop();
    return 0;
}
