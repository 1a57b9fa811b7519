// Which target names may travel inside "ip policy NAME".
#pragma once

#include <string_view>

namespace vtrd {

// False for a name holding white space (ASCII or Unicode) or a control
// character (C0, DEL, C1): the router would read the command differently.
bool isSafePolicyName(std::string_view name);

}  // namespace vtrd
