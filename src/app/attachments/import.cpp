/*
 * Turns the attachments chosen for import into notes, mostly after the reply has gone out.
 * Planning sorts each attachment's files into queued and skipped; the queued ones are recorded in
 * the graph store, and one background task per non-empty queue is spawned. That task reads its
 * files as one long blocking job, takes out the entries of files that gave no text, then runs one
 * import per remaining text. Failures in the task end up in the log, since no caller waits for it.
 * The display path links the stages: it names the text and the result row, and the source id is
 * derived from it.
 */
#include "app/attachments/import.h"

#include "agents/extraction/inputs.h"
#include "agents/extraction/notes_import.h"
#include "agents/extraction/registry.h"
#include "app/list_orders.h"
#include "app/services.h"
#include "app/text_helpers.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/files.h"
#include "platform/random.h"
#include "store/attachments/names.h"
#include "store/attachments/store.h"
#include "store/graph/removal.h"
#include "store/jsonio.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace corvanel::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using store::attachments::AttachmentRecord;

constexpr std::string_view kAttachImportLog = "corvanel_api::attach_import";

// Decides by name alone whether a file is queued. The contents are looked at later, in
// read_queued_file, so a picture named "a.txt" is reported as queued and then dropped with a log
// line.
bool importable_extension(std::string_view extension) {
  return extension == "md" || extension == "markdown" || extension == "txt" || extension == "tex" || extension == "pdf";
}

// The result points into `attachments`, so it holds only while that vector is neither changed nor
// destroyed. With duplicate ids the first record wins.
const AttachmentRecord* find_attachment(const std::vector<AttachmentRecord>& attachments, std::string_view id) {
  for (const AttachmentRecord& attachment : attachments) {
    if (attachment.id == id) return &attachment;
  }
  return nullptr;
}

// Runs the extraction pipeline's notes import of one text and writes its row.
asio::awaitable<Json> run_notes_import_row(agents::extraction::ExtractionRegistryPtr registry, base::Semaphore permits,
                                           ImportedText text, std::uint64_t request_index) {
  const std::string file_path = text.name;
  auto outcome = co_await agents::extraction::run_notes_import(std::move(registry), std::move(permits), text.name,
                                                               std::move(text.text));
  co_return agents::extraction::import_result_to_json(request_index, file_path, outcome);
}

// Stands in for the row a run never delivered, whether it threw or ended without a result. With
// "ok" false, row_ok rejects it, so it reaches the log like any other failed import.
Json crashed_import_row(std::uint64_t request_index, std::string_view file_path, std::string_view cause) {
  Json row = Json::object();
  row["requestIndex"] = request_index;
  row["filePath"] = file_path;
  row["ok"] = false;
  row["outcome"] = "failed";
  row["error"] = "the import task crashed: " + std::string(cause);
  return row;
}

// Runs one import and keeps its row; a crash becomes the file's failed row, so that every
// file is reported whatever its run did.
asio::awaitable<void> keep_row(std::shared_ptr<std::optional<Json>> slot, asio::awaitable<Json> run,
                               std::uint64_t request_index, std::string file_path) {
  // The message is copied out of the handler because what() points into the exception, which may
  // be gone once the handler ends.
  std::optional<std::string> crash;
  try {
    *slot = co_await std::move(run);
  } catch (const std::exception& error) {
    crash = error.what();
  } catch (...) {
    crash = "unknown exception";
  }
  if (crash) {
    log::warn(kAttachImportLog, "notes import task crashed file={} error={}", file_path, *crash);
    *slot = crashed_import_row(request_index, file_path, *crash);
  }
}

// Anything but a boolean true under "ok" counts as a failure, a missing or mistyped member
// included. The type is tested before get<bool>, which throws on another type.
bool row_ok(const Json& row) {
  if (!row.is_object()) return false;
  const auto found = row.find("ok");
  return found != row.end() && found->is_boolean() && found->get<bool>();
}

// Known openings of binary files, each tested only when the file is at least that long.
constexpr std::array<std::string_view, 12> kBinarySignatures = {
    std::string_view("\x89PNG", 4),
    std::string_view("\xFF\xD8\xFF", 3),
    std::string_view("GIF87a", 6),
    std::string_view("GIF89a", 6),
    std::string_view("PK\x03\x04", 4),
    std::string_view("\x1F\x8B", 2),
    std::string_view("Rar!\x1A", 5),
    std::string_view("7z\xBC\xAF\x27\x1C", 6),
    std::string_view("\x7F" "ELF", 4),
    std::string_view("\xCA\xFE\xBA\xBE", 4),
    std::string_view("\xCF\xFA\xED\xFE", 4),
    std::string_view("\xFE\xED\xFA", 3),
};

