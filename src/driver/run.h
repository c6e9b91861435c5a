// run.h: one whole run of tally against a platform.
#pragma once

#include "platform/platform.h"

namespace tally {

// Reads argument 1, measures the path or the response file it names, writes
// the report line and returns the exit code: 0 after the report line, 1
// after the missing-response-file message or an error report. Every error
// that ends a run is caught here and nowhere else.
int RunTally(Platform& platform);

} // namespace tally
