#pragma once
// The system's cryptographic random generator. It never fails: if the kernel cannot deliver,
// the process aborts rather than hand out predictable bytes.
#include <cstddef>
#include <string>

namespace corvanel::platform {

void fill_random(void* buffer, std::size_t size);
std::string random_bytes(std::size_t size);

}  // namespace corvanel::platform
