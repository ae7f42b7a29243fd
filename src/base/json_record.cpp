/*
 * Words the refusals of a record read: a kind mismatch becomes a sentence, stored in the context
 * with an empty path for the callers to fill.
 */
#include "base/json_record.h"

namespace corvanel::base {
namespace {

std::string_view kind_name(JsonNode::Kind kind) {
  switch (kind) {
    case JsonNode::Kind::null: return "null";
    case JsonNode::Kind::boolean: return "a boolean";
    // Signedness is not told apart: -1 read into an unsigned field gives "expected an unsigned
    // integer, found an integer".
    case JsonNode::Kind::unsigned_integer:
    case JsonNode::Kind::signed_integer: return "an integer";
    case JsonNode::Kind::floating: return "a float";
    case JsonNode::Kind::string: return "a string";
    case JsonNode::Kind::array: return "an array";
    case JsonNode::Kind::object: return "an object";
  }
  return "a value";
}

}  // namespace

bool JsonReadContext::fail(std::string message) {
  message_ = std::move(message);
  // Callers append keys and indices from the failing value outward, so leftovers of an earlier
  // failure would corrupt the path.
  reversed_path_.clear();
  return false;
}

bool JsonReadContext::expected(std::string_view what, JsonNode found) {
  std::string message = "expected ";
  message += what;
  message += ", found ";
  message += kind_name(found.kind());
  return fail(std::move(message));
}

}  // namespace corvanel::base
