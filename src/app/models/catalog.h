#pragma once
// The model list of the settings page (GET /api/models): the models the engine source offers,
// what each settings slot and background role resolves to, and which providers are usable.
// Before answering it refreshes what can change behind the learner's back: the ChatGPT
// account's live model list and the installed Claude Code program with its sign-in. Nothing
// is cached between calls; every call reads settings.json afresh.
//
//   auto answer = co_await build_model_catalog(services);   // never refuses
//
// The answer's keys, in this order: "models" (the engine source's rows), "defaults" (the
// strong slot), "rolePins" (researcher, demoBuilder, visualMaker, extractor, auditor: each
// {"model": {"provider", "id"}, "thinkingLevel", "slotUsed"} or null), "slots" (strong,
// cheap, vision) and "providers" ([{"id", "envVar", "keyPresent"}]: the key-based providers,
// "claude-cli", "chatgpt-subscription" when the ChatGPT manager exists, "openai-compat" when
// the custom endpoint has a base address, with "truncated" {"keptModels", "totalModels"} after
// them when the endpoint listed more models than are kept, engine::kKeptCustomModels).
#include "base/json.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace corvanel::app {

struct Services;

// A settings slot as the list reports it: {"model": the slot's model object as stored,
// "thinkingLevel": the slot's value as stored, or null}. Nothing when there is no slot or its
// "model" is not an object with a text "provider" and a text "id" (empty texts pass).
std::optional<Json> model_ref_json(const std::optional<Json>& slot);

[[nodiscard]] boost::asio::awaitable<Json> build_model_catalog(std::shared_ptr<Services> services);

}  // namespace corvanel::app
