#include "net/url.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cctype>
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

// Without an authority a path must not start with "//", or the text would read back with that
// segment as a host ("x:/a/..//b" normalises to the path "//b"). Boost.URL writes "/." before
// such a path when it is set anew, as the WHATWG serialiser does: "x:/.//b".
void keep_path_off_authority(urls::url& u) {
  if (u.has_authority() || !u.encoded_path().starts_with("//")) return;
  auto path = str(u.encoded_path());
  u.set_encoded_path(path);
}

// RFC 3986's remove_dot_segments on the path as written: "." and ".." segments go, escapes
// stay as they are.
std::string remove_dot_segments(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      std::size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      std::size_t next = path.find('/', path.starts_with('/') ? 1 : 0);
      out += path.substr(0, next);
      path = next == std::string_view::npos ? std::string_view() : path.substr(next);
    }
  }
  return out;
}

// Lower-cases scheme and host and removes dot segments; percent-escapes are left as written.
// Boost.URL's own normalisation decodes every escape whose character the part allows, so
// "%2F" in a path became a segment separator and "%26" in a query value a pair separator: the
// request asked for another resource than the caller's URL named. An opaque path (no
// authority, not starting with '/': "mailto:a@b", "x:./y") is kept as written, as WHATWG URLs
// keep it, so that removing dot segments cannot turn it into an authority or another path
// ("x:.//h/p" into "x://h/p").
void normalize_keeping_opaque_path(urls::url& u) {
  bool opaque_path = !u.has_authority() && !u.encoded_path().starts_with('/');
  u.normalize_scheme();
  if (u.has_authority() && u.host_type() == urls::host_type::name) {
    auto host = str(u.encoded_host());
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    u.set_encoded_host(host);
  }
  if (!opaque_path) u.set_encoded_path(remove_dot_segments(str(u.encoded_path())));
  keep_path_off_authority(u);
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
  normalize_keeping_opaque_path(u);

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
  // An absolute reference stands alone: it reads as it parses (an opaque path keeps its dots).
  if (ref->has_scheme()) return parse(reference);
  // RFC 3986's resolution on the parts as written (Boost.URL's resolve decodes escapes such as
  // "%2F", see normalize_keeping_opaque_path).
  bool has_authority = ref->has_authority() || base->has_authority();
  std::string authority = str(ref->has_authority() ? ref->encoded_authority() : base->encoded_authority());
  std::string path;
  bool has_query = ref->has_query();
  std::string query = str(ref->encoded_query());
  std::string ref_path = str(ref->encoded_path());
  if (ref->has_authority()) {
    path = remove_dot_segments(ref_path);
  } else if (ref_path.empty()) {
    path = str(base->encoded_path());
    if (!has_query) {
      has_query = base->has_query();
      query = str(base->encoded_query());
    }
  } else if (ref_path.starts_with('/')) {
    path = remove_dot_segments(ref_path);
  } else {
    std::string base_path = str(base->encoded_path());
    std::string merged = base->has_authority() && base_path.empty()
                             ? "/" + ref_path
                             : base_path.substr(0, base_path.rfind('/') == std::string::npos ? 0 : base_path.rfind('/') + 1) + ref_path;
    path = remove_dot_segments(merged);
  }
  std::string text = str(base->scheme()) + ":";
  if (has_authority) {
    text += "//" + authority;
  } else if (path.starts_with("//")) {
    text += "/.";  // a path without an authority never reads as one
  }
  text += path;
  if (has_query) text += "?" + query;
  // The fragment comes from the reference alone, also when the reference is empty.
  if (ref->has_fragment()) text += "#" + str(ref->encoded_fragment());
  return parse(text);
}

std::string Url::host_header() const {
  std::string out = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  if (!default_port_) out += ":" + std::to_string(port_);
  return out;
}

std::string Url::origin() const { return scheme_ + "://" + host_header(); }

}  // namespace corvanel::net
