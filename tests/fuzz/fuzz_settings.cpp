// settings.json on any bytes, read as the program reads it: parsed, normalised (types checked,
// numbers brought into range, unknown keys kept) and turned into the typed view. Normalising is
// a fixed point: the normalised document, written and read back, normalises to itself.
#include "base/json_read.h"
#include "base/json_write.h"
#include "fuzz/fuzz_check.h"
#include "store/settings/settings_view.h"
#include "store/settings/settings_write.h"

using namespace corvanel;
namespace settings = corvanel::store::settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = base::parse_json(fuzz::as_text(data, size));
  if (!value) return 0;
  Json normalized = settings::normalize_settings_document(*value);
  FUZZ_REQUIRE(normalized.is_object());
  FUZZ_REQUIRE(settings::normalize_settings_document(normalized) == normalized);
  auto reread = base::parse_json(base::encode_json_pretty(normalized));
  FUZZ_REQUIRE(reread.has_value());
  FUZZ_REQUIRE(settings::normalize_settings_document(*reread) == normalized);

  std::optional<Json> document = value->is_object() ? std::optional<Json>(normalized) : std::nullopt;
  settings::SettingsView view = settings::settings_from_document(document);
  FUZZ_REQUIRE(view.prose_font_size >= 12 && view.prose_font_size <= 24);
  FUZZ_REQUIRE(view.heading_weight >= 100 && view.heading_weight <= 900);
  FUZZ_REQUIRE(view.extraction_chunk_tokens >= 500);
  FUZZ_REQUIRE(view.compaction_threshold_tokens >= 32'000);
  if (view.bold_color) (void)settings::is_color_text(*view.bold_color);

  // The section checks a settings write makes, on whatever the sections hold.
  if (value->is_object()) {
    for (const auto& [key, section] : value->items()) {
      (void)settings::is_settings_section(key);
      (void)settings::check_slot_model(section);
      (void)settings::check_tool_keys(section);
      (void)settings::check_agent_roles(section);
      (void)settings::check_citation_style(section);
      if (section.is_string()) (void)settings::check_color(section.get_ref<const std::string&>());
    }
  }
  return 0;
}
