// The router's policy table answer and an iptables listing are outside input:
// decoding and mark extraction must never crash, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "marking/mark_rules.h"
#include "marking/policy_name.h"
#include "marking/rci.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto table = vtrd::decodePolicyTable(input);
  if (table) {
    for (const auto& [name, fields] : *table) {
      (void)vtrd::isSafePolicyName(name);
      auto mark = fields.find("mark");
      if (mark != fields.end() && mark->second.is_string()) (void)vtrd::normalizeMark(mark->second.get<std::string>());
    }
  }
  (void)vtrd::markIDFromListing(input, "A");
  (void)vtrd::isSafePolicyName(input);
  return 0;
}
