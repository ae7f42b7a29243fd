/*
 * Puts the reader together from a tool client, the token in the environment and the given or
 * default addresses.
 */
#include "tools/http/openstax_reader.h"

#include "base/env.h"
#include "base/unicode.h"
#include "tools/http/tool_client.h"

#include <chrono>

namespace corvanel::tools::http {

openstax::OpenStaxReaderPtr new_openstax_reader(boost::asio::any_io_executor executor,
                                                std::optional<openstax::OpenStaxBases> bases) {
  auto client = build_tool_client(std::move(executor), {.user_agent = std::string(openstax::kOpenStaxUserAgent),
                                                        .total_timeout = std::chrono::seconds(20)});
  std::optional<std::string> token = base::env_text("GITHUB_TOKEN");
  // A token with invalid UTF-8 is dropped rather than reported, so the reader is then made as if
  // none were set.
  if (token && !base::is_valid_utf8(*token)) token.reset();
  return std::make_shared<openstax::OpenStaxReader>(bases ? std::move(*bases) : openstax::OpenStaxBases::defaults(),
                                                    std::move(token), client);
}

}  // namespace corvanel::tools::http
