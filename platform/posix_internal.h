// What the Linux files of the platform layer share among themselves.
#pragma once

#include "platform/platform.h"

namespace sorvel::platform {

// Where an open folder is now: its current path (no link on the way), its
// place on its own file system and the kind of that file system.
Result<RealPlace> placeOfOpenFolder(int fd);

// A test's failure point on this step (faults.h): the error it fails
// with, or the end of the process, as a power cut would end it.
MaybeError injected(std::string_view step, const std::string& path);

}  // namespace sorvel::platform
