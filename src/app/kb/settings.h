#pragma once
// What the learner's page does with the knowledge-base integration: reads its view, switches it
// on or off, and rotates its bearer token. Each takes the integration's lock for its whole run
// (across the old server's stop and the new one's bind), so the three and the boot start never
// interleave.
//
//   std::string view = co_await read_kb_integration(services.kb);    // JSON text; never fails
//   auto on = co_await switch_kb_integration(services.kb, body);     // {enabled: boolean}
//   auto rotated = co_await rotate_kb_integration_token(services.kb);
//
// The view: {enabled, running, url, port, token, portChanged, error}. The url and the port are
// shown while the record is on and a server runs or a port is remembered; the token while the
// record is on and a token can be read.
//
// Whatever fails, the running server's token is the stored one: a rotation applies the new
// token to the server once it is stored (in the keychain, or with the record saved), never
// before, and never leaves a stored token the server refuses.
#include "app/refusal.h"
#include "base/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvanel::store {
struct KbRecord;
}

namespace corvanel::app {

struct KbIntegration;
struct KbRunning;
struct KbError;

// The view of the record and the slot, with the token read for it (none: shown as null).
Json kb_integration_view(const store::KbRecord& record, const KbRunning& running,
                         const std::optional<std::string>& token);

// Disabled: 409 kb_disabled; StartFailed: 409 kb_start_failed; a file's failure as a store
// failure; any other failure 500 with its text.
Refusal kb_refusal(const KbError& error);

// The view as JSON text. While no change runs it is the text the last one left (unless the
// server it shows has ended since): reading it takes neither the lock nor a file.
boost::asio::awaitable<std::string> read_kb_integration(std::shared_ptr<KbIntegration> integration);

// The body must carry {enabled: boolean} (other keys are ignored), else 400 and nothing is
// read or changed. On: (re)starts the server on the remembered port or a new one; off: stops
// it. The record is saved in every case after it was read; a file that cannot be read refuses
// before anything changes.
boost::asio::awaitable<std::expected<Json, Refusal>> switch_kb_integration(std::shared_ptr<KbIntegration> integration,
                                                                           Json body);

// A new token, stored, saved and applied to the running server; 409 kb_disabled while off.
boost::asio::awaitable<std::expected<Json, Refusal>> rotate_kb_integration_token(
    std::shared_ptr<KbIntegration> integration);

}  // namespace corvanel::app
