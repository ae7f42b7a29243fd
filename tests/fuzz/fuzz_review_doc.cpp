// review.json on any bytes: a document that reads must write a text that reads back and writes
// the same text again, so a save never changes what the next save writes.
#include "fuzz/fuzz_check.h"
#include "store/review/document.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = store::review::read_review_doc_text(fuzz::as_text(data, size));
  if (!doc) return 0;
  const std::string written = store::review::review_doc_text(*doc);
  auto back = store::review::read_review_doc_text(written);
  FUZZ_REQUIRE(back.has_value());
  FUZZ_REQUIRE(store::review::review_doc_text(*back) == written);
  return 0;
}
