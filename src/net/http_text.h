#pragma once
// Text rules of HTTP request targets: percent-decoding and the
// application/x-www-form-urlencoded reading of query strings (UTF-8 checks: base/unicode.h).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::net {

// The standard reason phrase of a status ("Not Found"), "<unknown status code>" for a status
// no standard registers.
std::string_view status_reason(int status);

// The host of an authority as an http or https URI has it (RFC 3986: a host that is not empty,
// then ":" and a port, or nothing; no user information), the brackets of an IP literal taken
// off; nothing when the text is none ("", "a b", "h/x", "u@h", ":80", "h:65536", "h%zz"). The
// one reading of a Host header's value and of an absolute target's authority.
std::optional<std::string_view> authority_host(std::string_view authority);

// Header names and tokens compare without regard to ASCII case.
bool iequals_ascii(std::string_view a, std::string_view b);

// A method or header name: one or more ASCII letters, digits and "!#$%&'*+-.^_`|~".
bool is_http_token(std::string_view text);
// A header value that cannot break a message apart: no CR, LF or NUL.
bool is_field_value(std::string_view text);
// A header value of tabs and visible ASCII (spaces included) only, as credentials and origins
// must be.
bool is_visible_ascii(std::string_view text);

// The members of a comma-separated header value, without surrounding spaces and tabs;
// empty members are skipped.
std::vector<std::string_view> split_field_list(std::string_view value);

// Decodes %XX escapes; a '%' not followed by two hex digits stays as it is. '+' is kept.
std::string percent_decode(std::string_view text);

// Pairs of a form-encoded text in order: '&' separates pairs (empty pieces are skipped),
// the first '=' separates name and value (none: empty value), '+' reads as a space,
// escapes are decoded and invalid UTF-8 is replaced.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

// The pairs as a form-encoded body, in order: ASCII letters, digits and "*-._" stay, a space
// becomes '+', every other byte %XX with upper-case digits; "name=value" joined by '&'.
std::string encode_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace corvanel::net