// Leaves out 0x09 to 0x0D (tab, line breaks, form feed) and 0x1B (escape), which occur in plain
// text. Bytes from 0x80 up do not count either, so UTF-8 text in any script is not taken for
// binary.
bool is_control_byte(unsigned char b) {
  return b <= 0x08 || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F) || b == 0x7F;
}

// Judges by the first 8192 bytes at most: one NUL, a known opening, or control bytes above one in
// twenty. For a head of 100 bytes, 5 controls give 100 > 100, still text, while 6 give 120 > 100,
// binary. Empty input gives 0 > 0 and passes as text; decoded_text then reports it as empty.
bool looks_binary(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, std::min<std::size_t>(bytes.size(), 8192));
  if (head.find('\0') != std::string_view::npos) return true;
  for (std::string_view signature : kBinarySignatures) {
    if (bytes.starts_with(signature)) return true;
  }
  const auto controls = std::ranges::count_if(head, [](char c) { return is_control_byte(static_cast<unsigned char>(c)); });
  return static_cast<std::size_t>(controls) * 20 > head.size();
}

// Whitespace alone counts as empty, but text that has content is handed on untrimmed.
ImportContent decoded_text(std::string text) {
  if (base::trim(text).empty()) return {ImportContentKind::empty, {}};
  return {ImportContentKind::text, std::move(text)};
}

// Fails with the first error and leaves whatever was written so far on disk; removing it is the
// caller's job, as stage_pdf_for_reading does.
std::expected<void, std::error_code> write_whole_file(const fs::path& path, std::string_view bytes) {
  auto fd = platform::create_new_file(path, 0600);
  if (!fd) return std::unexpected(fd.error());
  while (!bytes.empty()) {
    auto written = platform::write_some(fd->get(), bytes);
    if (!written) return std::unexpected(written.error());
    // A write that takes no bytes would leave `bytes` unchanged and the loop would never end, so
    // it is turned into an error.
    if (*written == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(*written);
  }
  return {};
}

// The text of one queued file, or none (logged) when it gives none.
std::optional<std::string> read_queued_file(const QueuedImportFile& queued, const corvanel::tools::pdf::PdfEngine& pdf) {
  // The flag comes from the extension, not the contents. Only this branch caps the length; text
  // files further down are returned at full length.
  if (queued.pdf) {
    auto text = extract_pdf_text(pdf, queued.file);
    if (!text) {
      log::warn(kAttachImportLog, "attachment import: unreadable file={} error={}", queued.path, text.error().text);
      return std::nullopt;
    }
    CappedText capped = cap_import_text(std::move(*text));
    if (capped.capped) {
      log::info(kAttachImportLog, "attachment import: long PDF text capped file={} kept={} total={}", queued.path,
                capped.kept, capped.total);
    }
    return std::move(capped.text);
  }
  auto bytes = store::detail::read_file(queued.file);
  if (!bytes) {
    log::warn(kAttachImportLog, "attachment import: unreadable file={} error={}", queued.path, bytes.error().message());
    return std::nullopt;
  }
  ImportContent content = sniff_import_content(*bytes);
  // A PDF under a text extension is left out here rather than sent to the PDF engine. Empty
  // content passes through as an empty string, which read_attachment_for_import logs and drops.
  if (content.kind == ImportContentKind::pdf || content.kind == ImportContentKind::not_text) {
    log::warn(kAttachImportLog, "attachment import: not a text file, skipped file={}", queued.path);
    return std::nullopt;
  }
  return std::move(content.text);
}

// The queued files' entries in sources.json, written before the reply names them queued: an
// import a crash stops before it starts then still shows as unfinished.
void record_queued_sources(const store::graph::GraphStore& graph,
                           const std::vector<std::vector<QueuedImportFile>>& queues) {
  std::vector<store::graph::QueuedSource> sources;
  for (const auto& queue : queues) {
    for (const QueuedImportFile& file : queue) sources.push_back({agents::extraction::import_source_id(file.path), file.path});
  }
  // A failed record is only logged: the import still runs, but a crash before it starts would then
  // leave no trace of the file.
  if (auto recorded = store::graph::record_queued_import_sources(graph, sources); !recorded) {
    log::warn(kAttachImportLog, "attachment import: the queued files could not be recorded error={}",
              recorded.error().text());
  }
}

// The queued files that no text of the import carries any more.
std::vector<std::string> paths_left_out(const std::vector<std::string>& queued, const std::vector<ImportedText>& texts) {
  // The set holds views into the names in `texts`, which stays unchanged here. The result holds
  // copies, because it is handed to a later job.
  std::unordered_set<std::string_view> kept;
  for (const ImportedText& text : texts) kept.insert(text.name);
  std::vector<std::string> left;
  for (const std::string& path : queued) {
    if (!kept.contains(path)) left.push_back(path);
  }
  return left;
}

}  // namespace

