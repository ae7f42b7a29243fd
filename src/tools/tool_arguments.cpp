/*
 * Repairs the arguments of a tool call against the tool's schema, then validates them in two
 * passes. check_schema walks the schema first and proves the shape of the keyword values that
 * Validator reads, so Validator can fetch them without testing again; the two must change
 * together. Validator then walks schema and arguments side by side, carrying the location reached
 * and gathering errors in one list. Coercion runs on its own and may meet a schema nobody has
 * checked yet, so it tests each form before reading it.
 */
#include "tools/tool_arguments.h"

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/unicode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <utility>

namespace corvanel::tools {

namespace {

// The parser's error is dropped, because callers answer unparsable text by leaving the value as it
// was.
std::optional<Json> parse_whole(const std::string& text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// ---- repair ----

void coerce_property(Json& value, const Json& property_schema) {
  // The caller has made sure that value holds a string; get_ref throws on another kind. The text
  // refers into value, so it must not be read once value has been assigned.
  const std::string& text = value.get_ref<const std::string&>();
  if (schema_type_is(property_schema, "array") || schema_type_is(property_schema, "object")) {
    auto parsed = parse_whole(text);
    if (!parsed) return;
    // Array is tested first, so a property declared as both array and object is repaired from
    // array text only. Text of the wrong kind stays a string, and validation then reports it as
    // the model sent it.
    const bool wanted = schema_type_is(property_schema, "array") ? parsed->is_array() : parsed->is_object();
    if (wanted) value = std::move(*parsed);
    return;
  }
  // The size test keeps a lone quote character, which is both front and back, from passing as a
  // quoted string. A seven-character text made of "hello" with its quotes becomes the five
  // characters inside them.
  if (schema_type_is(property_schema, "string") && text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    auto parsed = parse_whole(text);
    if (parsed && parsed->is_string()) value = std::move(*parsed);
  }
}

// ---- schema check ----

constexpr std::string_view kTypeNames[] = {"null", "boolean", "object", "array", "number", "string", "integer"};

// The string test must come first, as get_ref throws on other kinds. Serves both a single type
// name and the elements of a list.
bool known_type(const Json& name) {
  return name.is_string() &&
         std::ranges::find(kTypeNames, name.get_ref<const std::string&>()) != std::end(kTypeNames);
}

// Json keeps signed and unsigned integers as separate kinds, so both are tested. 8 passes, -1 and
// 8.0 do not; Validator later reads these limits as unsigned numbers.
bool is_count(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Declared ahead because check_keyword and check_schema call each other for nested schemas.
std::expected<void, std::string> check_schema(const Json& schema, const std::string& at);

// Checks one keyword's value and goes down into the schemas it holds. The path runs through the
// schema, not the arguments: a text as lower bound of limit is reported at
// /properties/limit/minimum.
std::expected<void, std::string> check_keyword(const std::string& key, const Json& value, const std::string& at) {
  const std::string here = at + "/" + key;
  if (key == "type") {
    if (known_type(value)) return {};
    // An empty list is refused, since no value could match it and the resulting error would have
    // no type to name.
    if (value.is_array() && !value.empty() && std::ranges::all_of(value, known_type)) return {};
    return std::unexpected(here + ": " + base::encode_json_compact(value) + " is not a valid type");
  }
  if (key == "required") {
    if (value.is_array() && std::ranges::all_of(value, [](const Json& v) { return v.is_string(); })) return {};
    return std::unexpected(here + ": " + base::encode_json_compact(value) + " is not an array of strings");
  }
  if (key == "properties") {
    if (!value.is_object()) return std::unexpected(here + ": " + base::encode_json_compact(value) + " is not an object");
    for (const auto& [name, property] : value.items()) {
      if (auto checked = check_schema(property, here + "/" + name); !checked) return checked;
    }
    return {};
  }
  // Both take one schema, either an object or a boolean. A list of schemas under items therefore
  // ends as "is not a schema".
  if (key == "additionalProperties" || key == "items") return check_schema(value, here);
  if (key == "anyOf") {
    // With no options none could pass, so an empty list would reject every value.
    if (!value.is_array() || value.empty())
      return std::unexpected(here + ": " + base::encode_json_compact(value) + " is not a non-empty array");
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto checked = check_schema(value[i], here + "/" + std::to_string(i)); !checked) return checked;
    }
    return {};
  }
  if (key == "enum") {
    // The options may be any JSON values, so only the outer array is checked.
    if (value.is_array()) return {};
    return std::unexpected(here + ": " + base::encode_json_compact(value) + " is not an array");
  }
  if (key == "minLength" || key == "maxLength" || key == "minItems" || key == "maxItems") {
    if (is_count(value)) return {};
    return std::unexpected(here + ": " + base::encode_json_compact(value) + " is not a non-negative integer");
  }
  if (key == "minimum" || key == "maximum") {
    if (value.is_number()) return {};
    return std::unexpected(here + ": " + base::encode_json_compact(value) + " is not a number");
  }
  // A keyword without a case above passes here and has no branch in Validator either. One that is
  // added there needs its shape check here first.
  return {};
}

// Stops at the first fault, unlike Validator, which goes on collecting.
std::expected<void, std::string> check_schema(const Json& schema, const std::string& at) {
  // A boolean is a complete schema: true accepts every value, false none.
  if (schema.is_boolean()) return {};
  if (!schema.is_object()) {
    return std::unexpected((at.empty() ? std::string("schema") : at) + ": " + base::encode_json_compact(schema) +
                           " is not a schema");
  }
  for (const auto& [key, value] : schema.items()) {
    if (auto checked = check_keyword(key, value, at); !checked) return checked;
  }
  return {};
}

// ---- validation ----

std::string pointer_token(std::string_view key) {
  // Escapes a member name for a JSON Pointer location, where a slash separates the steps: a/b
  // becomes a~1b and a~b becomes a~0b. Each input character is mapped once, so the tilde of an
  // escape is not escaped again.
  std::string token;
  for (char c : key) {
    if (c == '~') {
      token += "~0";
    } else if (c == '/') {
      token += "~1";
    } else {
      token += c;
    }
  }
  return token;
}

bool has_type(const Json& instance, std::string_view type) {
  if (type == "null") return instance.is_null();
  if (type == "boolean") return instance.is_boolean();
  if (type == "object") return instance.is_object();
  if (type == "array") return instance.is_array();
  if (type == "number") return instance.is_number();
  if (type == "string") return instance.is_string();
  if (type == "integer") {
    // A float with no fraction also counts as an integer: 3.0 passes, 3.5 does not. Infinity
    // equals its own truncation, so it has to be ruled out by isfinite.
    if (instance.is_number_integer()) return true;
    if (!instance.is_number_float()) return false;
    const double value = instance.get<double>();
    return std::isfinite(value) && std::trunc(value) == value;
  }
  return false;
}

// Only a count of one takes the singular: "0 items", "1 item", "2 items".
std::string plural(std::uint64_t count, std::string_view word) {
  return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

// Bounds and arguments may mix integers and floats; as doubles, 3 can be compared with a bound of
// 2.5.
double as_double(const Json& value) { return value.get<double>(); }

// Collects every mismatch between a value and a schema. The schema must have passed check_schema,
// because the get, get_ref and at calls here throw on a malformed one. Recursive calls append to
// the same errors, so one instance serves one check.
class Validator {
 public:
  std::vector<std::string> errors;

  void validate(const Json& schema, const Json& instance, const std::string& location) {
    if (schema.is_boolean()) {
      if (!schema.get<bool>()) add(location, "False schema does not allow " + show(instance));
      return;
    }
    // Keywords in name order, as the validator always reported them.
    std::vector<std::string> keys;
    for (const auto& [key, value] : schema.items()) keys.push_back(key);
    std::ranges::sort(keys);
    // Sorting puts additionalProperties before required, and required before type. A call with an
    // unknown key and a missing one therefore reports the unknown key first.
    for (const std::string& key : keys) keyword(schema, key, schema.at(key), instance, location);
  }

  // Tries a schema without reporting: a fresh Validator takes the errors, so those of a failed
  // anyOf option never reach this instance's list.
  bool valid(const Json& schema, const Json& instance) {
    Validator inner;
    inner.validate(schema, instance, "");
    return inner.errors.empty();
  }

 private:
  static std::string show(const Json& value) { return base::encode_json_compact(value); }

  void add(const std::string& location, std::string message) {
    errors.push_back(location.empty() ? std::move(message) : location + ": " + message);
  }

  // Applies one keyword. It gets the whole schema because additionalProperties depends on its
  // sibling properties. Keywords meant for one kind of value skip the others, so a string sent
  // where an object is declared is reported by type, not by required as well.
  void keyword(const Json& schema, const std::string& key, const Json& value, const Json& instance,
               const std::string& location) {
    if (key == "type") {
      if (value.is_string()) {
        if (!has_type(instance, value.get_ref<const std::string&>()))
          add(location, show(instance) + " is not of type " + show(value));
        return;
      }
      // One matching type is enough; the names are joined only for the error.
      if (std::ranges::any_of(value, [&](const Json& t) { return has_type(instance, t.get_ref<const std::string&>()); }))
        return;
      std::string names;
      for (const Json& t : value) names += (names.empty() ? "" : ", ") + show(t);
      add(location, show(instance) + " is not of types " + names);
    } else if (key == "required" && instance.is_object()) {
      for (const Json& name : value) {
        if (!instance.contains(name.get_ref<const std::string&>())) add(location, show(name) + " is a required property");
      }
    } else if (key == "properties" && instance.is_object()) {
      std::vector<std::string> names;
      for (const auto& [name, property] : value.items()) names.push_back(name);
      std::ranges::sort(names);
      for (const std::string& name : names) {
        // An absent property is no error here; required reports it if it must be there.
        auto it = instance.find(name);
        if (it != instance.end()) validate(value.at(name), *it, location + "/" + pointer_token(name));
      }
    } else if (key == "additionalProperties" && instance.is_object()) {
      // Without a properties keyword the pointer stays null and every member counts as additional.
      const Json* properties = schema.contains("properties") ? &schema.at("properties") : nullptr;
      std::vector<std::string> extra;
      for (const auto& [name, member] : instance.items()) {
        if (properties && properties->is_object() && properties->contains(name)) continue;
        // A false rule gathers the names for a single error, such as ('a', 'b' were unexpected).
        // Under true nothing is gathered, and a schema rule checks each extra member at its own
        // location.
        if (value.is_boolean()) {
          if (!value.get<bool>()) extra.push_back(name);
        } else {
          validate(value, member, location + "/" + pointer_token(name));
        }
      }
      if (extra.empty()) return;
      std::string listed;
      for (const std::string& name : extra) listed += (listed.empty() ? "'" : ", '") + name + "'";
      add(location, "Additional properties are not allowed (" + listed +
                        (extra.size() == 1 ? " was unexpected)" : " were unexpected)"));
    } else if (key == "items" && instance.is_array()) {
      for (std::size_t i = 0; i < instance.size(); ++i) validate(value, instance[i], location + "/" + std::to_string(i));
    } else if (key == "enum") {
      if (std::ranges::find(value, instance) == value.end()) add(location, show(instance) + " is not one of " + show(value));
    } else if (key == "anyOf") {
      // The value gets one error for the whole keyword, however many options it failed.
      if (std::ranges::none_of(value, [&](const Json& option) { return valid(option, instance); }))
        add(location, show(instance) + " is not valid under any of the schemas listed in the 'anyOf' keyword");
    } else if ((key == "minLength" || key == "maxLength") && instance.is_string()) {
      const std::uint64_t limit = value.get<std::uint64_t>();
      // Length comes from count_scalars and not from the byte size of the string.
      const std::uint64_t length = base::count_scalars(instance.get_ref<const std::string&>());
      if (key == "minLength" && length < limit) add(location, show(instance) + " is shorter than " + plural(limit, "character"));
      if (key == "maxLength" && length > limit) add(location, show(instance) + " is longer than " + plural(limit, "character"));
    } else if ((key == "minItems" || key == "maxItems") && instance.is_array()) {
      const std::uint64_t limit = value.get<std::uint64_t>();
      if (key == "minItems" && instance.size() < limit) add(location, show(instance) + " has less than " + plural(limit, "item"));
      if (key == "maxItems" && instance.size() > limit) add(location, show(instance) + " has more than " + plural(limit, "item"));
    } else if (key == "minimum" && instance.is_number()) {
      // Bounds are inclusive: an argument equal to the minimum or maximum passes.
      if (as_double(instance) < as_double(value)) add(location, show(instance) + " is less than the minimum of " + show(value));
    } else if (key == "maximum" && instance.is_number()) {
      if (as_double(instance) > as_double(value)) add(location, show(instance) + " is greater than the maximum of " + show(value));
    }
  }
};

}  // namespace

// A boolean schema, or one without a type, answers false, so callers may pass any Json. A type of
// ["string", "null"] answers true for either name.
bool schema_type_is(const Json& schema, std::string_view name) {
  if (!schema.is_object()) return false;
  auto it = schema.find("type");
  if (it == schema.end()) return false;
  if (it->is_string()) return it->get_ref<const std::string&>() == name;
  if (it->is_array()) {
    // Coercion calls this before the schema is checked, so list elements may be of any kind.
    return std::ranges::any_of(*it, [&](const Json& t) { return t.is_string() && t.get_ref<const std::string&>() == name; });
  }
  return false;
}

Json coerce_tool_arguments(Json arguments, const Json& schema) {
  if (arguments.is_string() && schema_type_is(schema, "object")) {
    auto parsed = parse_whole(arguments.get_ref<const std::string&>());
    // Text that is not an object goes back unchanged, leaving validation to report the original
    // string.
    if (!parsed || !parsed->is_object()) return arguments;
    // The parsed object goes on to the property repair, so two layers can be undone: the text
    // {"ids": "[1,2]"} becomes an object, then ids, if declared an array, becomes [1,2]. Deeper
    // levels are not repaired.
    arguments = std::move(*parsed);
  }
  if (!arguments.is_object()) return arguments;
  auto properties = schema.is_object() ? schema.find("properties") : schema.end();
  if (!schema.is_object() || properties == schema.end() || !properties->is_object()) return arguments;
  for (auto& [key, value] : arguments.items()) {
    auto property = properties->find(key);
    if (property == properties->end() || !value.is_string()) continue;
    // Replaces the value in place without adding or removing members, so the iteration stays
    // valid.
    coerce_property(value, *property);
  }
  return arguments;
}

std::optional<std::vector<std::string>> validate_tool_arguments(const Json& schema, const Json& arguments) {
  // Must run before the Validator, whose reads rely on it.
  if (auto checked = check_schema(schema, ""); !checked) {
    log::error("corvanel_tools::validate", "tool schema failed to compile: {}", checked.error());
    return std::nullopt;
  }
  Validator validator;
  validator.validate(schema, arguments, "");
  if (validator.errors.empty()) return std::nullopt;
  // The list is a member of a local object, so without the move it would be copied.
  return std::move(validator.errors);
}

}  // namespace corvanel::tools
