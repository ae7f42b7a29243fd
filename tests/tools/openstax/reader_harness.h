#pragma once
// A runtime, the OpenStax fake and a reader on it, for the tests of the reader and the tools.
#include "base/async/runtime.h"
#include "tools/http/tool_client.h"
#include "support/openstax_fake.h"
#include "tools/openstax/reader.h"

#include <memory>
#include <optional>
#include <string>

namespace corvanel::tools::openstax {

inline OpenStaxBases fake_bases(const testing::OpenStaxFake& fake, bool mirror = true) {
  const auto bases = fake.bases();
  OpenStaxBases out{bases.api_base, bases.raw_base, bases.site_base, std::nullopt};
  if (mirror) out.mirror_base = bases.mirror_base;
  return out;
}

struct ReaderHarness {
  explicit ReaderHarness(bool mirror = true, std::optional<std::string> token = std::nullopt,
                         OpenStaxReaderLimits limits = {})
      : runtime(2),
        client(http::build_tool_client(runtime.executor(), {.user_agent = std::string(kOpenStaxUserAgent),
                                                          .total_timeout = std::chrono::seconds(20)})),
        reader(std::make_shared<OpenStaxReader>(fake_bases(fake, mirror), std::move(token), client, limits)) {}

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  testing::OpenStaxFake fake;
  base::Runtime runtime;
  http::ToolHttpClient client;
  std::shared_ptr<OpenStaxReader> reader;
};

}  // namespace corvanel::tools::openstax
