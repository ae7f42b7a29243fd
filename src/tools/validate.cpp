/*
 * Repairs tool arguments and checks them, refusing a schema that uses a keyword from its unchecked
 * list. schema_fault and keyword_fault walk the schema first and return the first reason it cannot
 * be used; only then does Checker walk schema and arguments together, reading the rules without
 * testing their shape again. Checker writes into a list its creator owns. check_tool_arguments
 * keeps a schema fault apart from argument errors, while validate_tool_arguments folds both into
 * one list.
 */
#include "tools/validate.h"

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/unicode.h"

#include <array>
#include <cmath>
#include <optional>

namespace corvanel::tools {
namespace {

constexpr std::string_view kValidateLog = "corvanel_tools::validate";
// Assertions of JSON Schema this validator does not check: a schema using one is refused (and
// logged) rather than silently checked in part.
constexpr std::array<std::string_view, 22> kUncheckedKeywords = {
    "$ref", "$dynamicRef", "allOf", "oneOf", "not", "if", "const", "pattern", "patternProperties", "format",
    "exclusiveMinimum", "exclusiveMaximum", "multipleOf", "uniqueItems", "contains", "prefixItems",
    "additionalItems", "propertyNames", "minProperties", "maxProperties", "dependentRequired", "dependencies"};
constexpr std::array<std::string_view, 7> kTypeNames = {"null", "boolean", "object", "array", "number", "integer", "string"};

std::string compact(const Json& value) { return base::encode_json_compact(value); }

// Drops the parser's error: a text that does not parse is simply left unrepaired.
std::optional<Json> parse_text(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// ---- Reading the schema: every form the check below relies on, or the reason it cannot. ----

bool is_count(const Json& value) {
  if (value.is_number_unsigned()) return true;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 0;
  // A whole float such as 8.0 is accepted as a count, which is why count_of has a float branch;
  // 2.5 and -1.0 are refused.
  if (value.is_number_float()) {
    double d = value.get<double>();
    return d >= 0 && std::trunc(d) == d;
  }
  return false;
}

bool is_type_name(const Json& value) {
  if (!value.is_string()) return false;
  const auto& name = value.get_ref<const std::string&>();
  for (auto known : kTypeNames) {
    if (name == known) return true;
  }
  return false;
}

// Declared ahead because keyword_fault and schema_fault call each other for nested schemas.
std::optional<std::string> schema_fault(const Json& schema, const std::string& at);

// Returns the reason the keyword cannot be used, or nothing when it can, so an empty optional is
// the good outcome. The path names the place in the schema, for example /properties/tags/minItems.
std::optional<std::string> keyword_fault(const std::string& keyword, const Json& value, const std::string& at) {
  const std::string where = at + "/" + keyword;
  if (keyword == "type") {
    if (is_type_name(value)) return std::nullopt;
    if (value.is_array() && !value.empty()) {
      for (const auto& item : value) {
        // Names the offending element rather than the whole list.
        if (!is_type_name(item)) return where + ": " + compact(item) + " is not a type name";
      }
      return std::nullopt;
    }
    return where + ": " + compact(value) + " is not a type name or a list of them";
  }
  if (keyword == "properties") {
    if (!value.is_object()) return where + ": " + compact(value) + " is not an object";
    for (const auto& [name, member] : value.items()) {
      if (auto fault = schema_fault(member, where + "/" + name)) return fault;
    }
    return std::nullopt;
  }
  if (keyword == "required") {
    if (!value.is_array()) return where + ": " + compact(value) + " is not an array";
    for (const auto& item : value) {
      if (!item.is_string()) return where + ": " + compact(item) + " is not a string";
    }
    return std::nullopt;
  }
  if (keyword == "enum") {
    if (!value.is_array()) return where + ": " + compact(value) + " is not an array";
    return std::nullopt;
  }
  if (keyword == "items") {
    // Lists of item schemas (tuples) are not a form the tool schemas use.
    if (value.is_array()) return where + ": lists of item schemas are not supported";
    return schema_fault(value, where);
  }
  if (keyword == "additionalProperties") return schema_fault(value, where);
  if (keyword == "anyOf") {
    // An empty list is refused because the check needs one passing option, so every value would
    // fail.
    if (!value.is_array() || value.empty()) return where + ": " + compact(value) + " is not a non-empty array";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto fault = schema_fault(value[i], where + "/" + std::to_string(i))) return fault;
    }
    return std::nullopt;
  }
  if (keyword == "minItems" || keyword == "maxItems" || keyword == "minLength" || keyword == "maxLength") {
    if (!is_count(value)) return where + ": " + compact(value) + " is not a non-negative integer";
    return std::nullopt;
  }
  if (keyword == "minimum" || keyword == "maximum") {
    if (!value.is_number()) return where + ": " + compact(value) + " is not a number";
    return std::nullopt;
  }
  // To support one of these keywords, give it a shape case above and a branch in Checker, and take
  // it off the list. Taking it off alone would let schemas use it with no effect.
  for (auto unchecked : kUncheckedKeywords) {
    if (keyword == unchecked) return where + ": the keyword is not supported";
  }
  // Names that are neither handled nor listed, such as description, pass and have no effect on the
  // check.
  return std::nullopt;
}

std::optional<std::string> schema_fault(const Json& schema, const std::string& at) {
  // A boolean is a complete schema: true lets every value through and false none.
  if (schema.is_boolean()) return std::nullopt;
  if (!schema.is_object()) return (at.empty() ? "the schema" : at) + std::string(": ") + compact(schema) + " is not a schema";
  for (const auto& [keyword, value] : schema.items()) {
    // The first fault ends the walk, since one is enough to refuse the schema.
    if (auto fault = keyword_fault(keyword, value, at)) return fault;
  }
  return std::nullopt;
}

// ---- The check. ----

bool is_integer(const Json& value) {
  if (value.is_number_integer()) return true;  // signed and unsigned
  if (!value.is_number_float()) return false;
  double d = value.get<double>();
  // Lets 2.0 pass as an integer and 2.5 fail. Infinity equals its own truncation, so isfinite has
  // to exclude it.
  return std::isfinite(d) && std::trunc(d) == d;
}

// The final false is for names outside the known types, which schema_fault has already refused in
// a schema that reaches the check.
bool has_type(const Json& value, std::string_view name) {
  if (name == "null") return value.is_null();
  if (name == "boolean") return value.is_boolean();
  if (name == "object") return value.is_object();
  if (name == "array") return value.is_array();
  if (name == "number") return value.is_number();
  if (name == "integer") return is_integer(value);
  if (name == "string") return value.is_string();
  return false;
}

// Lets integers and floats be compared with each other, such as 3 against a bound of 2.5.
double number_of(const Json& value) { return value.get<double>(); }

// JSON equality as the schemas mean it: objects compare without regard to member order, and
// 1 equals 1.0.
bool json_equal(const Json& a, const Json& b) {
  // Numbers come before the type comparison below, which would call 1 and 1.0 different kinds. Two
  // integers are compared as integers; a pair with a float in it goes through double.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return number_of(a) == number_of(b);
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    // Equal sizes are needed before both arrays can be read with one index.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Member names are unique within an object, so with equal sizes it is enough to find every
    // member of one in the other. Looking them up by name is what makes the order irrelevant.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !json_equal(value, *other)) return false;
    }
    return true;
  }
  // Left for strings, booleans and null, where both sides are now known to have the same type.
  return a == b;
}

