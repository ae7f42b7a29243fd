#pragma once
// The time zone the review schedule counts days in. The scheduler comes with the review
// routes; until then a host may already hand a zone source to the core
// (CoreConfig::review_zone), which keeps it for the review store; without one the store
// will use the host's own zone.
#include <memory>

namespace corvanel::store {

class ZoneSource {
 public:
  virtual ~ZoneSource() = default;
};

using ZoneSourcePtr = std::shared_ptr<const ZoneSource>;

}  // namespace corvanel::store
