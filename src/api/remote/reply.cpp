#include "api/remote/reply.h"

#include "base/json.h"

#include <algorithm>
#include <cctype>

namespace corvanel::api::remote {

std::optional<std::string_view> Reply::header(std::string_view name) const {
  auto same = [name](const auto& h) {
    return std::ranges::equal(h.first, name, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  };
  auto it = std::ranges::find_if(headers, same);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

Reply json_error_reply(unsigned status, std::string_view message, std::optional<std::string_view> code) {
  Json body = Json::object();
  body["error"] = std::string(message);
  if (code) body["code"] = std::string(*code);
  return Reply{status, {{"Content-Type", "application/json"}},
               body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

}  // namespace corvanel::api::remote
