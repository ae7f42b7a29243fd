/*
 * Builds the short display texts for attachments and for keys that may have a label, each returned
 * as a string of its own.
 */
#include "notebook/labels.h"

#include "store/settings/settings_view.h"

namespace corvanel::notebook {

std::string attachment_label(const store::attachments::AttachmentRecord& attachment) {
  std::string type;
  if (attachment.kind == store::attachments::AttachmentKind::folder) {
    const std::uint64_t count = attachment.file_count.value_or(0);
    // Only a count of exactly 1 takes the singular, so a folder without a count reads "folder, 0
    // files".
    type = "folder, " + std::to_string(count) + (count == 1 ? " file" : " files");
  } else {
    type = attachment.mime.value_or("file");
  }
  return type + ", " + store::settings::human_size_text(attachment.size);
}

std::string LabelOrKey::operator()(std::string_view key) const {
  const auto found = labels_.find(key);
  return found != labels_.end() ? found->second : std::string(key);
}

}  // namespace corvanel::notebook
