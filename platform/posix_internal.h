// What the Linux files of the platform layer share among themselves.
#pragma once

#include "platform/platform.h"

namespace sorvel::platform {

// Where an open folder is now: its current path (no link on the way), its
// place on its own file system and the kind of that file system.
Result<RealPlace> placeOfOpenFolder(int fd);

}  // namespace sorvel::platform
