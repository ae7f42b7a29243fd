#include "store/cram/sheet.h"

namespace corvanel::store {

Json cram_sheet_summary_json(const CramSheet& sheet) {
  Json out = Json::object();
  out["id"] = sheet.id;
  out["examId"] = sheet.exam_id ? Json(*sheet.exam_id) : Json(nullptr);
  out["title"] = sheet.title;
  out["minutes"] = sheet.minutes;
  out["createdAt"] = sheet.created_at;
  // The field walk writes the nested records as the file holds them (a cost that is not
  // finite as null, no subscription key when there is none).
  out["sections"] = base::to_json_value(sheet.sections);
  out["usage"] = base::to_json_value(sheet.usage);
  out["sourceNodeIds"] = sheet.source_node_ids;
  return out;
}

Json cram_sheet_to_json(const CramSheet& sheet) {
  Json out = cram_sheet_summary_json(sheet);
  out["sheetMarkdown"] = sheet.sheet_markdown;
  out["drill"] = base::to_json_value(sheet.drill);
  return out;
}

std::vector<DrillItem> number_drill_items(std::vector<DrillItem> items) {
  for (std::size_t i = 0; i < items.size(); ++i) items[i].id = "d" + std::to_string(i + 1);
  return items;
}

}  // namespace corvanel::store
