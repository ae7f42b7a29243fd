#pragma once
// Net-private: what makes a request head unsafe to serve, as status and text. A body framed in
// a way this server and a proxy in front of it could read differently would leave bytes of it
// to be read as a next request; so would a request without one certain host.
#include <boost/beast/http/message.hpp>

#include <optional>
#include <string>
#include <utility>

namespace corvanel::net {

std::optional<std::pair<int, std::string>> request_framing_fault(const boost::beast::http::request_header<>& head);

}  // namespace corvanel::net
