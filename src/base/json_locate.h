#pragma once
// A plain recursive-descent JSON scanner used only after simdjson has refused a text or a
// record: it finds where the fault is (simdjson reports only what kind of fault), where a
// member path begins, and which integer literals are too wide for 64 bits. Internal to the
// JSON reader.
#include "base/json_read.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::base::detail {

struct JsonScanFault {
  std::size_t offset;
  std::string message;
};

struct JsonNumberSpan {
  std::size_t begin;
  std::size_t end;
};

struct JsonScanResult {
  std::optional<JsonScanFault> fault;
  // The end offsets of integer literals that fit neither 64-bit type.
  std::vector<std::size_t> wide_integer_ends;
  // Number literals that no double holds (1e400), when the scan was asked to list them rather
  // than fault on them.
  std::vector<JsonNumberSpan> unheld_numbers;
  // Where each \u escape of a lone surrogate begins (its backslash; six bytes), in text order,
  // when the scan was asked to list them rather than fault on them.
  std::vector<std::size_t> lone_surrogates;
};

// What a scan lists instead of faulting on.
struct JsonScanListing {
  bool unheld_numbers = false;
  bool lone_surrogates = false;
};

JsonScanResult scan_json(std::string_view text, std::size_t max_depth, JsonScanListing listing = {});

// The offset at which the value at `path` starts in a well-formed text.
std::optional<std::size_t> find_json_value(std::string_view text, const std::vector<JsonPathSegment>& path);

struct LineColumn {
  std::size_t line;
  std::size_t column;
};
LineColumn line_column_at(std::string_view text, std::size_t offset);

}  // namespace corvanel::base::detail
