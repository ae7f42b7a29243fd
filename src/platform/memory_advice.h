#pragma once
// Advice to the operating system about memory we are about to fill.
#include <cstddef>

namespace corvanel::platform {

// Asks for huge pages behind the whole pages of [data, data + size), for a large buffer that is
// written once from start to end (an answer of tens of megabytes): filling it then takes a few
// dozen page faults instead of thousands, which on virtual machines can cost more than the
// writing itself. Only advice: it changes no content, and where the system offers no such
// pages nothing happens.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace corvanel::platform
