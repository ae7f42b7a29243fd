/*
 * Reads settings in two passes. The normalize functions rebuild the JSON document section by
 * section, keeping known keys only when their values have the right type, then adding keys they do
 * not know. settings_from_document then starts from the defaults and overwrites each field for
 * which the document holds a usable value. SettingsProvider runs both passes on each call and
 * keeps only the path, so a saved change shows up at the next call. A value rejected in the first
 * pass is simply absent in the second, which is how its default comes to apply.
 */
#include "store/settings/settings_view.h"

#include "store/jsonio.h"
#include "store/settings/settings_write.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <limits>

namespace corvanel::store::settings {

namespace {

using Names = std::initializer_list<std::string_view>;

bool listed(Names names, std::string_view key) { return std::ranges::find(names, key) != names.end(); }

// A value of the first two number kinds that fits a signed 64-bit integer.
std::optional<std::int64_t> as_integer(const Json& value) {
  // The unsigned test must come first: is_number_integer is also true for unsigned values, and
  // reading one above the signed maximum that way would change its value.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Too large a number counts as no integer at all, so callers drop it instead of clamping it to
    // their upper bound.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Negative numbers and fractions give nothing, so -1 is dropped and not raised to a floor.
std::optional<std::uint64_t> as_unsigned(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return std::nullopt;
}

// Call this last in a normalizer. It puts foreign keys after the known ones, and the known list
// keeps a rejected value from slipping back in unchanged. A key named there but not handled by the
// normalizer is therefore removed from the document.
void copy_unknown_keys(Json& out, const Json& in, Names known) {
  for (const auto& [key, value] : in.items()) {
    if (listed(known, key) || out.contains(key)) continue;
    out[key] = value;
  }
}

void keep_bool_entry(Json& out, const Json& in, std::string_view key) {
  if (const Json* v = find_member(in, key); v && v->is_boolean()) out[std::string(key)] = *v;
}

void keep_string_entry(Json& out, const Json& in, std::string_view key) {
  if (const Json* v = find_member(in, key); v && v->is_string()) out[std::string(key)] = *v;
}

// An explicit null is kept as a valid "no colour", while a malformed string is dropped. Both leave
// the view's optional colour empty.
void keep_color_entry(Json& out, const Json& in, std::string_view key) {
  const Json* v = find_member(in, key);
  if (v && (v->is_null() || (v->is_string() && is_color_text(v->get_ref<const std::string&>())))) {
    out[std::string(key)] = *v;
  }
}

// Moves out-of-range numbers to the nearest bound: for 12 to 24, 30 becomes 24 and -5 becomes 12.
// A fraction such as 16.5 is dropped. The lower bound must not be negative, because the result is
// stored as unsigned.
void keep_clamped_integer(Json& out, const Json& in, std::string_view key, std::int64_t lo, std::int64_t hi) {
  const Json* v = find_member(in, key);
  if (!v) return;
  if (const auto n = as_integer(*v)) out[std::string(key)] = static_cast<std::uint64_t>(std::clamp(*n, lo, hi));
}

// Has a lower limit only: with a floor of 500, 200 becomes 500 and 9000 stays.
void keep_raised_unsigned(Json& out, const Json& in, std::string_view key, std::uint64_t floor) {
  const Json* v = find_member(in, key);
  if (!v) return;
  if (const auto n = as_unsigned(*v)) out[std::string(key)] = std::max(*n, floor);
}

// A slot that is not an object is left out, and an object is stored in its normalized form, even
// if that is empty.
void keep_slot(Json& out, const Json& in, std::string_view key) {
  const Json* v = find_member(in, key);
  if (!v) return;
  if (auto slot = normalize_model_slot(*v)) out[std::string(key)] = std::move(*slot);
}

Json normalize_enabled_object(const Json& value) {
  Json out = Json::object();
  keep_bool_entry(out, value, "enabled");
  copy_unknown_keys(out, value, {"enabled"});
  return out;
}

Json normalize_agent_models(const Json& value) {
  // One list serves both the loop and the unknown-key filter, so a new role added here is
  // normalized and not also copied raw.
  const Names roles = {"researcher", "demoBuilder", "visualMaker", "extractor", "auditor"};
  Json out = Json::object();
  for (std::string_view role : roles) keep_slot(out, value, role);
  copy_unknown_keys(out, value, roles);
  return out;
}

Json normalize_md_rendering(const Json& value) {
  Json out = Json::object();
  keep_clamped_integer(out, value, "headingWeight", 100, 900);
  keep_color_entry(out, value, "boldColor");
  keep_color_entry(out, value, "italicColor");
  copy_unknown_keys(out, value, {"headingWeight", "boldColor", "italicColor"});
  return out;
}

// The match is exact and case-sensitive: "APA" is refused. Both passes use this test.
bool is_citation_style(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text == "chicago" || text == "apa" || text == "mla";
}

// Walks objects from the top; null when any step is missing or not an object.
const Json* at_path(const Json& document, Names path) {
  const Json* node = &document;
  for (std::string_view step : path) {
    // An empty path returns the document itself; otherwise each step looks inside the member found
    // by the step before.
    node = find_member(*node, step);
    if (!node) return nullptr;
  }
  return node;
}

// Like the other read helpers, leaves the target untouched when the member is missing or of the
// wrong type. The target must already hold its default.
void read_bool(const Json& document, Names path, bool& target) {
  if (const Json* v = at_path(document, path); v && v->is_boolean()) target = v->get<bool>();
}

void read_text(const Json& document, Names path, std::optional<std::string>& target) {
  if (const Json* v = at_path(document, path); v && v->is_string()) target = v->get<std::string>();
}

void read_clamped(const Json& document, Names path, std::int64_t lo, std::int64_t hi, std::int64_t& target) {
  const Json* v = at_path(document, path);
  if (!v) return;
  if (const auto n = as_integer(*v)) target = std::clamp(*n, lo, hi);
}

void read_raised(const Json& document, Names path, std::uint64_t floor, std::uint64_t& target) {
  const Json* v = at_path(document, path);
  if (!v) return;
  if (const auto n = as_unsigned(*v)) target = std::max(*n, floor);
}

// Makes no type check: a stored null gives an optional that holds a JSON null, which differs from
// an empty optional.
void read_any(const Json& document, Names path, std::optional<Json>& target) {
  if (const Json* v = at_path(document, path)) target = *v;
}

}  // namespace

bool is_color_text(std::string_view text) {
  // The length test comes first, so the first character is never read from an empty string. "#1aF"
  // passes; "#12345" fails on length.
  if ((text.size() != 4 && text.size() != 7) || text[0] != '#') return false;
  return std::ranges::all_of(text.substr(1), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Returns nothing only for a non-object. An object with no usable members still gives a slot,
// possibly an empty one.
std::optional<Json> normalize_model_slot(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Json out = Json::object();
  if (const Json* model = find_member(value, "model"); model && model->is_object()) {
    const Json* provider = find_member(*model, "provider");
    const Json* id = find_member(*model, "id");
    // Provider and id stand or fall together: with either missing or not a string, the whole model
    // entry is left out. The entry is rebuilt from these two, so other keys inside it are not
    // kept.
    if (provider && provider->is_string() && id && id->is_string()) {
      out["model"] = Json{{"provider", *provider}, {"id", *id}};
    }
  }
  keep_string_entry(out, value, "thinkingLevel");
  copy_unknown_keys(out, value, {"model", "thinkingLevel"});
  return out;
}

Json normalize_models_section(const Json& value) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  keep_slot(out, value, "strong");
  keep_slot(out, value, "cheap");
  keep_slot(out, value, "vision");
  keep_bool_entry(out, value, "studentFallback");
  copy_unknown_keys(out, value, {"strong", "cheap", "vision", "studentFallback"});
  return out;
}

// Sub-objects of the wrong type are skipped and not replaced by empty ones, so a missing "tools"
// stays missing in the result.
Json normalize_agent_section(const Json& value) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  if (const Json* models = find_member(value, "models"); models && models->is_object()) {
    out["models"] = normalize_agent_models(*models);
  }
  if (const Json* tools = find_member(value, "tools"); tools && tools->is_object()) {
    Json kept = Json::object();
    for (const auto& [key, entry] : tools->items()) {
      // Filters by value type, not by name: a boolean under an unfamiliar tool name survives,
      // while "demo": "yes" is dropped and the view keeps its default.
      if (entry.is_boolean()) kept[key] = entry;
    }
    out["tools"] = std::move(kept);
  }
  for (const char* key : {"graphTools", "remoteReader"}) {
    if (const Json* v = find_member(value, key); v && v->is_object()) out[key] = normalize_enabled_object(*v);
  }
  if (const Json* style = find_member(value, "citationStyle"); style && is_citation_style(*style)) {
    out["citationStyle"] = *style;
  }
  // "search" and "prompts" have no branch above, so naming them here removes them from the
  // normalized section.
  copy_unknown_keys(out, value, {"models", "tools", "search", "graphTools", "remoteReader", "prompts", "citationStyle"});
  return out;
}

Json normalize_appearance_section(const Json& value) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  if (const Json* mode = find_member(value, "mode"); mode && mode->is_string()) {
    const auto& text = mode->get_ref<const std::string&>();
    // Any other string is dropped here, and since "mode" is a known key, it is not copied back
    // below.
    if (text == "light" || text == "dark") out["mode"] = text;
  }
  keep_color_entry(out, value, "background");
  keep_string_entry(out, value, "fontFamily");
  keep_clamped_integer(out, value, "proseFontSize", 12, 24);
  keep_bool_entry(out, value, "sessionNameSerif");
  if (const Json* md = find_member(value, "mdRendering"); md && md->is_object()) out["mdRendering"] = normalize_md_rendering(*md);
  copy_unknown_keys(out, value,
                    {"mode", "background", "fontFamily", "proseFontSize", "sessionNameSerif", "mdRendering"});
  return out;
}

Json normalize_graph_section(const Json& value) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  keep_bool_entry(out, value, "enabled");
  keep_bool_entry(out, value, "rendering");
  // The floor must match the one in settings_from_document. A missing key stays missing; the
  // default of 4096 comes from SettingsView and is not written into the document.
  keep_raised_unsigned(out, value, "extractionChunkTokens", 500);
  copy_unknown_keys(out, value, {"enabled", "rendering", "extractionChunkTokens"});
  return out;
}

