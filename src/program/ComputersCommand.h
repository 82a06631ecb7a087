#pragma once
// The program's computer options: listing the computers of the data folder,
// and choosing one before the receiver runs.

#include <cstdio>
#include <string>

#include "platform/Paths.h"
#include "receiver/VideoReceiver.h"

namespace slate::program {

// --list-computers: one line per row of the computers list, in its order:
// identifier, "LAN" or "saved", name and caption, separated by tabs (a
// caption the receiver has none for is "-"). The program's exit status.
int listComputers(const Paths& paths, std::FILE* out = stdout);

// --select, before anything runs: whether `id` names a LAN pairing or a
// saved computer of the data folder. Says why not on stderr.
bool knowsComputer(const Paths& paths, const std::string& id);

// --select on the running receiver: selects the LAN pairing or saved
// computer. Says why not on stderr.
bool selectComputer(VideoReceiver& receiver, const std::string& id);

}  // namespace slate::program
