#pragma once
// The scholarly tools' one client, built once by the application state: the four index
// addresses, pacing, retries and the response cache (tools/scholar/net.h) over an HTTP client
// with the product's User-Agent, a 15-second total time-out per request and answers capped at
// 16 MiB, decoded as text by their charset.
//
//   auto scholar = tools::http::new_scholar_client(runtime.executor());
//   register_tool(tools, tools::scholar::new_scholar_search_tool(scholar, subject, style, sources));
#include "base/async/clock.h"
#include "net/client.h"
#include "tools/scholar/net.h"

#include <boost/asio/any_io_executor.hpp>

namespace corvanel::tools::http {

inline constexpr std::string_view kScholarUserAgent = "Corvanel/0.1.0 (+https://corvanel.app)";

// Never fails: a client that cannot be built answers every request with its build error.
// `base` is the configuration the client is built on (tests give their CA file); `bases` the
// index addresses (tests point them at a local fake).
scholar::ScholarClientHandle new_scholar_client(boost::asio::any_io_executor executor,
                                                scholar::ScholarBases bases = {},
                                                const base::Clock& clock = base::real_clock(),
                                                net::ClientOptions base = {});

}  // namespace corvanel::tools::http
