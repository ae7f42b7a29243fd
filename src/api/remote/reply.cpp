/*
 * Looks up reply headers by name and carries an ApiError over into a Reply.
 */
#include "api/remote/reply.h"

#include <algorithm>
#include <cctype>

namespace corvanel::api::remote {

std::optional<std::string_view> Reply::header(std::string_view name) const {
  auto same = [name](const auto& h) {
    // The lengths must match too, so "Content" does not find "Content-Type".
    return std::ranges::equal(h.first, name, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  };
  auto it = std::ranges::find_if(headers, same);
  if (it == headers.end()) return std::nullopt;
  // The view points into this reply's own string and is valid only while that header stays
  // unchanged.
  return std::string_view(it->second);
}

Reply error_reply(const ApiError& error) {
  return Reply{error.status_code(), {{"Content-Type", "application/json"}}, error.body_text()};
}

}  // namespace corvanel::api::remote
