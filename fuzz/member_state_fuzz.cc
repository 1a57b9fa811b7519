// The state file as storage might hand it back: cut short, changed, foreign.
// Whatever decodes must encode again to the very same bytes (the file is
// checked whole, so nothing the decoder accepts was left unread).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "kernel/member_state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtrd::Result<vtrd::MemberSnapshot> got = vtrd::memberstate::decode(std::span<const uint8_t>(data, size));
  if (!got) return 0;
  vtrd::Result<std::string> again = vtrd::memberstate::encode(*got);
  if (!again || again->size() != size || std::memcmp(again->data(), data, size) != 0) std::abort();
  return 0;
}
