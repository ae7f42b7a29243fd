#include "engine/pricing.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvanel::engine {
namespace {

std::optional<engine::ModelInfo> usage_model_row(const std::vector<engine::ModelInfo>& catalog,
                                                 const std::optional<Json>& usage) {
  if (!usage || !usage->is_object()) return std::nullopt;
  const auto model = usage->find("model");
  if (model == usage->end() || !model->is_string()) return std::nullopt;
  const std::string& name = model->get_ref<const std::string&>();
  const std::size_t colon = name.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return find_model_catalog_row(catalog, std::string_view(name).substr(0, colon),
                                std::string_view(name).substr(colon + 1));
}

// A count is a non-negative integer; anything else counts 0.
double token_count(const Json& totals, const char* key) {
  if (!totals.is_object()) return 0.0;
  const auto it = totals.find(key);
  if (it == totals.end() || !it->is_number_integer()) return 0.0;
  if (it->is_number_unsigned()) return static_cast<double>(it->get<std::uint64_t>());
  return static_cast<double>(std::max<std::int64_t>(0, it->get<std::int64_t>()));
}

// Rounded half away from zero; below zero (or not a number) 0; past the 64-bit range the
// largest count, so that an absurd usage gives a large amount instead of a wrapped one.
std::uint64_t whole_micro_dollars(double dollars) {
  const double micro = std::round(dollars * 1e6);
  if (!(micro > 0)) return 0;
  constexpr double kPastLargest = 18446744073709551616.0;  // 2^64
  if (micro >= kPastLargest) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micro);
}

}  // namespace

std::optional<engine::ModelInfo> find_model_catalog_row(std::vector<engine::ModelInfo> rows, std::string_view provider,
                                                        std::string_view model_id) {
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const engine::ModelInfo& info) {
    return info.provider == provider && info.id == model_id;
  });
  if (row == rows.end()) return std::nullopt;
  return std::move(*row);
}

std::optional<double> price_usage_totals(const std::vector<engine::ModelInfo>& catalog, const std::optional<Json>& usage) {
  const auto row = usage_model_row(catalog, usage);
  if (!row || !row->pricing) return std::nullopt;
  const auto totals = usage->find("totals");
  if (totals == usage->end()) return std::nullopt;
  const engine::ModelPricing& price = *row->pricing;
  const double dollars = (token_count(*totals, "inputTokens") * price.input +
                          token_count(*totals, "outputTokens") * price.output +
                          token_count(*totals, "cacheReadTokens") * price.cache_read +
                          token_count(*totals, "cacheWriteTokens") * price.cache_write) /
                         1e6;
  return static_cast<double>(whole_micro_dollars(dollars)) / 1e6;
}

std::optional<std::uint64_t> model_context_window(const std::vector<engine::ModelInfo>& catalog,
                                                const std::optional<Json>& usage) {
  const auto row = usage_model_row(catalog, usage);
  return row ? row->context_window : std::nullopt;
}

}  // namespace corvanel::engine
