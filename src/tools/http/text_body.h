#pragma once
// The one way a tool reads a response body as text: the whole body under a byte cap, decoded by
// the charset its Content-Type names, with the WHATWG Encoding Standard's labels ("latin1" is
// windows-1252, "gbk" is gb18030, ...). A byte-order mark (UTF-8, UTF-16LE, UTF-16BE) wins over
// the label and is dropped; a missing, unknown or table-less label reads as UTF-8; malformed
// sequences become U+FFFD. Decoding never fails.
//
//   auto text = co_await tools::http::fetch_text_body(*response, tools::http::kTextBodyCap);
//   if (!text) co_return fail(text.error().text());   // transport error, or too_large
#include "net/client.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace corvanel::tools::http {

// The cap of a text answer of an outside service (search page, scholarly answer, book file).
inline constexpr std::size_t kTextBodyCap = std::size_t{16} * 1024 * 1024;

// Reads the rest of the body (failing with kind too_large past `max_bytes`) and decodes it.
boost::asio::awaitable<std::expected<std::string, net::ClientError>> fetch_text_body(net::ClientResponse& response,
                                                                                    std::size_t max_bytes);

// `bytes` decoded as `content_type` asks, the byte-order mark first (see above); UTF-8 out.
std::string decode_text_body(std::string_view bytes, std::string_view content_type);

}  // namespace corvanel::tools::http