Json attachment_import_rows_json(const std::vector<AttachmentImportRow>& rows) {
  Json out = Json::array();
  for (const AttachmentImportRow& row : rows) {
    Json skipped = Json::array();
    for (const SkippedImport& skip : row.skipped) skipped.push_back(Json{{"path", skip.path}, {"reason", skip.reason}});
    out.push_back(Json{{"attachmentId", row.attachment_id}, {"queued", row.queued}, {"skipped", std::move(skipped)}});
  }
  return out;
}

// Reads no file contents. A choice without the import flag or with an unknown id gives no row. A
// matched attachment gets a row even when nothing in it can be imported, but a queue only when it
// has files, so `rows` and `queues` do not line up by index.
AttachmentImportPlan plan_attachment_imports(const store::attachments::AttachmentStore& store, std::string_view chat_id,
                                             const std::vector<AttachmentRecord>& attachments,
                                             const std::vector<AttachmentChoice>& choices) {
  AttachmentImportPlan plan;
  for (const AttachmentChoice& choice : choices) {
    if (!choice.import_to_notes || attachments.empty()) continue;
    const AttachmentRecord* attachment = find_attachment(attachments, choice.id);
    if (attachment == nullptr) continue;
    AttachmentImportRow row{attachment->id, {}, {}};
    std::vector<QueuedImportFile> queue;
    for (auto& listed : store.attachment_file_paths(chat_id, *attachment)) {
      const auto extension = store::attachments::file_extension(listed.display_path);
      // The type is tested before the cap, so unsupported files use up none of it, and one found
      // after the queue is full is still reported as "unsupported_type".
      if (!extension || !importable_extension(*extension)) {
        row.skipped.push_back({std::move(listed.display_path), "unsupported_type"});
      } else if (queue.size() >= kImportFilesPerAttachment) {
        row.skipped.push_back({std::move(listed.display_path), "import_cap"});
      } else {
        // The path is copied into the row before the next line moves it into the queue; the other
        // way round the row would name an empty path.
        row.queued.push_back(listed.display_path);
        queue.push_back({std::move(listed.display_path), std::move(listed.absolute_path), *extension == "pdf"});
      }
    }
    plan.rows.push_back(std::move(row));
    if (!queue.empty()) plan.queues.push_back(std::move(queue));
  }
  return plan;
}

AttachmentImportServices attachment_import_services(const std::shared_ptr<Services>& state) {
  // Captures by value, since the runs happen in background tasks that can outlive the request.
  // Each call copies the registry and permits again because the run function consumes its
  // arguments.
  NotesImportRun run = [registry = state->extraction, permits = state->import_permits](ImportedText text,
                                                                                      std::uint64_t request_index) {
    return run_notes_import_row(registry, permits, std::move(text), request_index);
  };
  auto forget = [graph = state->graph](const std::vector<std::string>& paths) {
    std::vector<std::string> ids;
    // The ids must be derived exactly as in record_queued_sources, from the display path, or the
    // entries written there would not be found.
    for (const std::string& path : paths) ids.push_back(agents::extraction::import_source_id(path));
    if (auto forgotten = store::graph::forget_unstarted_import_sources(*graph, ids); !forgotten) {
      log::warn(kAttachImportLog, "attachment import: the entries of files left out could not be taken out error={}",
                forgotten.error().text());
    }
  };
  return {state->pdf, std::move(run), state->background_calls, std::move(forget)};
}

