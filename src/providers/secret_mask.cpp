/*
 * Keeps a set of distinct secrets and replaces them in a text in a single scan. The order add
 * maintains is what lets apply settle for the first match it finds.
 */
#include "providers/secret_mask.h"

#include "base/unicode.h"

#include <algorithm>

namespace corvanel::providers {

void SecretMask::add(std::string_view secret) {
  // A key with a trailing newline is stored in both forms; one without outer white space gives the
  // same form twice, and the second is skipped.
  for (std::string_view form : {secret, base::trim(secret)}) {
    if (form.empty() || std::ranges::find(secrets_, form) != secrets_.end()) continue;
    secrets_.emplace_back(form);
  }
  // With abc tried before abcdef, the text abcdef would become [redacted]def and leave the tail
  // readable.
  std::ranges::stable_sort(secrets_, std::ranges::greater{}, &std::string::size);
}

std::string SecretMask::apply(std::string_view text) const {
  if (secrets_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    const auto found = std::ranges::find_if(secrets_, [&](const std::string& s) { return rest.starts_with(s); });
    if (found != secrets_.end()) {
      out += kRedactedSecret;
      i += found->size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

void SecretMask::apply(engine::EngineEvent& event) const {
  if (secrets_.empty()) return;
  if (auto* failed = std::get_if<engine::Failed>(&event.value)) failed->error.message = apply(failed->error.message);
}

}  // namespace corvanel::providers
