/*
 * Reads an HTTP body and turns it into UTF-8. A byte order mark decides the encoding first, then
 * the charset parameter of the Content-Type, looked up in a sorted table of labels, and otherwise
 * UTF-8 is taken. The converter name found there leads to one of two small decoders written here
 * or to ICU, which goes through UTF-16. Bytes that cannot be decoded become U+FFFD, so the error a
 * caller can get is that of reading the body.
 */
#include "tools/http/text_body.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace corvanel::tools::http {

namespace {

struct TextLabel {
  // Must be in lower case and in byte order across the table: the key is lower-cased and found by
  // binary search, so an entry with a capital or in the wrong place would be missed without any
  // error.
  std::string_view label;
  // ICU's converter for the encoding, or one of the two the standard defines by hand:
  // "x-user-defined" and "replacement".
  std::string_view converter;
};

// The Encoding Standard's labels (all of them, sorted), each with the converter of its encoding.
constexpr TextLabel kTextLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5-HKSCS"},
    {"big5-hkscs", "Big5-HKSCS"},
    {"chinese", "GB18030"},
    {"cn-big5", "Big5-HKSCS"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5-HKSCS"},
    {"cseuckr", "windows-949"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GB18030"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO_2022,locale=ja,version=0"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GB18030"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "windows-949"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "windows-949"},
    {"gb18030", "GB18030"},
    {"gb2312", "GB18030"},
    {"gb_2312", "GB18030"},
    {"gb_2312-80", "GB18030"},
    {"gbk", "GB18030"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO_2022,locale=ja,version=0"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "windows-949"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GB18030"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "windows-949"},
    {"ks_c_5601-1987", "windows-949"},
    {"ks_c_5601-1989", "windows-949"},
    {"ksc5601", "windows-949"},
    {"ksc_5601", "windows-949"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "windows-949"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GB18030"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5-HKSCS"},
};

// The ASCII white space of the Encoding Standard. Unlike isspace it leaves out the vertical tab
// and does not depend on the locale.
bool text_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view text_trimmed(std::string_view s) {
  while (!s.empty() && text_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && text_space(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, whatever the locale; bytes from 0x80 up stay as they are.
std::string text_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value of the charset parameter of a MIME type ("text/html; Charset=\"Shift_JIS\""), or
// nothing. Quoted values may hold ';' and backslash escapes.
std::optional<std::string> text_charset_param(std::string_view content_type) {
  // `at` is the index of the ";" before the parameter being read, in the whole text; `eq`, `semi`
  // and `consumed` count from later points and have to be added to it.
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    std::size_t eq = rest.find('=');
    std::size_t semi = rest.find(';');
    if (eq == std::string_view::npos) return std::nullopt;
    // A parameter without "=" is stepped over. In "a; b; c=1" the first "=" belongs to c, but the
    // ";" at 2 in `rest` comes before it, so `at` goes from 1 to 4.
    if (semi != std::string_view::npos && semi < eq) {
      at = at + 1 + semi;
      continue;
    }
    std::string name = text_lowered(text_trimmed(rest.substr(0, eq)));
    std::string_view value_text = rest.substr(eq + 1);
    std::string value;
    std::size_t consumed = 0;
    if (!value_text.empty() && value_text.front() == '"') {
      std::size_t i = 1;
      for (; i < value_text.size() && value_text[i] != '"'; ++i) {
        // A backslash is dropped and the character after it taken as it is, so an escaped quote
        // does not end the value. A value with no closing quote runs to the end of the text.
        if (value_text[i] == '\\' && i + 1 < value_text.size()) ++i;
        value += value_text[i];
      }
      // The search begins at the closing quote, so a ";" inside the quotes does not cut the value.
      consumed = value_text.find(';', std::min(i, value_text.size()));
    } else {
      consumed = value_text.find(';');
      // With no further ";" `consumed` is npos, and substr then takes all that is left.
      value = std::string(text_trimmed(value_text.substr(0, consumed)));
    }
    // The first charset parameter decides, even when its value is empty or an unknown label.
    if (name == "charset") return value;
    if (consumed == std::string_view::npos) return std::nullopt;
    // In "a; x=1; charset=gbk" `at` is 1, `eq` is 2 and `consumed` is 1, so the next `at` is 1 + 1
    // + 2 + 1 + 1 = 6, the second ";".
    at = at + 1 + eq + 1 + consumed;
  }
  return std::nullopt;
}

// Finds a label whatever its case and outer white space: " UTF8 " becomes "utf8" and gives the
// UTF-8 entry. Null means the label is unknown.
const TextLabel* text_label(std::string_view label) {
  std::string key = text_lowered(text_trimmed(label));
  auto found = std::lower_bound(std::begin(kTextLabels), std::end(kTextLabels), key,
                                [](const TextLabel& a, const std::string& b) { return a.label < b; });
  // lower_bound gives the first entry not below the key, which may be another label: "latin7"
  // lands on "logical". Hence the test for equality.
  if (found == std::end(kTextLabels) || found->label != key) return nullptr;
  return found;
}

// Appends one code point as one to four bytes, the first holding the high bits and each later one
// six more. U+20AC becomes E2 82 AC. It does not check for surrogates, so callers must replace
// them first.
void text_append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// Lets a unique_ptr own the converter, so each early return of the decoder closes it too.
struct TextConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Every sequence ICU cannot map becomes U+FFFD, as the Encoding Standard's decoders give it
// (ICU's own substitution writes U+001A for a single unmappable byte of some tables). A
// non-null context marks gb18030, whose lone byte 0x80 is the euro sign in the standard.
void text_to_unicode_error(const void* context, UConverterToUnicodeArgs* args, const char* code_units,
                           int32_t length, UConverterCallbackReason reason, UErrorCode* status) {
  // The reasons above UCNV_IRREGULAR are reset, close and clone notices, not bad input, and must
  // write nothing.
  if (reason > UCNV_IRREGULAR) return;
  *status = U_ZERO_ERROR;
  // The status was cleared above because ICU comes in with the error set and would stop converting
  // if it stayed. The length test keeps 0x80 inside a longer bad sequence from turning into a euro
  // sign.
  const bool euro = context != nullptr && length == 1 && static_cast<unsigned char>(code_units[0]) == 0x80;
  const UChar replacement = euro ? 0x20ac : 0xfffd;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

// Through ICU: to UTF-16, then to UTF-8. Nothing when the converter cannot be opened.
std::optional<std::string> text_icu_decode(std::string_view bytes, std::string_view converter_name) {
  UErrorCode status = U_ZERO_ERROR;
  // ucnv_open wants a NUL at the end, which a string_view does not promise, hence the copy.
  std::unique_ptr<UConverter, TextConverterCloser> converter(ucnv_open(std::string(converter_name).c_str(), &status));
  if (U_FAILURE(status) || !converter) return std::nullopt;
  // Only its address matters, as a non-null context; the value is not read.
  static const int gb18030_marker = 0;
  const void* context = converter_name == "GB18030" ? &gb18030_marker : nullptr;
  // Has to be set before the conversion starts, or ICU's default substitution would be used.
  ucnv_setToUCallBack(converter.get(), text_to_unicode_error, context, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // A first guess, not a limit: 10 bytes give room for 36 units. The 16 keeps the size above zero
  // for empty input, so that doubling can make it grow.
  std::u16string wide(bytes.size() * 2 + 16, u'\0');
  const char* source = bytes.data();
  const char* source_end = bytes.data() + bytes.size();
  std::size_t produced = 0;
  for (;;) {
    // Both pointers are worked out anew on each pass, since a resize may move the storage.
    // `source` is kept by ICU across passes and goes on where it stopped.
    UChar* target = reinterpret_cast<UChar*>(wide.data()) + produced;
    UChar* target_end = reinterpret_cast<UChar*>(wide.data()) + wide.size();
    // ICU functions return at once when the status they get holds a failure, so the overflow of
    // the last pass must be cleared.
    status = U_ZERO_ERROR;
    // The flush flag is true because all the input is here: a sequence cut off at the end is then
    // treated as an error and not held back for more bytes.
    ucnv_toUnicode(converter.get(), &target, target_end, &source, source_end, nullptr, true, &status);
    produced = static_cast<std::size_t>(target - reinterpret_cast<UChar*>(wide.data()));
    // A full buffer is the one failure that is tried again. The units already written stay in
    // front and the next pass appends after `produced`.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      wide.resize(wide.size() * 2);
      continue;
    }
    break;
  }
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  // A lower bound: each UTF-16 unit accounts for at least one byte of UTF-8, and the string grows
  // when more are needed.
  out.reserve(produced);
  for (std::size_t i = 0; i < produced; ++i) {
    char32_t c = wide[i];
    // A high and a low surrogate make one code point, and the extra step skips the second unit.
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < produced && wide[i + 1] >= 0xdc00 && wide[i + 1] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (wide[i + 1] - 0xdc00);
      ++i;
    } else if (c >= 0xd800 && c <= 0xdfff) {
      // A surrogate without its partner has no valid form in UTF-8, so it is replaced.
      c = 0xfffd;
    }
    text_append_utf8(out, c);
  }
  return out;
}

// Decodes by converter name. The two names that are not ICU converters must be caught before the
// call to ICU, which is given all the others.
std::string text_decode_with(std::string_view bytes, std::string_view encoding) {
  if (encoding == "x-user-defined") {
    std::string out;
    for (char b : bytes) {
      // char may be signed; without the cast, bytes from 0x80 up could be negative and pass the
      // test for ASCII.
      auto c = static_cast<unsigned char>(b);
      // The upper half moves to the private use area: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
      text_append_utf8(out, c < 0x80 ? c : 0xf780 + (c - 0x80));
    }
    return out;
  }
  // The whole body, whatever its length, becomes a single U+FFFD; these encodings are deliberately
  // not decoded by the standard.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  // When ICU cannot open the converter or the conversion fails, the same bytes are read as UTF-8,
  // and if that fails too the result is empty.
  if (auto decoded = text_icu_decode(bytes, encoding)) return std::move(*decoded);
  return text_icu_decode(bytes, "UTF-8").value_or(std::string());
}

}  // namespace

std::string decode_text_body(std::string_view bytes, std::string_view content_type) {
  // A mark outranks the charset parameter, so a body starting with FF FE is UTF-16LE even if the
  // header says otherwise. The mark is cut off and does not appear in the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) return text_decode_with(bytes.substr(3), "UTF-8");
  if (bytes.starts_with("\xFE\xFF")) return text_decode_with(bytes.substr(2), "UTF-16BE");
  if (bytes.starts_with("\xFF\xFE")) return text_decode_with(bytes.substr(2), "UTF-16LE");
  auto charset = text_charset_param(content_type);
  // A missing charset and an unknown label both end as null here, and so as UTF-8.
  const TextLabel* label = charset ? text_label(*charset) : nullptr;
  return text_decode_with(bytes, label != nullptr ? label->converter : "UTF-8");
}

// Reads the whole body before decoding, so no multi-byte sequence is split between pieces.
// `max_bytes` is applied to the reading, not to the result, which can be longer: the single byte
// 0x80 in windows-1252 becomes three bytes of UTF-8.
boost::asio::awaitable<std::expected<std::string, net::ClientError>> fetch_text_body(net::ClientResponse& response,
                                                                                    std::size_t max_bytes) {
  auto bytes = co_await response.body.read_all(max_bytes);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto content_type = response.headers.get("Content-Type");
  // Without a Content-Type the empty text has no charset, which leaves the byte order mark or
  // UTF-8.
  co_return decode_text_body(*bytes, content_type.value_or(std::string_view()));
}

}  // namespace corvanel::tools::http