std::string pointer_token(std::string_view key) {
  // Escapes a member name for use in a JSON Pointer, so a slash in it is not taken for a step:
  // docs/a~b becomes docs~1a~0b.
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::string plural(std::uint64_t count, std::string_view word) {
  // Gives "1 item" but "0 items" and "3 items".
  std::string out = std::to_string(count);
  out += ' ';
  out += word;
  if (count != 1) out += 's';
  return out;
}

std::uint64_t count_of(const Json& value) {
  if (value.is_number_float()) return static_cast<std::uint64_t>(value.get<double>());
  return value.get<std::uint64_t>();
}

std::string number_text(const Json& value) { return compact(value); }

// Checks a value against a schema that schema_fault found usable; on another schema the typed
// reads here could throw. Errors are appended as the walk meets them and the walk continues, so
// one run reports every mismatch.
class Checker {
 public:
  explicit Checker(std::vector<std::string>& errors) : errors_(errors) {}

  void check(const Json& schema, const Json& value, const std::string& at) {
    if (schema.is_boolean()) {
      // Reached, for example, by a property whose schema is false: sending that property at all is
      // the error.
      if (!schema.get<bool>()) add(at, "False schema does not allow " + compact(value));
      return;
    }
    for (const auto& [keyword, rule] : schema.items()) keyword_check(schema, keyword, rule, value, at);
  }

  // Tries one anyOf option with a list of its own, so errors from an option that fails are thrown
  // away and do not reach the caller.
  bool passes(const Json& schema, const Json& value) {
    std::vector<std::string> errors;
    Checker inner(errors);
    inner.check(schema, value, "");
    return errors.empty();
  }

 private:
  void add(const std::string& at, std::string message) {
    errors_.push_back(at.empty() ? std::move(message) : at + ": " + message);
  }

  // Applies one rule to one value. The enclosing schema is passed along because
  // additionalProperties needs the properties beside it. Rules for one kind of value return
  // quietly on other kinds, leaving the type rule to report the mismatch.
  void keyword_check(const Json& schema, const std::string& keyword, const Json& rule, const Json& value, const std::string& at) {
    if (keyword == "type") {
      if (rule.is_string()) {
        const auto& name = rule.get_ref<const std::string&>();
        if (!has_type(value, name)) add(at, compact(value) + " is not of type \"" + name + "\"");
        return;
      }
      std::string names;
      for (const auto& name : rule) {
        // The first match ends the check and discards the names gathered so far, which serve only
        // the error text.
        if (has_type(value, name.get_ref<const std::string&>())) return;
        if (!names.empty()) names += ", ";
        names += compact(name);
      }
      add(at, compact(value) + " is not of types " + names);
    } else if (keyword == "properties") {
      if (!value.is_object()) return;
      for (const auto& [name, property] : rule.items()) {
        auto member = value.find(name);
        // Members that were not sent are skipped; whether they may be absent is for required to
        // say.
        if (member != value.end()) check(property, *member, at + "/" + pointer_token(name));
      }
    } else if (keyword == "additionalProperties") {
      if (!value.is_object()) return;
      const Json* listed = nullptr;
      // Stays null when the schema lists no properties, and then every member of the value is
      // additional.
      if (auto properties = schema.find("properties"); properties != schema.end()) listed = &*properties;
      std::vector<std::string> extra;
      for (const auto& [name, member] : value.items()) {
        if (listed != nullptr && listed->contains(name)) continue;
        // Only a false rule gathers names, so all the extra keys share one error. Otherwise each
        // extra member is checked against the rule; a rule of true returns from check at once.
        if (rule.is_boolean() && !rule.get<bool>()) {
          extra.push_back(name);
        } else {
          check(rule, member, at + "/" + pointer_token(name));
        }
      }
      if (extra.empty()) return;
      std::string names;
      for (const auto& name : extra) {
        if (!names.empty()) names += ", ";
        names += "'" + name + "'";
      }
      add(at, "Additional properties are not allowed (" + names + (extra.size() == 1 ? " was" : " were") + " unexpected)");
    } else if (keyword == "required") {
      if (!value.is_object()) return;
      for (const auto& name : rule) {
        if (!value.contains(name.get_ref<const std::string&>())) add(at, compact(name) + " is a required property");
      }
    } else if (keyword == "enum") {
      for (const auto& option : rule) {
        // Uses json_equal so that an enum of [1, 2] accepts 1.0.
        if (json_equal(option, value)) return;
      }
      add(at, compact(value) + " is not one of " + compact(rule));
    } else if (keyword == "items") {
      if (!value.is_array()) return;
      // The index is part of the location, counted from zero: the third element of tags is
      // /tags/2.
      for (std::size_t i = 0; i < value.size(); ++i) check(rule, value[i], at + "/" + std::to_string(i));
    } else if (keyword == "minItems") {
      if (value.is_array() && value.size() < count_of(rule)) add(at, compact(value) + " has less than " + plural(count_of(rule), "item"));
    } else if (keyword == "maxItems") {
      if (value.is_array() && value.size() > count_of(rule)) add(at, compact(value) + " has more than " + plural(count_of(rule), "item"));
    } else if (keyword == "minLength") {
      // The limit applies to what count_scalars returns, not to the byte size of the string.
      if (value.is_string() && base::count_scalars(value.get_ref<const std::string&>()) < count_of(rule)) {
        add(at, compact(value) + " is shorter than " + plural(count_of(rule), "character"));
      }
    } else if (keyword == "maxLength") {
      if (value.is_string() && base::count_scalars(value.get_ref<const std::string&>()) > count_of(rule)) {
        add(at, compact(value) + " is longer than " + plural(count_of(rule), "character"));
      }
    } else if (keyword == "minimum") {
      // The bound itself is allowed: with a minimum of 1, the value 1 passes and 0 is reported.
      if (value.is_number() && number_of(value) < number_of(rule)) add(at, compact(value) + " is less than the minimum of " + number_text(rule));
    } else if (keyword == "maximum") {
      if (value.is_number() && number_of(value) > number_of(rule)) add(at, compact(value) + " is greater than the maximum of " + number_text(rule));
    } else if (keyword == "anyOf") {
      for (const auto& option : rule) {
        // Options are tried in order up to the first that passes. If none does, the value gets a
        // single error that does not say why each option failed.
        if (passes(option, value)) return;
      }
      add(at, compact(value) + " is not valid under any of the schemas listed in the 'anyOf' keyword");
    }
  }

  // Belongs to the creator of the Checker and must outlive it.
  std::vector<std::string>& errors_;
};

}  // namespace

