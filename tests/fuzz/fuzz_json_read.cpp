// The strict JSON reader on any bytes. A text it accepts must survive both of our layouts: the
// compact and the pretty text read back to the same value, the pretty text is that of the
// value read back, and the document walk agrees with the value.
#include "base/json_read.h"
#include "base/json_write.h"
#include "fuzz/fuzz_check.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

using namespace corvanel;

namespace {

std::size_t depth_of(const Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

// Whether no object in the value holds a key twice (the reader builds objects without merging).
bool keys_are_distinct(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string_view> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
  }
  if (!value.is_structured()) return true;
  return std::all_of(value.begin(), value.end(), [](const Json& item) { return keys_are_distinct(item); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  auto value = base::parse_json(text);
  auto document = base::JsonDocument::parse(text);
  // A text the document keeps is parsed where it lies, with the same outcome.
  auto kept = base::JsonDocument::parse_owned(std::string(text));
  FUZZ_REQUIRE(value.has_value() == document.has_value());
  FUZZ_REQUIRE(value.has_value() == kept.has_value());
  if (!value) {
    FUZZ_REQUIRE(!value.error().message.empty());
    FUZZ_REQUIRE(value.error().message == document.error().message);
    FUZZ_REQUIRE(value.error().message == kept.error().message);
    return 0;
  }
  FUZZ_REQUIRE(document->root().to_json() == *value);
  FUZZ_REQUIRE(kept->root().to_json() == *value);
  FUZZ_REQUIRE(depth_of(*value) <= base::kJsonMaxDepth);
  FUZZ_REQUIRE(keys_are_distinct(*value));

  std::string compact = base::encode_json_compact(*value);
  FUZZ_REQUIRE(compact.find('\n') == std::string::npos);
  auto compact_back = base::parse_json(compact);
  FUZZ_REQUIRE(compact_back.has_value());
  FUZZ_REQUIRE(*compact_back == *value);

  std::string pretty = base::encode_json_pretty(*value);
  auto pretty_back = base::parse_json(pretty);
  FUZZ_REQUIRE(pretty_back.has_value());
  FUZZ_REQUIRE(*pretty_back == *value);
  FUZZ_REQUIRE(base::encode_json_pretty(*pretty_back) == pretty);
  return 0;
}
