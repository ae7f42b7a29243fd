#pragma once
// A streaming reader of multipart/form-data request bodies: parts one after another, each
// part's bytes in blocks as they arrive, never the whole body in memory. The request's
// body limit applies to the whole body.
//
//   auto form = net::MultipartReader::open(req);
//   if (!form) co_return form.error().response();
//   while (auto part = co_await form->next_part()) {      // error or end: see below
//     if (!*part) break;                                   // no more parts
//     for (;;) {
//       auto block = co_await form->read_block();
//       if (!block) ...;  if (block->empty()) break;        // end of this part
//     }
//   }
#include "net/http.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace corvanel::net {

struct MultipartError {
  // 400, or 413 when the body passed the request's body limit.
  int status;
  std::string message;

  // Plain text with the status and the message.
  Response response() const;
};

struct MultipartPart {
  std::optional<std::string> name;          // the `name` of Content-Disposition
  std::optional<std::string> filename;      // the `filename` of Content-Disposition
  std::optional<std::string> content_type;  // the part's Content-Type
  Headers headers;
};

class MultipartReader {
 public:
  // Checks that the request is multipart/form-data with a boundary; otherwise 400
  // "Invalid `boundary` for `multipart/form-data` request". The request must outlive the reader.
  static std::expected<MultipartReader, MultipartError> open(Request& req);

  // The next part, skipping what is left of the current one; nothing after the last part.
  asio::awaitable<std::expected<std::optional<MultipartPart>, MultipartError>> next_part();
  // The next block of the current part's body (at most 64 KiB); empty at the part's end.
  asio::awaitable<std::expected<std::string, MultipartError>> read_block();

 private:
  enum class State { preamble, headers, body, done };

  MultipartReader(BodyReader& body, std::string boundary);
  // Reads more of the body into the buffer; false at the body's end.
  asio::awaitable<std::expected<bool, MultipartError>> fill();

  BodyReader* body_;
  std::string delimiter_;  // CRLF "--" boundary
  std::string buffer_;
  State state_ = State::preamble;
};

}  // namespace corvanel::net
