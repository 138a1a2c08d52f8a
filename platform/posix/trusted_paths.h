// Walking to a file that no one but root (and perhaps this user) may
// change, shared by the calls that trust a file by where it stands: the
// programs the guard asks and their configuration, and the program's own
// modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace platform {

// False, with "'PATH' WHAT" in `whyNot`.
bool RefusePath(char* whyNot, std::size_t size, const char* what, const std::string& path);

// Walks the full path `path` from the open folder `start` (closed here),
// one name at a time and never through a link: that folder, every folder
// on the way and the file at the end belong to root or to `alsoTrusted`
// and others may not write them (a sticky folder may be, as others cannot
// rename its owner's entries in it), and the file is a regular one. Its
// identity in `identity`; with `opened`, the file itself opened for
// reading through the very file checked. False, with errno (ENOENT for a
// name that is missing, else EACCES) and why in `whyNot`, otherwise.
bool WalkToTrustedFile(int start, const char* path, std::uint32_t alsoTrusted, FileIdentity* identity, Handle* opened,
                       char* whyNot, std::size_t whyNotSize);

}  // namespace platform
