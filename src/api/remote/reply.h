#pragma once
// A reply decided by a remote-access rule, in plain terms the HTTP layer turns into its
// response: status, headers in order (replacing headers of the same name), body text.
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

// The API's error reply: {"error": message} or {"error": message, "code": code}, as JSON.
Reply json_error_reply(unsigned status, std::string_view message, std::optional<std::string_view> code = {});

}  // namespace corvanel::api::remote
