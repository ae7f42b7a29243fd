#pragma once
// Slots in the prompt text files: "{{name}}" marks where a builder inserts a value.
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvanel::agents::prompts {

struct Slot {
  std::string_view name;
  std::string_view value;
};

// The template with each "{{name}}" replaced by the value of the slot of that name. Values
// are inserted as they are and never scanned for slots themselves (a stored text that holds
// "{{x}}" stays as it is); a marker without a slot is left in place.
std::string fill_template(std::string_view text, std::initializer_list<Slot> slots);

}  // namespace corvanel::agents::prompts
