// The daemon's start-up and shut-down sequence.
#pragma once

namespace vtrd {

// main(): runs the daemon and returns the process exit status: 0 after a
// clean stop, 1 after the line "[FATAL] <error>" when the start failed, the
// monitor ended with an error or the clean-up left rules in place.
int vtrdMain();

}  // namespace vtrd
