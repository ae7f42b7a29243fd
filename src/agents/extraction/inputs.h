#pragma once
// What a batch prepares before its parts run: the extractor and auditor engines, the chat it
// extracts from, the passages of a chat stretch, the stretches of an imported notes text and
// the source key of an imported file; and `ExtractionError`, why a chat batch did not run.
#include "agents/extraction/registry.h"
#include "agents/roles/role_model.h"
#include "engine/engine.h"
#include "store/session/coverage.h"
#include "store/session/record.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanel::agents::extraction {

// The models cannot serve the extractor or the auditor (a refusal, or an engine that would not
// open).
struct ExtractionRefused {
  roles::RoleModelFailure failure;
};
struct ChatNotFound {};
// A stored file could not be read; `text` is the store error's display text.
struct ExtractionStoreFailure {
  std::string text;
};
using ExtractionError = std::variant<ExtractionRefused, ChatNotFound, ExtractionStoreFailure>;

// The refusal's sentence, "chat not found", or the store error's text.
std::string extraction_error_text(const ExtractionError& error);
// The refusal's code ("models_not_configured", "provider_key_missing", "vision_not_supported",
// "engine_unavailable"); none for the others.
std::optional<std::string> extraction_error_code(const ExtractionError& error);

struct ExtractionEngines {
  engine::EnginePtr extractor;
  engine::EnginePtr auditor;
};

// Reads the settings once. When the extractor's or the auditor's slots name no model, one
// refusal names every missing tier (each once, the extractor's first) and nothing is opened;
// otherwise the extractor, then the auditor is opened, and the first failure is answered.
std::expected<ExtractionEngines, roles::RoleModelFailure> resolve_extraction_engines(const ExtractionRegistry& registry);

// The chat's record from the registry's chat store: ChatNotFound when there is none, the store
// failure's text when it cannot be read. Blocking file work.
std::expected<store::session::SessionRecord, ExtractionError> load_session_for_run(const ExtractionRegistry& registry,
                                                                                   std::string_view chat_id);

// What the extractor reads of a chat stretch: each message as "TEACHER [<id>]", a line feed and
// its lines joined with line feeds; messages joined with an empty line between them.
std::string render_chunk_passages(const std::vector<store::session::CoverageUnit>& units);

// Cuts a notes text into stretches of about `token_budget` estimated tokens (a line of n bytes
// weighs n / 4 rounded up, an empty line 1). Lines are never split; a carriage return before a
// line feed is dropped; blank lines that would open a stretch are left out; a stretch with no
// text is never emitted.
std::vector<std::string> chunk_notes_text(std::string_view text, std::uint64_t token_budget);

// "src_" and the first 8 bytes of the SHA-256 of the path's bytes, as 16 lower-case hex digits.
std::string import_source_id(std::string_view path);

}  // namespace corvanel::agents::extraction
