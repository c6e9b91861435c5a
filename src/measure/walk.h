// walk.h: the depth-first walk of a directory tree.
#pragma once

#include <cstdint>
#include <string>

#include "measure/usage.h"
#include "platform/platform.h"

namespace tally {

// Adds every file of the tree below `directoryPath` (which ends with the
// separator) into `record`, each rounded with `clusterSize`. Directories add
// nothing themselves; one that cannot be listed adds nothing and the walk
// goes on with its siblings. A directory reached again below itself, through
// a link or mount, is not entered a second time.
void WalkDirectory(Platform& platform, std::string directoryPath, std::int32_t clusterSize,
                   TUsageRecord& record);

} // namespace tally
