#pragma once
// The system's cryptographic random generator. fill_random and random_bytes never fail: if
// the kernel cannot deliver, the process aborts rather than hand out predictable bytes.
// try_random_bytes answers the kernel's error instead, for callers that can refuse one request.
#include <cstddef>
#include <expected>
#include <string>
#include <system_error>

namespace corvanel::platform {

void fill_random(void* buffer, std::size_t size);
std::string random_bytes(std::size_t size);
std::expected<std::string, std::error_code> try_random_bytes(std::size_t size);

}  // namespace corvanel::platform
