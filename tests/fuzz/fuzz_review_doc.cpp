// review.json on any bytes: a document that reads must write a text that reads back and writes
// the same text again, so a save never changes what the next save writes. Its codecs check
// repeated keys and nesting as they read: a read from a document checked as a whole first must
// give the same document or the same refusal, at the same place. A review sitting alike.
#include "fuzz/fuzz_check.h"
#include "store/review/document.h"

using namespace corvanel;

namespace {

template <class T>
void require_same_refusal(const std::expected<T, base::JsonError>& read, const std::expected<T, base::JsonError>& checked) {
  FUZZ_REQUIRE(read.has_value() == checked.has_value());
  if (read) return;
  FUZZ_REQUIRE(read.error().message == checked.error().message);
  FUZZ_REQUIRE(read.error().line == checked.error().line);
  FUZZ_REQUIRE(read.error().column == checked.error().column);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto doc = store::review::read_review_doc_text(text);
  auto checked = base::read_json_document<store::review::ReviewDoc>(base::JsonDocument::parse(text));
  require_same_refusal(doc, checked);
  auto sitting = base::read_json<store::review::ExamSitting>(text);
  auto sitting_checked = base::read_json_document<store::review::ExamSitting>(base::JsonDocument::parse(text));
  require_same_refusal(sitting, sitting_checked);
  if (sitting) FUZZ_REQUIRE(base::encode_json_compact(*sitting) == base::encode_json_compact(*sitting_checked));
  if (!doc) return 0;
  const std::string written = store::review::review_doc_text(*doc);
  FUZZ_REQUIRE(store::review::review_doc_text(*checked) == written);
  auto back = store::review::read_review_doc_text(written);
  FUZZ_REQUIRE(back.has_value());
  FUZZ_REQUIRE(store::review::review_doc_text(*back) == written);
  return 0;
}
