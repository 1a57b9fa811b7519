// Reading a whole file into memory.
#pragma once

#include <string>

#include "base/error.h"

namespace vtrd {

// The file's content; "open PATH: ..." or "read PATH: ..." with the errno
// carried on failure.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace vtrd
