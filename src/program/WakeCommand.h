#pragma once
// --wake: one Wake-on-LAN round for a computer of the data folder, from the
// wake record its host last sent while connected.

#include <cstdio>
#include <string>

#include "hosts/wake/HostWakeSender.h"
#include "platform/Paths.h"

namespace slate::program {

// Prints what was sent ("wake: ...") on `out`, or why nothing was on
// stderr. The program's exit status: 0 when packets went out, 1 when not,
// 2 for an identifier that names no computer.
int wakeComputer(const Paths& paths, const std::string& id, const HostWakeNetwork& network,
                 std::FILE* out = stdout);

}  // namespace slate::program
