/*
 * Tables for two label functions: attachment_label, which describes an attachment by kind or MIME
 * type, file count and size, and label_or_key, which turns a map into a lookup that falls back to
 * the key itself.
 */
#include "notebook/labels.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvanel::notebook {
namespace {

TEST(AttachmentLabel, Table) {
  auto attachment = [](store::attachments::AttachmentKind kind, std::optional<std::string> mime, std::optional<std::uint64_t> count,
                       std::uint64_t size) {
    store::attachments::AttachmentRecord a;
    a.kind = kind;
    a.mime = std::move(mime);
    a.file_count = count;
    a.size = size;
    return a;
  };
  using store::attachments::AttachmentKind;
  EXPECT_EQ(attachment_label(attachment(AttachmentKind::folder, std::nullopt, 3, 4096)), "folder, 3 files, 4.0 KB");
  EXPECT_EQ(attachment_label(attachment(AttachmentKind::folder, std::nullopt, 1, 10)), "folder, 1 file, 10 bytes");
  // A folder's MIME type does not show in its label, and a missing count reads as 0 files.
  EXPECT_EQ(attachment_label(attachment(AttachmentKind::folder, "inode/directory", std::nullopt, 0)),
            "folder, 0 files, 0 bytes");
  // Units step by 1024: 1258291 / 1048576 is just under 1.2 and rounds to it.
  EXPECT_EQ(attachment_label(attachment(AttachmentKind::file, "application/pdf", std::nullopt, 1258291)),
            "application/pdf, 1.2 MB");
  EXPECT_EQ(attachment_label(attachment(AttachmentKind::file, std::nullopt, std::nullopt, 10)), "file, 10 bytes");
}

TEST(LabelOrKey, Table) {
  const LabelMap labels = {{"n_1", "Ohm's law"}, {"n_2", ""}, {"N_3", "Upper"}};
  const auto name_of = label_or_key(labels);
  const LabelMap none;
  struct Case {
    // Several rows share one lookup through this reference. Were an initializer to make a
    // temporary, the braced aggregate would keep it alive as long as the array.
    const LabelOrKey& lookup;
    std::string key, text;
  } cases[] = {
      {name_of, "n_1", "Ohm's law"},
      {name_of, "n_2", ""},        // an empty label is still the label
      {name_of, "n_3", "n_3"},     // keys differ in case only
      {name_of, " n_1", " n_1"},   // nothing is trimmed
      {name_of, "", ""},
      {label_or_key(none), "n_1", "n_1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.lookup(c.key), c.text) << c.key;
  EXPECT_EQ(name_of("n_1"), "Ohm's law") << "callable again";
}

}  // namespace
}  // namespace corvanel::notebook