Json normalize_compaction_section(const Json& value) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  keep_raised_unsigned(out, value, "thresholdTokens", 32'000);
  copy_unknown_keys(out, value, {"thresholdTokens"});
  return out;
}

Json normalize_custom_provider_section(const Json& value) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  keep_string_entry(out, value, "baseUrl");
  if (const Json* mode = find_member(value, "authMode"); mode && mode->is_string()) {
    const auto& text = mode->get_ref<const std::string&>();
    if (text == "apiKey" || text == "keyless") out["authMode"] = text;
  }
  // Only the outer type is checked for these lists and for "overrides"; their contents are copied
  // as they stand.
  for (const char* key : {"models", "manualModels"}) {
    if (const Json* v = find_member(value, key); v && v->is_array()) out[key] = *v;
  }
  if (const Json* v = find_member(value, "overrides"); v && v->is_object()) out["overrides"] = *v;
  keep_string_entry(out, value, "credentialBindingId");
  copy_unknown_keys(out, value,
                    {"baseUrl", "authMode", "models", "manualModels", "overrides", "credentialBindingId"});
  return out;
}

// Builds the result in a set order: version, the sections in table order, then unknown top-level
// keys.
Json normalize_settings_document(const Json& value) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  if (const Json* version = find_member(value, "version"); version && version->is_number_unsigned()) {
    out["version"] = *version;
  }
  using Normalizer = Json (*)(const Json&);
  // To add a section, give it a row here and also name it in the list below. Without the name, a
  // section that is not an object would be copied through raw.
  constexpr std::pair<const char*, Normalizer> sections[] = {
      {"models", &normalize_models_section},         {"agent", &normalize_agent_section},
      {"appearance", &normalize_appearance_section}, {"graph", &normalize_graph_section},
      {"compaction", &normalize_compaction_section}, {"customProvider", &normalize_custom_provider_section},
  };
  for (const auto& [name, normalize] : sections) {
    if (const Json* section = find_member(value, name); section && section->is_object()) out[name] = normalize(*section);
  }
  // "chat" is named without being handled, so it is dropped.
  copy_unknown_keys(out, value,
                    {"models", "agent", "appearance", "graph", "compaction", "customProvider", "version", "chat"});
  return out;
}

