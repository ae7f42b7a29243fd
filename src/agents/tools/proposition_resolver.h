#pragma once
// What the practice tools ask of the knowledge map: the exact proposition id a text denotes.
// A turn supplies one when it can; without it the tools take ids as given.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::agents::tools {

class PropositionResolver {
 public:
  virtual ~PropositionResolver() = default;
  // The exact proposition identifier `id` denotes, or none when it denotes none.
  virtual std::optional<std::string> resolve(std::string_view id) const = 0;
};

using PropositionResolverPtr = std::shared_ptr<const PropositionResolver>;

}  // namespace corvanel::agents::tools
