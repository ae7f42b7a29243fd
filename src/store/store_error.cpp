/*
 * Builds the store error and turns it into text at three levels of detail. The static makers wrap
 * their arguments in one case of the cause variant; text() words that case in full, reason()
 * leaves the path out, and cause_text() gives the bare cause. The two shorter forms treat Io and
 * Corrupt themselves and leave the rest to text(), so a new case that carries a path needs its own
 * branch in both.
 */
#include "store/store_error.h"

#include "base/unicode.h"

#include <fmt/format.h>

#include <type_traits>

namespace corvanel::store {
namespace {

// The id in double quotes, escaped so that an error text shows exactly what was refused.
std::string quoted_id(std::string_view id) {
  std::string out = "\"";
  for (char c : base::repair_utf8(id)) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and let them count as
    // control characters; the unsigned copy keeps them out of the escape below.
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return base::repair_utf8(path.native()); }

StoreError StoreError::io(std::filesystem::path path, std::error_code code) {
  return io(std::move(path), code, code.message());
}

StoreError StoreError::io(std::filesystem::path path, std::error_code code, std::string os_message) {
  // The failed field stays empty, which makes text() choose the "I/O error at" wording.
  return {Io{std::move(path), code, std::move(os_message)}};
}

StoreError StoreError::io_failed(std::string failed, std::filesystem::path path, std::error_code code) {
  return {Io{std::move(path), code, code.message(), std::move(failed)}};
}

StoreError StoreError::corrupt(std::filesystem::path path, std::string reason) {
  return {Corrupt{std::move(path), std::move(reason)}};
}

StoreError StoreError::newer_graph_format(std::uint32_t found, std::uint32_t supported) {
  return {NewerGraphFormat{found, supported}};
}

StoreError StoreError::unsafe_file_id(std::string id) { return {UnsafeFileId{std::move(id)}}; }
StoreError StoreError::message(std::string text) { return {Message{std::move(text)}}; }
StoreError StoreError::credential_store(std::string text) { return {CredentialStore{std::move(text)}}; }
StoreError StoreError::not_found(std::string text) { return {NotFound{std::move(text)}}; }
StoreError StoreError::already_exists(std::string text) { return {AlreadyExists{std::move(text)}}; }
StoreError StoreError::invalid_argument(std::string text) { return {InvalidArgument{std::move(text)}}; }

// kind() is the variant's index: the two lists must stay in step.
static_assert(std::variant_size_v<StoreError::Cause> ==
              static_cast<std::size_t>(StoreError::Kind::invalid_argument) + 1);
// not_found is index 6 in both lists. The size test alone would miss cases that trade places; this
// one catches a shift that reaches the middle.
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(StoreError::Kind::not_found), StoreError::Cause>,
                   StoreError::NotFound>);
// The last case is index 8 and the size is 9. A case appended to both lists must also take the
// place of invalid_argument in the size test above.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(StoreError::Kind::invalid_argument),
                                                        StoreError::Cause>,
                             StoreError::InvalidArgument>);

StoreError StoreError::in_file(std::filesystem::path path) && {
  // A path that is already there wins, so a second call further up cannot rename the file. The
  // error is consumed, as in std::move(error).in_file(path).
  if (auto* e = std::get_if<Corrupt>(&cause); e != nullptr && e->path.empty()) e->path = std::move(path);
  return std::move(*this);
}

std::string StoreError::text() const {
  // One overload for each alternative: std::visit does not compile when a case has none, so a new
  // case cannot be left without a text.
  struct Texts {
    std::string operator()(const Io& e) const {
      if (!e.failed.empty()) return fmt::format("{}: {}: {}", e.failed, path_text(e.path), e.os_message);
      return fmt::format("I/O error at {}: {}", path_text(e.path), e.os_message);
    }
    std::string operator()(const Corrupt& e) const {
      if (e.path.empty()) return "the stored file is corrupt: " + e.reason;
      return fmt::format("corrupt store file {}: {}", path_text(e.path), e.reason);
    }
    std::string operator()(const NewerGraphFormat& e) const {
      return fmt::format(
          "the app is older than its data — upgrade before touching the map (graph format {}, this build "
          "understands {})",
          e.found, e.supported);
    }
    std::string operator()(const UnsafeFileId& e) const { return "unsafe file id: " + quoted_id(e.id); }
    std::string operator()(const Message& e) const { return e.text; }
    std::string operator()(const CredentialStore& e) const { return e.text; }
    std::string operator()(const NotFound& e) const { return e.text; }
    std::string operator()(const AlreadyExists& e) const { return e.text; }
    std::string operator()(const InvalidArgument& e) const { return e.text; }
  };
  return std::visit(Texts{}, cause);
}

std::string StoreError::reason() const {
  if (const auto* e = std::get_if<Io>(&cause)) {
    // With failed as "cannot save" and the system's text "Disk full" this gives "cannot save: Disk
    // full".
    return (e->failed.empty() ? std::string("I/O error") : e->failed) + ": " + e->os_message;
  }
  if (const auto* e = std::get_if<Corrupt>(&cause)) return "the stored file is corrupt: " + e->reason;
  return text();
}

std::string StoreError::cause_text() const {
  if (const auto* e = std::get_if<Io>(&cause)) return e->os_message;
  if (const auto* e = std::get_if<Corrupt>(&cause)) return e->reason;
  return text();
}

}  // namespace corvanel::store
