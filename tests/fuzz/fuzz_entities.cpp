// Entity decoding on any bytes: never longer than its input, and a text without "&" comes back
// unchanged.
#include "fuzz/fuzz_check.h"
#include "tools/openstax/entity.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto decoded = tools::openstax::decode_entities(text);
  FUZZ_REQUIRE(decoded.size() <= text.size());
  if (text.find('&') == std::string_view::npos) FUZZ_REQUIRE(decoded == text);
  return 0;
}
