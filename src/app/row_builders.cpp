/*
 * Turns lists into JSON rows or checked paths in a single pass, in input order. The attachment and
 * discipline builders put a fallback where a value is unknown and keep the row, while
 * collect_local_paths gives up its whole list at the first bad element.
 */
#include "app/row_builders.h"

#include "base/unicode.h"
#include "store/attachments/names.h"

#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

namespace corvanel::app {
namespace {

std::string_view discipline_family_name(store::DisciplineGroup group) {
  switch (group) {
    case 0: return "stem";
    case 1: return "humanities";
    case 2: return "social";
    default: return "other";
  }
}

}  // namespace

Json attachment_tree_entry_json(std::span<const AttachmentTreeFile> files) {
  Json entries = Json::array();
  for (const AttachmentTreeFile& file : files) {
    std::error_code error;
    // The error_code overload reports failure without throwing. It then returns the largest
    // uintmax_t value, so error has to be tested before size is used.
    const std::uintmax_t size = std::filesystem::file_size(file.disk_path, error);
    Json entry = Json::object();
    entry["path"] = file.path;
    entry["size"] = error ? std::uintmax_t{0} : size;
    const auto mime = store::attachments::media_type_for_name(file.path);
    entry["mime"] = mime ? Json(std::string(*mime)) : Json(nullptr);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Json discipline_entry_json(std::span<const store::Discipline> disciplines) {
  Json entries = Json::array();
  for (const store::Discipline& discipline : disciplines) {
    Json entry = Json::object();
    entry["id"] = std::string(discipline.key);
    entry["label"] = std::string(discipline.label);
    entry["family"] = std::string(discipline_family_name(discipline.group));
    entries.push_back(std::move(entry));
  }
  return entries;
}

Refusal bad_local_paths_refusal() {
  return refuse(RefusalKind::invalid_input, "bad_path", "paths must be a non-empty list of absolute local paths");
}

// An empty span yields an empty list and no refusal.
std::expected<std::vector<std::string>, Refusal> collect_local_paths(std::span<const Json> elements) {
  std::vector<std::string> paths;
  paths.reserve(elements.size());
  for (const Json& element : elements) {
    if (!element.is_string()) return std::unexpected(bad_local_paths_refusal());
    const std::string& text = element.get_ref<const std::string&>();
    // Trimming serves the blank test alone: a text of two spaces is refused, while " /a" is kept
    // with its leading space.
    if (base::trim(text).empty()) return std::unexpected(bad_local_paths_refusal());
    paths.push_back(text);
  }
  return paths;
}

}  // namespace corvanel::app