// Accepts any Json and answers false where no type can be read, so it can be used on a schema that
// has not been checked.
bool schema_type_is(const Json& schema, std::string_view name) {
  if (!schema.is_object()) return false;
  auto type = schema.find("type");
  if (type == schema.end()) return false;
  if (type->is_string()) return type->get_ref<const std::string&>() == name;
  if (type->is_array()) {
    for (const auto& item : *type) {
      // The string test guards get_ref, which would throw on a list element of another kind.
      if (item.is_string() && item.get_ref<const std::string&>() == name) return true;
    }
  }
  return false;
}

Json coerce_tool_arguments(Json arguments, const Json& schema) {
  if (arguments.is_string() && schema_type_is(schema, "object")) {
    auto parsed = parse_text(arguments.get_ref<const std::string&>());
    // Returns the original string when its text is not an object, so the check reports what was
    // really sent.
    if (!parsed || !parsed->is_object()) return arguments;
    arguments = std::move(*parsed);
  }
  if (!arguments.is_object() || !schema.is_object()) return arguments;
  auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return arguments;
  for (auto& [key, value] : arguments.items()) {
    // Only strings are repaired, and only in the top-level members; a number sent for a string
    // property is left for the check to report.
    if (!value.is_string()) continue;
    auto property = properties->find(key);
    if (property == properties->end()) continue;
    // Refers into value, so it must not be read after value is replaced below.
    const auto& text = value.get_ref<const std::string&>();
    // Array takes precedence: a property declared as both array and object is replaced only when
    // its text parses to an array.
    const bool wants_array = schema_type_is(*property, "array");
    if (wants_array || schema_type_is(*property, "object")) {
      auto parsed = parse_text(text);
      if (parsed && (wants_array ? parsed->is_array() : parsed->is_object())) value = std::move(*parsed);
    } else if (schema_type_is(*property, "string") && text.size() >= 2 && text.front() == '"' && text.back() == '"') {
      // Removes one level of quoting: a text that is itself "abc" with its quotes becomes abc. A
      // quoted text that does not parse to a string stays whole.
      auto parsed = parse_text(text);
      if (parsed && parsed->is_string()) value = std::move(*parsed);
    }
  }
  return arguments;
}

// Has two kinds of outcome: an error means the schema itself was refused and the arguments were
// never looked at, while a list holds the argument errors and is empty when they pass.
std::expected<std::vector<std::string>, std::string> check_tool_arguments(const Json& schema, const Json& arguments) {
  if (auto fault = schema_fault(schema, "")) {
    std::string text = "tool schema failed to compile: " + *fault;
    // The text goes in as an argument, not as the format, because it can contain braces from the
    // schema's JSON.
    log::error(kValidateLog, "{}", text);
    return std::unexpected(std::move(text));
  }
  std::vector<std::string> errors;
  Checker(errors).check(schema, arguments, "");
  return errors;
}

std::vector<std::string> validate_tool_arguments(const Json& schema, const Json& arguments) {
  auto checked = check_tool_arguments(schema, arguments);
  // A refused schema becomes the only entry, so an empty list always means the arguments were
  // checked and passed. Callers that must tell the two cases apart use check_tool_arguments.
  if (!checked) return {std::move(checked.error())};
  return std::move(*checked);
}

}  // namespace corvanel::tools
