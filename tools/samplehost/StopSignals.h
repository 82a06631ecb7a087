#pragma once
// SIGINT and SIGTERM end the sample host's run instead of killing it, so
// that its report is still written: the handler only notes the signal, and
// the link's waits give up when they see the note.

namespace samplehost {

// Installs the handler for SIGINT and SIGTERM. Blocking calls are
// interrupted rather than restarted, so a wait sees the signal at once.
void installStopSignals();

// The signal that asked the run to stop; 0 while none came.
int stopSignal();

}  // namespace samplehost
