// Where the log goes after the configuration was read: a file, the console,
// or nowhere.
#pragma once

#include "base/config.h"
#include "base/error.h"

namespace vtrd {

Status setupLogging(const Config& config);
// Flushes and closes the log sink at exit.
void closeLogging();

}  // namespace vtrd
