#include "net/url.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <charconv>

namespace corvanel::net {

namespace urls = boost::urls;

namespace {

std::string str(urls::string_view s) { return std::string(s.data(), s.size()); }

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::expected<std::string, UrlError> host_text(const urls::url& u) {
  switch (u.host_type()) {
    case urls::host_type::none:
      return std::string();
    case urls::host_type::name: {
      auto name = str(u.encoded_host());
      if (name.find('%') != std::string::npos) {
        return std::unexpected(UrlError{"percent-encoded host names are not supported"});
      }
      return name;
    }
    case urls::host_type::ipv4:
    case urls::host_type::ipv6: {
      boost::system::error_code ec;
      auto address = boost::asio::ip::make_address(str(u.encoded_host_address()), ec);
      if (ec) return std::unexpected(UrlError{"invalid IP address in host"});
      return address.to_string();
    }
    case urls::host_type::ipvfuture:
      break;
  }
  return std::unexpected(UrlError{"unsupported host"});
}

}  // namespace

std::expected<Url, UrlError> Url::parse(std::string_view text) {
  auto parsed = urls::parse_uri(urls::string_view(text.data(), text.size()));
  if (!parsed) return std::unexpected(UrlError{"invalid URL: " + parsed.error().message()});
  // Boost.URL 1.81 ends an authority early at a port or an IPv4 address followed by other
  // characters: "http://example.com:80x/" reads as port 80 with path "x/", "http://1.2.3.4x/" as
  // host 1.2.3.4. After an authority a path is empty or starts with '/', so such text is refused.
  if (parsed->has_authority() && !parsed->encoded_path().empty() && parsed->encoded_path().front() != '/') {
    return std::unexpected(UrlError{"invalid URL: the authority is not followed by '/'"});
  }
  urls::url u(*parsed);
  u.normalize();

  Url url;
  url.scheme_ = str(u.scheme());
  auto host = host_text(u);
  if (!host) return std::unexpected(host.error());
  url.host_ = std::move(*host);
  url.host_is_ip_ = u.host_type() == urls::host_type::ipv4 || u.host_type() == urls::host_type::ipv6;

  url.port_ = default_port(url.scheme_);
  auto port = str(u.port());
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return std::unexpected(UrlError{"invalid port"});
    }
    url.port_ = static_cast<std::uint16_t>(value);
    url.default_port_ = url.port_ == default_port(url.scheme_);
  }

  url.target_ = str(u.encoded_path());
  if (url.target_.empty()) url.target_ = "/";
  if (u.has_query()) url.target_ += "?" + str(u.encoded_query());
  url.text_ = str(u.buffer());
  return url;
}

std::expected<Url, UrlError> Url::resolve(std::string_view reference) const {
  auto base = urls::parse_uri(text_);
  auto ref = urls::parse_uri_reference(urls::string_view(reference.data(), reference.size()));
  if (!base || !ref) return std::unexpected(UrlError{"invalid URL reference: " + (base ? ref : base).error().message()});
  urls::url resolved;
  auto done = urls::resolve(*base, *ref, resolved);
  if (!done) return std::unexpected(UrlError{"invalid URL reference: " + done.error().message()});
  // The fragment comes from the reference alone, also when the reference is empty.
  if (!ref->has_fragment()) resolved.remove_fragment();
  return parse(str(resolved.buffer()));
}

bool Url::host_is_loopback() const {
  if (!host_is_ip_) return host_ == "localhost" || host_ == "localhost.";  // parse lower-cased it
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host_, ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

std::string Url::host_header() const {
  std::string out = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  if (!default_port_) out += ":" + std::to_string(port_);
  return out;
}

std::string Url::origin() const { return scheme_ + "://" + host_header(); }

}  // namespace corvanel::net
