// The state file as storage might hand it back: cut short, changed, foreign.
// Each input is decoded twice: as it is, and with its last four bytes set to
// the checksum of the rest, so that the checks behind the checksum (counts,
// lengths, names, families) meet forged content too. Whatever decodes must
// encode again to the very same bytes: the file is checked whole, so nothing
// the decoder accepts was left unread or read differently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "kernel/member_state_file.h"

namespace {

void roundTrip(std::span<const uint8_t> bytes) {
  vtrd::Result<vtrd::MemberSnapshot> got = vtrd::memberstate::decode(bytes);
  if (!got) return;
  vtrd::Result<std::string> again = vtrd::memberstate::encode(*got);
  if (!again || again->size() != bytes.size() || std::memcmp(again->data(), bytes.data(), bytes.size()) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  roundTrip({data, size});
  if (size < vtrd::memberstate::kTrailerBytes) return 0;
  std::vector<uint8_t> sealed(data, data + size);
  const size_t body = size - vtrd::memberstate::kTrailerBytes;
  const uint32_t crc = vtrd::memberstate::crc32({sealed.data(), body});
  for (size_t i = 0; i < 4; ++i) sealed[body + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  roundTrip(sealed);
  return 0;
}
