/*
 * Changes settings.json in a read, change and save cycle, and holds the checks that refuse a bad
 * section value with a sentence for people. apply_settings_write is update_settings_document with
 * a change that swaps one section; the latter takes the lock, gets its base from
 * current_document_for_write, runs the change and hands the result to save_settings_document. The
 * save takes no lock itself, so code that calls it directly must hold settings_write_lock. The
 * write path does not run the checks: a caller has to do that first.
 */
#include "store/settings/settings_write.h"

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/log.h"
#include "store/jsonio.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace corvanel::store::settings {

namespace {

constexpr std::string_view kSettingsWriteLog = "corvanel_store::settings";

// This list and the next serve both their check and the "supported:" text of its refusal, so a
// name added here is accepted and shown at once.
constexpr std::array<std::string_view, 6> kToolKeys = {"research", "demo", "visual", "pdf", "scholar", "explain"};
constexpr std::array<std::string_view, 5> kAgentRoles = {"researcher", "demoBuilder", "visualMaker", "extractor",
                                                         "auditor"};

template <class Names>
std::string joined(const Names& names) {
  std::string text;
  for (std::string_view name : names) {
    // Testing the text so far keeps a comma off the front: "apa" and "mla" give "apa, mla".
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

std::string compact_json(const Json& value) { return base::encode_json_compact(value); }

// The current document as the base of a write: an empty object when there is no file; the
// normalised object when it reads; a damaged file is moved aside first. An I/O error refuses.
[[nodiscard]] std::expected<Json, StoreError> current_document_for_write(const std::filesystem::path& path) {
  auto bytes = detail::read_file(path);
  if (!bytes) {
    // Only a missing file counts as a fresh start. Going on from an empty object after another
    // read error would save over settings that are still on disk.
    if (bytes.error() == std::errc::no_such_file_or_directory) return Json::object();
    return std::unexpected(StoreError::io(path, bytes.error()));
  }
  auto value = base::parse_json(*bytes);
  if (value && value->is_object()) return normalize_settings_document(*value);
  // Parsing can fail, or succeed with a value such as an array; both count as damage, and the log
  // tells them apart.
  const std::string reason = value ? std::string("not a JSON object") : value.error().message;
  auto moved = set_aside_damaged_file(path);
  // If the damaged file cannot be moved aside the write is refused, because the save would replace
  // it and lose its contents.
  if (!moved) return std::unexpected(StoreError::io(path, moved.error()));
  log::warn(kSettingsWriteLog, "damaged settings set aside before a write path={} reason={} moved_to={}", path_text(path),
            reason, path_text(*moved));
  return Json::object();
}

StoreError below_floor(std::string_view key, std::uint64_t floor, std::string_view explanation) {
  return StoreError::invalid_argument(fmt::format("{} below the floor of {}: {}", key, floor, explanation));
}

}  // namespace

std::mutex& settings_write_lock() {
  // Built once, on first use, even when several threads arrive together. The mutex is not
  // recursive: a thread that holds it must not lock it again.
  static std::mutex lock;
  return lock;
}

bool is_settings_section(std::string_view name) {
  return std::ranges::find(kSettingsSections, name) != std::end(kSettingsSections);
}

std::string unknown_section_text(std::string_view name) {
  return fmt::format("unknown settings section {}; supported: {}", quoted_text(name), joined(kSettingsSections));
}

std::string quoted_text(std::string_view text) { return compact_json(Json(std::string(text))); }

std::expected<Json, StoreError> save_settings_document(const std::filesystem::path& settings_path,
                                                       const Json& document) {
  // Works on a copy and stamps the version after normalising, so the stamp is written whatever the
  // document held. The caller gets this copy back, not a fresh read of the file.
  Json saved = normalize_settings_document(document);
  saved["version"] = 1u;  // in place when present, else appended
  std::string text = base::encode_json_pretty(saved);
  // A section nested as deep as a request may be sits one level lower in the file: written,
  // it would make every setting unreadable.
  if (detail::json_nesting(text) > base::kJsonMaxDepth) {
    return std::unexpected(StoreError::message("the settings nest deeper than " +
                                               std::to_string(base::kJsonMaxDepth) +
                                               " levels and could not be read back; they were not saved"));
  }
  text.push_back('\n');
  if (auto written = detail::replace_file(settings_path, text, FileMode::normal); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return saved;
}

std::expected<Json, StoreError> update_settings_document(const std::filesystem::path& settings_path,
                                                         const DocumentChange& change) {
  // Held until the function returns, so that read, change and save form one step. Without it two
  // writers could start from the same document, and the later save would drop the earlier one's
  // section. The change runs under this lock and must not call update_settings_document or
  // apply_settings_write, which lock the same mutex.
  std::lock_guard hold(settings_write_lock());
  auto document = current_document_for_write(settings_path);
  if (!document) return std::unexpected(std::move(document.error()));
  // A change may refuse with the document half edited: only the copy in memory is touched, and
  // this return comes before the save.
  if (auto changed = change(*document); !changed) return std::unexpected(std::move(changed.error()));
  return save_settings_document(settings_path, *document);
}

std::expected<Json, StoreError> apply_settings_write(const std::filesystem::path& settings_path,
                                                     std::string_view section, Json value) {
  // Tested before the lock and the file are touched, so an unknown name costs no read and moves no
  // damaged file aside.
  if (!is_settings_section(section)) {
    return std::unexpected(StoreError::invalid_argument(unknown_section_text(section)));
  }
  return update_settings_document(settings_path, [&](Json& document) -> std::expected<void, StoreError> {
    // Moving the value out relies on update_settings_document calling the change at most once. The
    // section is replaced, not merged: keys absent from the new value are not carried over.
    document[std::string(section)] = std::move(value);
    return {};
  });
}

// Both model.provider and model.id must be present as strings; anything else falls through to the
// refusal. Only the types are looked at, not whether such a provider or model exists.
std::optional<StoreError> check_slot_model(const Json& slot) {
  if (slot.is_object()) {
    const auto model = slot.find("model");
    if (model != slot.end() && model->is_object()) {
      const auto provider = model->find("provider");
      const auto id = model->find("id");
      if (provider != model->end() && provider->is_string() && id != model->end() && id->is_string()) {
        return std::nullopt;
      }
    }
  }
  return StoreError::invalid_argument("a settings slot write must carry a model (a thinking level alone cannot run)");
}

std::optional<StoreError> check_color(std::string_view text) {
  if (is_color_text(text)) return std::nullopt;
  return StoreError::invalid_argument(fmt::format("invalid color {}: colors are 3- or 6-digit hex", quoted_text(text)));
}

// A value that is not an object passes, since this check is about key names alone. The first
// unknown key ends the loop, so a refusal names one key.
std::optional<StoreError> check_tool_keys(const Json& tools) {
  if (!tools.is_object()) return std::nullopt;
  for (const auto& [key, value] : tools.items()) {
    if (std::ranges::find(kToolKeys, key) == kToolKeys.end()) {
      return StoreError::invalid_argument(
          fmt::format("unknown tool key {}; supported: {}", quoted_text(key), joined(kToolKeys)));
    }
  }
  return std::nullopt;
}

// Works as check_tool_keys does, on the role names. The match is exact, so "Auditor" is refused.
std::optional<StoreError> check_agent_roles(const Json& models) {
  if (!models.is_object()) return std::nullopt;
  for (const auto& [key, value] : models.items()) {
    if (std::ranges::find(kAgentRoles, key) == kAgentRoles.end()) {
      return StoreError::invalid_argument(
          fmt::format("unknown agent role {}; supported: {}", quoted_text(key), joined(kAgentRoles)));
    }
  }
  return std::nullopt;
}

// The accepted names are the keys of parse_citation_style in the citation tool; a style added to
// one belongs in the other. Printing the value as JSON lets the refusal name a non-string such as
// 5 too.
std::optional<StoreError> check_citation_style(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "apa" || text == "mla" || text == "chicago") return std::nullopt;
  }
  return StoreError::invalid_argument(
      fmt::format("unknown citation style {}; supported: apa, mla, chicago", compact_json(value)));
}

// The floor itself passes: 500 is accepted, 499 refused. The number stands in the test and in the
// message, so change both.
std::optional<StoreError> check_extraction_chunk_floor(std::uint64_t tokens) {
  if (tokens >= 500) return std::nullopt;
  return below_floor("graph.extractionChunkTokens", 500,
                     "every extraction run pays a fixed graph-carrying prompt overhead — sub-floor budgets burn "
                     "money on penny-batches");
}

std::optional<StoreError> check_compaction_threshold_floor(std::uint64_t tokens) {
  if (tokens >= 32'000) return std::nullopt;
  return below_floor("compaction.thresholdTokens", 32'000,
                     "compaction keeps a ~20k-token recent tail — smaller budgets would re-summarize the tail every "
                     "turn");
}

}  // namespace corvanel::store::settings
