// The files named by the configuration, checked before start-up changes
// anything: each one that exists must be a regular file of bounded size.
#pragma once

#include "base/config.h"
#include "base/error.h"

namespace vtrd {

// The watchlist, the CIDR file (when CIDR is on) and every geo data file.
// A missing path is left to the step that reads it (some are optional);
// anything else, such as a FIFO, a directory or a link to /dev/zero, is the
// error "PATH: not a regular file" (or "PATH: larger than N bytes").
Status checkInputFiles(const Config& config);

}  // namespace vtrd