std::vector<AttachmentImportRow> start_attachment_imports(const std::shared_ptr<Services>& state,
                                                          const asio::any_io_executor& executor,
                                                          std::string_view chat_id,
                                                          const std::vector<AttachmentRecord>& attachments,
                                                          const std::vector<AttachmentChoice>& choices) {
  AttachmentImportPlan plan = plan_attachment_imports(*state->attachments, chat_id, attachments, choices);
  // Must come before the tasks are spawned: a fast task could otherwise forget its left-out files
  // first, and the entries written afterwards would stay behind.
  if (!plan.queues.empty()) record_queued_sources(*state->graph, plan.queues);
  for (std::vector<QueuedImportFile>& queue : plan.queues) {
    base::spawn(executor, import_attachments_to_notes(std::move(queue), attachment_import_services(state)),
                "attachment import");
  }
  // A member of a local is not moved by a plain return, so without std::move the rows would be
  // copied.
  return std::move(plan.rows);
}

asio::awaitable<void> import_attachments_to_notes(std::vector<QueuedImportFile> queued,
                                                  AttachmentImportServices services) {
  // The paths are copied first because `queued` is moved into the reading job, and they are needed
  // afterwards to tell which files gave no text.
  std::vector<std::string> paths;
  for (const QueuedImportFile& file : queued) paths.push_back(file.path);
  std::vector<ImportedText> texts;
  try {
    // The LaTeX sources are converted in the same long job: their length is the sender's, so
    // it stops when the core does.
    auto read = [queued = std::move(queued), pdf = services.pdf, stop = services.stop] {
      return notebook::latex::import_latex_sources(read_attachment_for_import(queued, *pdf), stop);
    };
    texts = co_await base::run_long_blocking(std::move(read));
  } catch (const std::exception&) {
    // Nothing is imported (the files stay unfinished); the reading has nobody to report to.
    co_return;
  }
  // A conversion that stopped is cut short: none of it is imported, and every file stays
  // unfinished.
  if (services.stop.is_cancelled()) co_return;
  // A file with nothing to import will not be imported: its queueing leaves no entry behind.
  if (auto left_out = paths_left_out(paths, texts); !left_out.empty() && services.forget_unstarted) {
    auto forget = [forget = services.forget_unstarted, left_out = std::move(left_out)] { forget(left_out); };
    co_await base::run_blocking(std::move(forget));
  }
  if (texts.empty()) co_return;

  std::vector<Json> rows = co_await run_notes_imports(std::move(texts), services.run_import);
  sort_import_results(rows);
  for (const Json& row : rows) {
    if (row_ok(row)) continue;
    // The replace handler writes a substitute for invalid UTF-8, which a file name can contain;
    // the default handler would throw and end the task before the remaining rows are logged.
    log::warn(kAttachImportLog, "attachment import to My Notes did not complete result={}",
              row.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// Starts every import before waiting for the first, then joins them in order, so the rows follow
// the order of `texts` and there is one for each text, whatever happened to its run.
asio::awaitable<std::vector<Json>> run_notes_imports(std::vector<ImportedText> texts, NotesImportRun run) {
  const auto executor = base::unstranded(co_await asio::this_coro::executor);
  std::vector<std::shared_ptr<std::optional<Json>>> slots;
  std::vector<std::string> paths;
  std::vector<base::TaskHandle> runs;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Shared by the task and this coroutine, so the slot stays valid for whichever of them lasts
    // longer.
    auto slot = std::make_shared<std::optional<Json>>();
    // Taken before the next line moves the text away; a crashed row needs the name.
    std::string path = texts[i].name;
    auto task = keep_row(slot, run(std::move(texts[i]), i), i, path);
    runs.push_back(base::spawn_task(executor, std::move(task), "notes import"));
    slots.push_back(std::move(slot));
    paths.push_back(std::move(path));
  }
  std::vector<Json> rows;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    (void)co_await runs[i].join();
    // Still empty when the task ended without keep_row storing anything; exceptions from the run
    // do not lead here, as keep_row turns them into rows.
    if (*slots[i]) {
      rows.push_back(std::move(**slots[i]));
    } else {
      rows.push_back(crashed_import_row(i, paths[i], "the task ended before its result"));
    }
  }
  co_return rows;
}

// One unreadable or blank file does not stop the others. The result keeps the queue's order but
// can be shorter, so match texts to files by name, not by index.
std::vector<ImportedText> read_attachment_for_import(const std::vector<QueuedImportFile>& queued,
                                                     const corvanel::tools::pdf::PdfEngine& pdf) {
  std::vector<ImportedText> texts;
  for (const QueuedImportFile& file : queued) {
    auto text = read_queued_file(file, pdf);
    if (!text) continue;
    if (base::trim(*text).empty()) {
      log::warn(kAttachImportLog, "attachment import: no text to import file={}", file.path);
      continue;
    }
    texts.push_back({file.path, std::move(*text)});
  }
  return texts;
}

// Pages are numbered from 1 and joined by a blank line: "A" and "B" give "A\n\nB". That blank line
// is also the break cap_import_text prefers to cut at. A document with no pages gives an empty
// string, not an error.
std::expected<std::string, corvanel::tools::pdf::PdfError> extract_pdf_text(const corvanel::tools::pdf::PdfEngine& pdf,
                                                                   const fs::path& file) {
  auto count = pdf.pdf_page_count(file);
  if (!count) return std::unexpected(std::move(count.error()));
  std::vector<std::uint64_t> pages;
  for (std::uint64_t page = 1; page <= *count; ++page) pages.push_back(page);
  auto texts = pdf.extract_pdf_page_text(file, pages);
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::string joined;
  for (const corvanel::tools::pdf::PageText& page : *texts) {
    // Compares addresses, not contents, to recognise the first page; this works only because the
    // loop variable is a reference.
    if (&page != &texts->front()) joined += "\n\n";
    joined += page.text;
  }
  return joined;
}

// The PDF engine reads from a path, so the bytes go into a file for the length of the call. The
// random name keeps simultaneous calls sharing one folder apart.
std::expected<std::string, corvanel::tools::pdf::PdfError> stage_pdf_for_reading(const corvanel::tools::pdf::PdfEngine& pdf,
                                                                       std::string_view bytes, const fs::path& staging) {
  const fs::path staged = staging / ("import-" + base::hex_lower(platform::random_bytes(16)) + ".pdf");
  auto written = write_whole_file(staged, bytes);
  std::expected<std::string, corvanel::tools::pdf::PdfError> text =
      written ? extract_pdf_text(pdf, staged)
              : std::unexpected(corvanel::tools::pdf::PdfError{"could not stage the PDF for reading: " + written.error().message()});
  // Keeps remove from throwing: a staged file that cannot be deleted does not change the result.
  std::error_code ignored;
  fs::remove(staged, ignored);
  return text;
}

// Cuts at the last paragraph break within the limit, else at the last line break, else at the
// limit itself. Lengths are counted in Unicode scalars, positions in bytes. Check `capped` before
// using the counts: they are both 0 when the text fits.
CappedText cap_import_text(std::string text) {
  const std::size_t total = base::count_scalars(text);
  if (total <= kImportTextLimit) return {std::move(text), false, 0, 0};
  const std::size_t limit = base::truncate_scalars(text, kImportTextLimit).size();
  // Lets a break that straddles the limit count. With a limit of 10, "aaaa\n\nbbb\n\ncc" has its
  // second break at bytes 9 and 10: the window takes 11 bytes, the cut falls at 9 and
  // "aaaa\n\nbbb" is kept. A window of 10 bytes would find only the break at 4 and lose "bbb".
  const std::size_t window_end = limit < text.size() && text[limit] == '\n' ? limit + 1 : limit;
  const std::string_view window = std::string_view(text).substr(0, window_end);
  std::size_t cut = limit;
  const std::size_t paragraph = window.rfind("\n\n");
  if (paragraph == std::string_view::npos) {
    const std::size_t line = window.rfind('\n');
    // A break at position 0 would leave no text at all, so it is passed over and the cut stays at
    // the limit; the paragraph case below does the same.
    if (line != std::string_view::npos && line != 0) cut = line;
  } else if (paragraph != 0) {
    cut = paragraph;
  }
  text.resize(base::trim_end(std::string_view(text).substr(0, cut)).size());
  // Counted after trimming, so it can be well below the limit.
  const std::size_t kept = base::count_scalars(text);
  return {std::move(text), true, kept, total};
}

// The order of the tests matters. UTF-16 marks are checked before looks_binary, because Latin text
// in UTF-16 has a NUL in every other byte ("A" is 41 00 in little-endian order) and would be
// refused as binary.
ImportContent sniff_import_content(std::string_view bytes) {
  if (bytes.starts_with("%PDF-")) return {ImportContentKind::pdf, {}};
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    // The flag is true for the mark FE FF, which stands for big-endian order.
    return decoded_text(decode_utf16_text(bytes, bytes[0] == '\xFE'));
  }
  if (looks_binary(bytes)) return {ImportContentKind::not_text, {}};
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // Invalid UTF-8 does not refuse a file that got past the binary test; it is repaired and
  // imported as text.
  return decoded_text(base::repair_utf8(bytes));
}

}  // namespace corvanel::app
