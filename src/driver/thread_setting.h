// thread_setting.h: how many threads the user lets a walk use, and whether
// a long run shows its progress.
#pragma once

#include <string>

namespace tally {

// The most threads that TALLY_THREADS allows: 0 (as many as are useful)
// when it is unset or empty, else its whole number, which must be 1 or
// more, blanks and tabs around it ignored; a number past what any walk
// starts is taken as that ceiling. Anything else throws a RunError, whose
// message quotes the setting with its control characters escaped, so that
// the run ends, on one line, before it measures.
unsigned ParseThreadSetting(const std::string& setting);

// False when TALLY_PROGRESS is "0", blanks and tabs around it ignored; any
// other value, unset or empty included, leaves the status line on.
bool ProgressWanted(const std::string& setting);

} // namespace tally
