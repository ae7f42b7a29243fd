#pragma once
// The machine's network interface addresses (loopback included), as address texts in the
// order the system reports them; nothing when the listing fails.
#include <optional>
#include <string>
#include <vector>

namespace corvanel::platform {

std::optional<std::vector<std::string>> interface_address_texts();

}  // namespace corvanel::platform
