#pragma once
// The relay of extraction progress to the application's event bus, which the state starts
// beside the registry (api/state.cpp). Its own header so that the registry's header reaches
// only the files that use it.
#include "agents/extraction/registry.h"
#include "app/event_bus.h"

#include <boost/asio/awaitable.hpp>

namespace corvanel::api {

// Publishes every extraction event on the bus as activity-changed, followed by record-changed
// for the source after a batch's end; a receiver that fell behind publishes activity-changed.
// Ends when the registry's channel closes.
boost::asio::awaitable<void> relay_extraction_progress(agents::extraction::ExtractionEventReceiver progress,
                                                       app::EventBus events);

}  // namespace corvanel::api
