/*
 * Trims UTF-8 text by whole code points, from the front and then from the back, and quotes text as
 * JSON.
 */
#include "api/remote/text.h"

#include "base/json.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace corvanel::api::remote {
namespace {

// ICU's macros yield a negative value for malformed bytes; such bytes count as text and end the
// trimming.
bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!is_white(c)) break;
    begin = next;
  }
  int32_t end = length;
  // Stops at `begin`, so text of white space alone gives an empty view.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (!is_white(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string json_quoted(std::string_view text) {
  // Malformed UTF-8 becomes U+FFFD; the default handler would throw.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace corvanel::api::remote
