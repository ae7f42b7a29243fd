#pragma once
// The teaching agent's hands on what the learner attached: `read`, `ls`, `find` and `grep`,
// one of each per turn over the session's attachment folder (shared by the four). Every path
// the model gives passes the sandbox (sandbox.h); all file work runs on the blocking pool, and
// a failure is an error reply the model can act on.
//
//   auto folder = std::make_shared<const std::filesystem::path>(root / chat_id);
//   register_tool(tools, new_read_tool(folder, ReadImageMode::attach, pdf_job_available));
//   register_tool(tools, new_ls_tool(folder));
//   register_tool(tools, new_find_tool(folder));
//   register_tool(tools, new_grep_tool(folder));
#include "tools/fs/sandbox.h"
#include "tools/registry.h"

#include <cstdint>
#include <optional>

namespace corvanel::tools::fs {

// Whether `read` hands an image to the model (its engine takes images) or only says it left it out.
enum class ReadImageMode : std::uint8_t { attach, omit };

ToolHandle new_read_tool(AttachmentFolder folder, ReadImageMode image_mode, bool pdf_reader_enabled);

// What `read` answers for an image in omit mode, `display` the file as the tutor named it and
// `type` its media type: also the note a request sends in place of an image the tool attached
// once the model turned out to take none.
std::string omitted_image_text(std::string_view display, std::string_view type);
ToolHandle new_ls_tool(AttachmentFolder folder);
ToolHandle new_find_tool(AttachmentFolder folder);
ToolHandle new_grep_tool(AttachmentFolder folder);

// The bodies the tools run on the blocking pool, after reading their arguments.
struct ReadRequest {
  std::filesystem::path path;  // from the sandbox
  std::string display;         // the `path` argument as given
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  ReadImageMode image_mode = ReadImageMode::attach;
  bool pdf_reader_enabled = false;
  // Checked between chunks: counting the lines of a huge file can outlast the call.
  base::CancelSignal abort;
};
ToolReply read_file_window(const ReadRequest& request);

ToolReply list_directory(const std::filesystem::path& path, std::string_view display, std::uint64_t limit);

ToolReply find_files(const std::filesystem::path& folder, std::string_view shown, std::string_view pattern,
                     std::uint64_t limit, const base::CancelSignal& abort);

struct GrepArgs {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<std::string> glob;
  std::uint64_t context = 0;
  std::uint64_t limit = 100;
  bool literal = false;
  bool ignore_case = false;
};
ToolReply grep_attachments(const std::filesystem::path& folder, const GrepArgs& args, const base::CancelSignal& abort);

// The input schemas, a fresh value on each call.
Json read_input_schema();
Json ls_input_schema();
Json find_input_schema();
Json grep_input_schema();

}  // namespace corvanel::tools::fs
