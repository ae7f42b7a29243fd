#include "shell/updater/release_version.h"

#include "base/unicode.h"
#include "providers/connections/release_manifest.h"

namespace corvanel::shell::updater {
namespace {

std::string_view release_text(std::string_view text) {
  text = base::trim(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

}  // namespace

bool same_release_version(std::string_view a, std::string_view b) {
  a = release_text(a);
  b = release_text(b);
  // The reader trims again; a remainder that still has white space at an end is no version.
  auto strict = [](std::string_view text) {
    return base::trim(text) == text ? providers::connections::parse_release_version(text) : std::nullopt;
  };
  const auto left = strict(a);
  const auto right = strict(b);
  if (left && right)
    return left->major == right->major && left->minor == right->minor && left->patch == right->patch &&
           left->pre_release == right->pre_release && left->build == right->build;
  return a == b;
}

}  // namespace corvanel::shell::updater
