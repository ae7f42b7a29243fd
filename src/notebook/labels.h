#pragma once
// Display texts the exports and the notebook print: an attachment's kind and size, and names
// looked up by key.
#include "store/attachments/record.h"

#include <map>
#include <string>
#include <string_view>

namespace corvanel::notebook {

// "<type>, <size>": the type is "folder, <n> file(s)" for a folder (a missing count is 0),
// else the media type, else "file"; the size is the human size text.
std::string attachment_label(const store::attachments::AttachmentRecord& attachment);

// Names a map entry by its label, falling back to the key itself where the map has none
// (exact, case-sensitive keys; an empty label is still a label). The notebook writers print a
// chain's propositions by name this way, by id where the id names no proposition. It holds a
// reference to the map, which must outlive it.
using LabelMap = std::map<std::string, std::string, std::less<>>;
class LabelOrKey {
 public:
  explicit LabelOrKey(const LabelMap& labels) : labels_(labels) {}
  explicit LabelOrKey(LabelMap&&) = delete;  // would dangle
  std::string operator()(std::string_view key) const;

 private:
  const LabelMap& labels_;
};
inline LabelOrKey label_or_key(const LabelMap& labels) { return LabelOrKey(labels); }
LabelOrKey label_or_key(LabelMap&&) = delete;

}  // namespace corvanel::notebook
