#include "app/event_bus.h"

#include <utility>

namespace corvanel::app {

std::size_t publish_event(const EventBus& bus, AppEvent event) { return bus.send(std::move(event)); }

}  // namespace corvanel::app
