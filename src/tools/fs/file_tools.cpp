// The four tool objects: their names, descriptions and schemas, and the reading of their
// arguments before the body runs on the blocking pool.
#include "tools/fs/file_tools.h"

#include "tools/tool_body.h"
#include "tools/tool_schema.h"

#include <fmt/core.h>

namespace corvanel::tools::fs {

namespace {

namespace asio = boost::asio;

// A value of another type is treated like a missing one, so {"path": 5} gives nullopt. Callers
// then either refuse the call or use their default. An empty string counts as present.
std::optional<std::string> fs_string_argument(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A JSON integer of zero or more; fractions, exponents and negatives count as absent.
std::optional<std::uint64_t> fs_count_argument(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end()) return std::nullopt;
  // Must come before the signed test: is_number_integer also holds for unsigned values, and one
  // above the signed maximum would not survive being read as int64.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Covers non-negative integers stored as signed, as happens when the JSON is built from a C++
  // int. Zero is returned as a value, not as absent.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Only a JSON true switches an option on; 1, "true" and a missing key all give false.
bool fs_true_argument(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return false;
  auto it = arguments.find(key);
  return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

Json fs_property(std::string_view type, std::string_view description, std::optional<int> minimum = std::nullopt) {
  Json property{{"type", type}};
  // Tests whether a minimum was given, not its value, so the 0 used for grep's context is still
  // written.
  if (minimum) property["minimum"] = *minimum;
  property["description"] = description;
  return property;
}

// Holds settings fixed at construction, and call is const, so what one call needs travels in its
// closure and not in members. The same split is used by the other three tools: arguments are read
// in the coroutine, and the file work waits in a lambda given to run_tool_body.
class ReadTool final : public AgentTool {
 public:
  ReadTool(AttachmentFolder folder, ReadImageMode image_mode, bool pdf_reader_enabled)
      : folder_(std::move(folder)), image_mode_(image_mode), pdf_reader_enabled_(pdf_reader_enabled) {}
  std::string name() const override { return "read"; }
  std::string description() const override {
    return "Read a file the learner attached to this session, by its path in the attachment list (e.g. "
           "`att_…/notes.txt`, relative to the attachments folder). Only the learner's attachments are reachable — "
           "nothing else on their computer. Text comes back as-is; long files are cut at a line and size ceiling "
           "with a notice telling you the exact offset to continue from — pass that as `offset` (1-based line "
           "number) to keep reading, and `limit` to read fewer lines at once. Image files (jpeg/png/gif/webp/bmp) "
           "are returned as images you can look at. PDFs are read with the `pdf` tool instead; other binary formats "
           "(Word, PowerPoint, …) can't be read yet.";
  }
  Json input_schema() const override { return read_input_schema(); }
  asio::awaitable<ToolReply> call(Json arguments, base::CancelSignal cancel) const override {
    auto path = fs_string_argument(arguments, "path");
    // A missing or non-string path is answered at once, before any work is queued.
    if (!path) co_return error_reply("read: `path` is required");
    // Everything is captured by value because the body runs on the blocking pool, away from this
    // coroutine's locals. Copying the folder handle shares ownership of the path, so it stays
    // alive while the body runs.
    auto body = [folder = folder_, display = *path, offset = fs_count_argument(arguments, "offset"),
                 limit = fs_count_argument(arguments, "limit"), mode = image_mode_, pdf = pdf_reader_enabled_,
                 cancel]() -> ToolReply {
      // The model's path becomes a file system path only through this call, and its error text
      // becomes the reply. Using display directly as a path would bypass the sandbox.
      auto resolved = resolve_attachment_path(*folder, display);
      if (!resolved) return error_reply(std::move(resolved.error()));
      // Filled by position, so the order must match the members of ReadRequest. offset and limit
      // share a type, and swapping them would still compile. The resolved path is for opening the
      // file, display for naming it in the reply.
      return read_file_window({*resolved, display, offset, limit, mode, pdf, cancel});
    };
    co_return co_await run_tool_body("read", std::move(body));
  }

 private:
  AttachmentFolder folder_;
  ReadImageMode image_mode_;
  bool pdf_reader_enabled_;
};

// Has no required argument: a call without a path lists the attachments folder.
class LsTool final : public AgentTool {
 public:
  explicit LsTool(AttachmentFolder folder) : folder_(std::move(folder)) {}
  std::string name() const override { return "ls"; }
  std::string description() const override {
    return "List a directory among the files the learner attached to this session. With no path it lists the "
           "attachments folder itself (one entry per attachment). Directories end with a trailing slash; dotfiles "
           "are included; entries are sorted alphabetically. Only the learner's attachments are reachable — nothing "
           "else on their computer.";
  }
  Json input_schema() const override { return ls_input_schema(); }
  asio::awaitable<ToolReply> call(Json arguments, base::CancelSignal) const override {
    // The path stays optional up to the body, so that the resolver can tell no path from a given
    // one. A limit that is missing, negative or fractional becomes 500, the default stated in
    // ls_input_schema; change both together.
    auto body = [folder = folder_, path = fs_string_argument(arguments, "path"),
                 limit = fs_count_argument(arguments, "limit").value_or(500)]() -> ToolReply {
      auto resolved = resolve_attachment_path(*folder, path);
      if (!resolved) return error_reply(std::move(resolved.error()));
      // Shows "." when no path was given, and otherwise the path as the model wrote it, not the
      // resolved location on disk.
      return list_directory(*resolved, path.value_or("."), limit);
    };
    co_return co_await run_tool_body("ls", std::move(body));
  }

 private:
  AttachmentFolder folder_;
};

// Works like ls with a required pattern and a cancel signal, which is handed on so that a walk
// through a large tree can be told to stop.
class FindTool final : public AgentTool {
 public:
  explicit FindTool(AttachmentFolder folder) : folder_(std::move(folder)) {}
  std::string name() const override { return "find"; }
  std::string description() const override {
    return "Find files by name among the files the learner attached to this session (the whole attachments folder "
           "by default, or one attached folder via `path`). `pattern` is a glob: `*` matches within a path segment, "
           "`**` crosses directories, `?` is one character, and `{a,b}` alternates. A pattern without a slash "
           "matches file names at any depth. Noise directories (node_modules, .git, Library, .Trash) are skipped.";
  }
  Json input_schema() const override { return find_input_schema(); }
  asio::awaitable<ToolReply> call(Json arguments, base::CancelSignal cancel) const override {
    auto pattern = fs_string_argument(arguments, "pattern");
    if (!pattern) co_return error_reply("find: `pattern` is required");
    // pattern is moved into the closure, so the local optional must not be read after this point.
    // The fallback of 1000 repeats the default named in find_input_schema.
    auto body = [folder = folder_, path = fs_string_argument(arguments, "path"), pattern = std::move(*pattern),
                 limit = fs_count_argument(arguments, "limit").value_or(1000), cancel]() -> ToolReply {
      auto resolved = resolve_attachment_path(*folder, path);
      if (!resolved) return error_reply(std::move(resolved.error()));
      return find_files(*resolved, path.value_or("."), pattern, limit, cancel);
    };
    co_return co_await run_tool_body("find", std::move(body));
  }

 private:
  AttachmentFolder folder_;
};

// Collects its seven arguments in a GrepArgs before the body is made, as there are too many to
// pass one by one without mixing them up.
class GrepTool final : public AgentTool {
 public:
  explicit GrepTool(AttachmentFolder folder) : folder_(std::move(folder)) {}
  std::string name() const override { return "grep"; }
  std::string description() const override {
    return "Search the contents of files the learner attached to this session. `pattern` is a regular expression "
           "(set `literal` to true to match the text exactly). Searches a directory tree (all attachments by default) "
           "or a single file; `glob` narrows which files are scanned. Matches come back one per line as path:LINE: "
           "text, with optional surrounding `context` lines. Binary files, files over 2 MB and noise directories are "
           "skipped.";
  }
  Json input_schema() const override { return grep_input_schema(); }
  asio::awaitable<ToolReply> call(Json arguments, base::CancelSignal cancel) const override {
    auto pattern = fs_string_argument(arguments, "pattern");
    if (!pattern) co_return error_reply("grep: `pattern` is required");
    // Designated initializers must follow the member order of GrepArgs. A call with just
    // {"pattern": "x"} searches all attachments as a case-sensitive regular expression, with no
    // context lines and a limit of 100.
    GrepArgs args{.pattern = std::move(*pattern),
                  .path = fs_string_argument(arguments, "path"),
                  .glob = fs_string_argument(arguments, "glob"),
                  .context = fs_count_argument(arguments, "context").value_or(0),
                  .limit = fs_count_argument(arguments, "limit").value_or(100),
                  .literal = fs_true_argument(arguments, "literal"),
                  .ignore_case = fs_true_argument(arguments, "ignoreCase")};
    // Unlike the other tools, this body does not resolve the path itself. grep_attachments
    // receives the folder together with the path as the model gave it, so resolving it belongs
    // there.
    auto body = [folder = folder_, args = std::move(args), cancel]() -> ToolReply {
      return grep_attachments(*folder, args, cancel);
    };
    co_return co_await run_tool_body("grep", std::move(body));
  }

 private:
  AttachmentFolder folder_;
};

}  // namespace

// The keys must equal the names ReadTool::call looks up, since a renamed one would simply read as
// absent. The trailing true stands on path, the one argument the call refuses to go without.
Json read_input_schema() {
  return tool_schema_object({
      {"path", fs_property("string", "File to read, relative to the attachments folder (e.g. `att_…/notes.txt`)."),
       true},
      {"offset", fs_property("integer", "1-based line to start from (text files).", 1)},
      {"limit", fs_property("integer", "Maximum number of lines to return.", 1)},
  });
}

// No entry carries the trailing true, in line with LsTool::call, which has a fallback for both
// arguments.
Json ls_input_schema() {
  return tool_schema_object({
      {"path", fs_property("string", "Directory to list, relative to the attachments folder (e.g. `att_…/lab/`); "
                                     "defaults to the attachments folder.")},
      {"limit", fs_property("integer", "Maximum entries to return (default 500).", 1)},
  });
}

// Here pattern is the marked argument, and FindTool::call answers with an error when it is
// missing. The minimum of 1 is a statement to the model; fs_count_argument itself accepts 0.
Json find_input_schema() {
  return tool_schema_object({
      {"pattern", fs_property("string", "Glob to match file names or relative paths."), true},
      {"path", fs_property("string", "Directory to search, relative to the attachments folder; defaults to all "
                                     "attachments.")},
      {"limit", fs_property("integer", "Maximum results (default 1000).", 1)},
  });
}

// ignoreCase is spelled as in the JSON arguments, while the GrepArgs member is ignore_case;
// GrepTool::call maps one to the other. context has minimum 0 because no surrounding lines is a
// valid request, while limit starts at 1.
Json grep_input_schema() {
  return tool_schema_object({
      {"pattern", fs_property("string", "Regex (or literal text when `literal` is true)."), true},
      {"path", fs_property("string", "Directory or single file to search, relative to the attachments folder; "
                                     "defaults to all attachments.")},
      {"glob", fs_property("string", "Only scan files matching this glob.")},
      {"literal", fs_property("boolean", "Treat `pattern` as literal text.")},
      {"ignoreCase", fs_property("boolean", "Case-insensitive matching.")},
      {"context", fs_property("integer", "Lines of context before and after each match (default 0).", 0)},
      {"limit", fs_property("integer", "Maximum matches (default 100).", 1)},
  });
}

// The tool classes are local to this source, so callers can create them only through these four
// functions and see them as a ToolHandle. The folder handle is taken by value and moved in, so
// tools made from copies of one handle share a single path.
ToolHandle new_read_tool(AttachmentFolder folder, ReadImageMode image_mode, bool pdf_reader_enabled) {
  return std::make_shared<ReadTool>(std::move(folder), image_mode, pdf_reader_enabled);
}
ToolHandle new_ls_tool(AttachmentFolder folder) { return std::make_shared<LsTool>(std::move(folder)); }
ToolHandle new_find_tool(AttachmentFolder folder) { return std::make_shared<FindTool>(std::move(folder)); }
ToolHandle new_grep_tool(AttachmentFolder folder) { return std::make_shared<GrepTool>(std::move(folder)); }

}  // namespace corvanel::tools::fs
