// run.h: one whole run of tally against a platform.
#pragma once

#include "measure/progress.h"
#include "platform/platform.h"

namespace tally {

// Reads argument 1, measures the path or the response file it names, writes
// the report line and returns the exit code: 0 after the report line, 1
// after the missing-response-file message or an error report. Every error
// that ends a run is caught here and nowhere else. A run that lasts a second
// or more keeps a status line on a terminal, drawn as `drawing` says, and
// erases it before it writes anything.
int RunTally(Platform& platform, StatusDrawing drawing = StatusDrawing::OnThread);

} // namespace tally
