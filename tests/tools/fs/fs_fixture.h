#pragma once
// A session attachment folder on disk for the file tools' tests, and a call of a tool as the
// turn's runner makes it.
#include "base/async/runtime.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "tools/fs/file_tools.h"

#include <string>

namespace corvanel::tools::fs::testing {

struct FsCase {
  corvanel::testing::TempDir temp;
  std::filesystem::path folder = temp / "attachments" / "chat_1";
  AttachmentFolder shared = std::make_shared<const std::filesystem::path>(folder);

  FsCase() { std::filesystem::create_directories(folder); }
  void write(const std::string& relative, std::string_view bytes) const {
    corvanel::testing::write_file(folder / relative, bytes);
  }
};

inline ToolOutput run_fs_tool(const ToolHandle& tool, Json arguments, base::CancelSignal cancel = {}) {
  static base::Runtime runtime{1, 1};
  return tool_result_output(runtime.block_on(tool->call(std::move(arguments), std::move(cancel))));
}

inline std::string fs_text(const ToolOutput& output) {
  std::string text;
  for (const auto& part : output.content)
    if (auto* t = std::get_if<TextContent>(&part)) text += t->text;
  return text;
}

}  // namespace corvanel::tools::fs::testing
