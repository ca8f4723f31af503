#pragma once
#include <string>
#include <sys/types.h>

#include "base/error.h"

namespace duz {

// True when the path exists (following links) and is not a directory.
bool FileExists(const std::string& path);

// Copies the regular file at src to dst (created with `mode` before the
// process's umask, or emptied when present). The destination's directory is
// not created; a partly written destination is left in place on failure.
MaybeError CopyFile(const std::string& src, const std::string& dst, mode_t mode = 0666);

// Joins path parts with "/" and cleans the result ("./data" becomes "data").
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace duz
