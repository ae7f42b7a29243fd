#include "agents/extraction/inputs.h"

#include "base/crypto.h"
#include "base/ids.h"

#include <algorithm>

namespace corvanel::agents::extraction {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string extraction_error_text(const ExtractionError& error) {
  return std::visit(Overloaded{
                        [](const ExtractionRefused& refused) { return roles::role_model_failure_text(refused.failure); },
                        [](const ChatNotFound&) { return std::string("chat not found"); },
                        [](const ExtractionStoreFailure& failure) { return failure.text; },
                    },
                    error);
}

std::optional<std::string> extraction_error_code(const ExtractionError& error) {
  if (const auto* refused = std::get_if<ExtractionRefused>(&error)) {
    return std::string(roles::role_model_failure_code(refused->failure));
  }
  return std::nullopt;
}

std::expected<ExtractionEngines, roles::RoleModelFailure> resolve_extraction_engines(const ExtractionRegistry& registry) {
  const store::settings::SettingsView settings = registry.settings();
  std::vector<refusal::ModelTier> missing;
  for (roles::ModelRole role : {roles::ModelRole::extractor, roles::ModelRole::auditor}) {
    const auto choice = roles::role_model_candidates(settings, role);
    if (const auto* gap = std::get_if<roles::MissingTier>(&choice)) {
      if (std::ranges::find(missing, gap->tier) == missing.end()) missing.push_back(gap->tier);
    }
  }
  if (!missing.empty()) return std::unexpected(refusal::Refusal(refusal::ModelsNotConfigured{std::move(missing)}));
  if (!registry.engines) {
    return std::unexpected(roles::EngineOpenFailed{"extractor", "no engine source in this build"});
  }
  auto extractor = roles::resolve_role_model(*registry.engines, settings, roles::ModelRole::extractor);
  if (!extractor) return std::unexpected(std::move(extractor.error()));
  auto auditor = roles::resolve_role_model(*registry.engines, settings, roles::ModelRole::auditor);
  if (!auditor) return std::unexpected(std::move(auditor.error()));
  return ExtractionEngines{std::move(*extractor), std::move(*auditor)};
}

std::expected<store::session::SessionRecord, ExtractionError> load_session_for_run(const ExtractionRegistry& registry,
                                                                                   std::string_view chat_id) {
  auto loaded = registry.chats->load_session(chat_id);
  if (!loaded) return std::unexpected(ExtractionStoreFailure{loaded.error().text()});
  if (!*loaded) return std::unexpected(ChatNotFound{});
  return std::move(**loaded);
}

std::string render_chunk_passages(const std::vector<store::session::CoverageUnit>& units) {
  std::string text;
  for (const store::session::CoverageUnit& unit : units) {
    if (!text.empty()) text += "\n\n";
    text += "TEACHER [";
    text += unit.message_id;
    text += "]\n";
    for (std::size_t i = 0; i < unit.lines.size(); ++i) {
      if (i > 0) text += '\n';
      text += unit.lines[i];
    }
  }
  return text;
}

std::vector<std::string> chunk_notes_text(std::string_view text, std::uint64_t token_budget) {
  std::vector<std::string> stretches;
  std::string open;
  std::uint64_t sum = 0;
  auto take_line = [&](std::string_view line) {
    const std::uint64_t weight = line.empty() ? 1 : (line.size() + 3) / 4;
    if (!open.empty() && sum + weight > token_budget) {
      stretches.push_back(std::exchange(open, {}));
      sum = 0;
    }
    if (!open.empty()) open += '\n';
    open += line;
    sum += weight;
    if (sum >= token_budget) {
      if (!open.empty()) stretches.push_back(std::exchange(open, {}));
      sum = 0;
    }
  };
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      take_line(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    take_line(line);
    text.remove_prefix(end + 1);
  }
  if (!open.empty()) stretches.push_back(std::move(open));
  return stretches;
}

std::string import_source_id(std::string_view path) {
  const auto digest = base::sha256(path);
  return "src_" + base::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

}  // namespace corvanel::agents::extraction