SettingsView default_settings() { return SettingsView{}; }

// Accepts documents that have not been normalized too, so it makes its own type and range checks.
// It never fails: an empty document gives the same view as an absent one.
SettingsView settings_from_document(const std::optional<Json>& document) {
  SettingsView view = default_settings();
  if (!document) return view;
  const Json& d = *document;
  read_any(d, {"models", "strong"}, view.strong_slot);
  read_any(d, {"models", "cheap"}, view.cheap_slot);
  read_any(d, {"models", "vision"}, view.vision_slot);
  read_bool(d, {"models", "studentFallback"}, view.student_fallback);
  // Needs the object check because consumers get this field as plain JSON with an empty object as
  // default; a null here would otherwise replace it.
  if (const Json* models = at_path(d, {"agent", "models"}); models && models->is_object()) view.agent_models = *models;
  read_bool(d, {"agent", "tools", "research"}, view.agent_tools.research);
  read_bool(d, {"agent", "tools", "demo"}, view.agent_tools.demo);
  read_bool(d, {"agent", "tools", "visual"}, view.agent_tools.visual);
  read_bool(d, {"agent", "tools", "pdf"}, view.agent_tools.pdf);
  read_bool(d, {"agent", "tools", "scholar"}, view.agent_tools.scholar);
  read_bool(d, {"agent", "tools", "explain"}, view.agent_tools.explain);
  read_bool(d, {"agent", "graphTools", "enabled"}, view.graph_tools_enabled);
  read_bool(d, {"agent", "remoteReader", "enabled"}, view.remote_reader_enabled);
  if (const Json* style = at_path(d, {"agent", "citationStyle"}); style && is_citation_style(*style)) {
    view.citation_style = style->get<std::string>();
  }
  if (const Json* mode = at_path(d, {"appearance", "mode"}); mode && mode->is_string()) {
    view.appearance_mode = mode->get<std::string>();
  }
  read_text(d, {"appearance", "background"}, view.background);
  read_text(d, {"appearance", "fontFamily"}, view.font_family);
  // Repeats the bounds of the normalizer. Change both together, or the document and the view can
  // disagree.
  read_clamped(d, {"appearance", "proseFontSize"}, 12, 24, view.prose_font_size);
  read_bool(d, {"appearance", "sessionNameSerif"}, view.session_name_serif);
  read_clamped(d, {"appearance", "mdRendering", "headingWeight"}, 100, 900, view.heading_weight);
  read_text(d, {"appearance", "mdRendering", "boldColor"}, view.bold_color);
  read_text(d, {"appearance", "mdRendering", "italicColor"}, view.italic_color);
  read_bool(d, {"graph", "enabled"}, view.graph_enabled);
  read_bool(d, {"graph", "rendering"}, view.graph_rendering);
  read_raised(d, {"graph", "extractionChunkTokens"}, 500, view.extraction_chunk_tokens);
  // A stored 10000 reads as 32000, while a missing or negative value leaves the default of 150000.
  read_raised(d, {"compaction", "thresholdTokens"}, 32'000, view.compaction_threshold_tokens);
  if (const Json* custom = at_path(d, {"customProvider"})) view.custom_provider = *custom;
  return view;
}

std::optional<Json> read_settings_document(const std::filesystem::path& settings_path) {
  auto document = read_json_value_setting_aside(settings_path, settings_write_lock());
  // Valid JSON with another top-level type, such as an array, counts as no document, and
  // current_settings then returns the defaults.
  if (!document || !document->is_object()) return std::nullopt;
  return normalize_settings_document(*document);
}

SettingsProvider::SettingsProvider(std::filesystem::path settings_path) : settings_path_(std::move(settings_path)) {}

// Reads the file on each call, so two calls can give different settings. Take one view and reuse
// it where the values must agree. The read takes the settings write lock as read_settings_document
// describes, so do not call this while holding it.
SettingsView SettingsProvider::current_settings() const {
  return settings_from_document(read_settings_document(settings_path_));
}

// Units step by 1024: 1023 gives "1023 bytes", 1024 gives "1.0 KB" and 1572864 gives "1.5 MB". GB
// is the last unit, so larger sizes just get a larger number.
std::string human_size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKb = 1024;
  constexpr std::uint64_t kMb = kKb * 1024;
  constexpr std::uint64_t kGb = kMb * 1024;
  if (bytes < kKb) return fmt::format("{} bytes", bytes);
  // Converted before dividing so that the decimal survives; integer division would turn 1536 bytes
  // into 1 KB instead of 1.5.
  const auto size = static_cast<double>(bytes);
  if (bytes < kMb) return fmt::format("{:.1f} KB", size / kKb);
  if (bytes < kGb) return fmt::format("{:.1f} MB", size / kMb);
  return fmt::format("{:.1f} GB", size / kGb);
}

}  // namespace corvanel::store::settings
