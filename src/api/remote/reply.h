#pragma once
// A reply decided by a remote-access rule, in plain terms the HTTP layer turns into its
// response: status, headers in order (replacing headers of the same name), body text.
// A refusal is an ApiError carried as a Reply (`error_reply`), so its body is written by the
// one writer of the API's error bodies.
#include "api/error.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::api::remote {

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (ASCII case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The error's status, Content-Type application/json and its JSON body.
Reply error_reply(const ApiError& error);

}  // namespace corvanel::api::remote
