#pragma once
// Net-private: what makes a request head unsafe to serve, as status and text. A body framed in
// a way this server and a proxy in front of it could read differently would leave bytes of it
// to be read as a next request; so would a request without one certain host. Also what the
// reader mends before and after its parser: forms of the request line the parser would refuse
// or misread, though a server must accept them.
#include <boost/beast/http/message.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corvanel::net {

std::optional<std::pair<int, std::string>> request_framing_fault(const boost::beast::http::request_header<>& head);

// The start of a message as received so far, before the parser sees its request line. Empty
// lines ahead of the line are to be dropped (`skip` bytes, at most eight lines: a client may
// end its last body with one), and a later HTTP/1 minor version ("HTTP/1.9") is mended in
// `bytes` to 1.1, as a recipient must read it (the parser refuses any but 1.0 and 1.1).
// `ready` once the line is whole, or `limit` bytes long without its end (the parser then
// refuses it); until then the caller keeps every byte and asks again with more.
struct RequestLineStart {
  std::size_t skip = 0;
  bool ready = false;
};
RequestLineStart prepare_request_line(std::span<char> bytes, std::size_t limit);

// An absolute-form target ("http://host:8080/a?b", what a client sends to a proxy): its
// authority ("host:8080") and the rest ("/a?b"). Nothing for a target in origin form.
struct AbsoluteTarget {
  std::string_view authority;
  std::string_view rest;

  // The target as a path: "/a?b", "/" for an empty rest, "/?b" for "?b".
  std::string origin_form() const;
};
std::optional<AbsoluteTarget> absolute_target(std::string_view target);

}  // namespace corvanel::net
