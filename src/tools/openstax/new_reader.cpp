/*
 * Builds the shared reader from an HTTP client, the optional token in the environment and either
 * the given bases or the defaults; a separate parser turns one line of text into such bases.
 */
#include "tools/openstax/new_reader.h"

#include "base/env.h"
#include "base/unicode.h"
#include "net/client.h"

#include <chrono>

namespace corvanel::tools::openstax {

OpenStaxReaderPtr new_openstax_reader(boost::asio::any_io_executor executor, std::optional<OpenStaxBases> bases) {
  net::ClientOptions options;
  options.user_agent = std::string(kOpenStaxUserAgent);
  options.total_timeout = std::chrono::seconds(20);
  auto client = net::HttpClient::create(executor, options);
  // A client of the system roots alone always builds; should it not, the defaults still fetch.
  if (!client) client = net::HttpClient::create(executor);
  std::optional<std::string> token = base::env_text("GITHUB_TOKEN");
  // A token that is not valid UTF-8 is treated like an unset one, so the reader is still made,
  // only without a token.
  if (token && !base::is_valid_utf8(*token)) token.reset();
  return std::make_shared<OpenStaxReader>(bases ? std::move(*bases) : OpenStaxBases::defaults(), std::move(token),
                                          *client);
}

std::optional<OpenStaxBases> parse_openstax_test_bases(std::string_view text) {
  const auto words = base::split_white_space(text);
  if (words.size() != 4) return std::nullopt;
  // "A R S -" gives API base A, raw base R, site base S and no mirror; three or five words give
  // none.
  OpenStaxBases bases{std::string(words[0]), std::string(words[1]), std::string(words[2]), std::nullopt};
  if (words[3] != "-") bases.mirror_base = std::string(words[3]);
  return bases;
}

}  // namespace corvanel::tools::openstax
