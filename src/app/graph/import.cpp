/*
 * Turns an upload into one answer whose rows are tied to the files by request index, the file's
 * position in the upload. A blocking step sorts the files into text, PDF or refusal and reads the
 * PDFs; accepted texts then go through the LaTeX conversion and the import runs, while refused
 * files already have their row. PreparedImport links the two halves: run rows come back numbered
 * by run and are renumbered before the merge and sort. The cancel signal is checked between these
 * stages, and a stop before the runs yields one refusal for the whole upload instead of a partial
 * answer.
 */
#include "app/graph/import.h"

#include "app/list_orders.h"
#include "app/services.h"
#include "base/async/runtime.h"
#include "base/log.h"
#include "base/unicode.h"

#include <exception>
#include <system_error>

namespace corvanel::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kGraphLog = "corvanel_api::routes::graph";

constexpr std::string_view kEmptyFile = "This file is empty, so there's nothing to import.";
constexpr std::string_view kNotAPdf = "This file is not a PDF (its contents don't look like one).";
constexpr std::string_view kUnsupported =
    "This isn't a text file, so Corvanel can't import it. Import notes as .md, .markdown, .txt, .tex or .pdf files.";
constexpr std::string_view kNoPdfText = "no extractable text (a scanned or image-only PDF?)";

// Looks only at what follows the last dot, so "report.PDF" and ".pdf" match while "a.pdf.txt" does
// not.
bool named_like_pdf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (extension.size() != 3) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(extension[0]) == 'p' && lower(extension[1]) == 'd' && lower(extension[2]) == 'f';
}

// Run rows that are not objects, or carry no usable index, count as index 0 when sorted; an
// index within the runs becomes the file's request index.
void place_run_row(const PreparedImport& prepared, Json& row) {
  if (!row.is_object()) return;
  const auto index = row.find("requestIndex");
  if (index == row.end() || !index->is_number_integer()) return;
  // Stops negative values before the unsigned read below, where -1 would wrap to a huge number.
  if (!index->is_number_unsigned() && index->get<std::int64_t>() < 0) return;
  const std::uint64_t run_index = index->get<std::uint64_t>();
  if (run_index >= prepared.request_indexes.size()) return;
  // Runs are numbered over the accepted files only. With files 0 and 2 accepted and 1 refused,
  // request_indexes is {0, 2}, so the row of run 1 becomes request index 2.
  const std::uint64_t request_index = prepared.request_indexes[run_index];
  *index = request_index;
  // The capped map is keyed by request index, so this lookup has to use the translated number, not
  // the run's.
  if (const auto capped = prepared.capped.find(request_index); capped != prepared.capped.end()) {
    Json truncated = Json::object();
    truncated["keptChars"] = capped->second.first;
    truncated["totalChars"] = capped->second.second;
    row["truncated"] = std::move(truncated);
  }
}

}  // namespace

ImportFileCheck check_import_file(std::string_view name, std::string_view bytes) {
  ImportContent content = sniff_import_content(bytes);
  if (content.kind == ImportContentKind::empty) return import_check::Refused{"empty_file", std::string(kEmptyFile)};
  // The bytes are copied because the view belongs to the caller, which empties its buffer after
  // this check.
  if (content.kind == ImportContentKind::pdf) return import_check::Pdf{std::string(bytes)};
  // PDF content has already returned, so this catches a misleading name: plain text called
  // notes.pdf is refused rather than imported as text.
  if (named_like_pdf(name)) return import_check::Refused{"pdf_unreadable", std::string(kNotAPdf)};
  if (content.kind == ImportContentKind::not_text) {
    return import_check::Refused{"unsupported_type", std::string(kUnsupported)};
  }
  return import_check::Text{std::move(content.text)};
}

Json refused_import_row(std::uint64_t request_index, std::string_view file_path, std::string_view code,
                        std::string_view message) {
  Json row = Json::object();
  row["requestIndex"] = request_index;
  row["filePath"] = file_path;
  row["ok"] = false;
  row["outcome"] = "failed";
  row["error"] = message;
  row["code"] = code;
  return row;
}

PreparedImport prepare_notes_import(std::vector<CheckedImportFile> files, const corvanel::tools::pdf::PdfEngine& pdf,
                                    const fs::path& staging, const base::CancelSignal* cancel) {
  PreparedImport prepared;
  bool staging_ready = false;
  for (std::size_t n = 0; n < files.size(); ++n) {
    // The files from here on get neither a row nor a ready entry, so the caller has to look at the
    // signal before it answers from the result.
    if (cancel != nullptr && cancel->is_cancelled()) break;
    CheckedImportFile& file = files[n];
    if (auto* text = std::get_if<import_check::Text>(&file.check)) {
      prepared.ready.push_back({file.file_path, std::move(text->text)});
      // Each push to ready is paired with a push here; a missing one would attach later run rows
      // to the wrong file.
      prepared.request_indexes.push_back(n);
      continue;
    }
    if (const auto* refused = std::get_if<import_check::Refused>(&file.check)) {
      log::info(kGraphLog, "notes import: file refused before any run file={} code={}", file.file_path, refused->code);
      prepared.refused_rows.push_back(refused_import_row(n, file.file_path, refused->code, refused->message));
      continue;
    }
    const auto& bytes = std::get<import_check::Pdf>(file.check).bytes;
    // The folder is set up at the first PDF, so an upload without one creates nothing. On POSIX
    // systems, replacing the permissions also removes group and other access from a folder that
    // already existed.
    if (!staging_ready) {
      std::error_code ignored;
      fs::create_directories(staging, ignored);
      fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace, ignored);
      staging_ready = true;
    }
    auto text = stage_pdf_for_reading(pdf, bytes, staging);
    if (!text) {
      const std::string message = corvanel::tools::pdf::pdf_failure_text(pdf, file.file_path, text.error().text);
      prepared.refused_rows.push_back(refused_import_row(n, file.file_path, "pdf_unreadable", message));
      continue;
    }
    // Text made of white space alone counts as none; such a PDF ends as a refusal instead of an
    // empty import.
    if (base::trim(*text).empty()) {
      prepared.refused_rows.push_back(refused_import_row(n, file.file_path, "pdf_no_text", kNoPdfText));
      continue;
    }
    CappedText capped = cap_import_text(std::move(*text));
    if (capped.capped) prepared.capped[n] = {capped.kept, capped.total};
    prepared.ready.push_back({file.file_path, std::move(capped.text)});
    prepared.request_indexes.push_back(n);
  }
  return prepared;
}

std::vector<Json> merge_import_rows(const PreparedImport& prepared, std::vector<Json> run_rows) {
  std::vector<Json> rows = prepared.refused_rows;
  for (Json& row : run_rows) {
    place_run_row(prepared, row);
    rows.push_back(std::move(row));
  }
  sort_import_results(rows);
  return rows;
}

asio::awaitable<std::expected<Json, Refusal>> import_uploaded_notes(std::shared_ptr<Services> services,
                                                                    std::vector<UploadedNote> files,
                                                                    base::CancelSignal cancel) {
  fs::path staging = services->data_dir / kImportStagingFolder;
  auto import = import_notes_upload(attachment_import_services(services), std::move(staging), std::move(files),
                                    std::move(cancel));
  co_return co_await std::move(import);
}

asio::awaitable<std::expected<Json, Refusal>> import_notes_upload(AttachmentImportServices services, fs::path staging,
                                                                  std::vector<UploadedNote> files,
                                                                  base::CancelSignal cancel) {
  if (files.empty()) co_return std::unexpected(invalid_input("no files provided"));
  // The lambda is mutable because it moves out of its captured files. It takes its own copy of
  // cancel, since the coroutine reads the signal again afterwards.
  auto prepare = [files = std::move(files), pdf = services.pdf, staging = std::move(staging), cancel]() mutable {
    std::vector<CheckedImportFile> checked;
    checked.reserve(files.size());
    for (UploadedNote& file : files) {
      ImportFileCheck check = check_import_file(file.name, file.bytes);
      file.bytes = {};
      checked.push_back({std::move(file.name), std::move(check)});
    }
    return prepare_notes_import(std::move(checked), *pdf, staging, &cancel);
  };
  std::optional<PreparedImport> prepared;
  std::optional<std::string> crash;
  try {
    prepared = co_await base::run_long_blocking(std::move(prepare));
  } catch (...) {
    // Keeps the failure as text so that a crash in the blocking step refuses the whole upload,
    // unlike an unreadable PDF, which costs one row.
    crash = base::describe_exception(std::current_exception());
  }
  if (crash) co_return std::unexpected(refuse_plain(RefusalKind::store_failure, "PDF reading failed: " + *crash));

  std::vector<Json> run_rows;
  // A cancelled preparation may have skipped files, so its result must not be answered as
  // complete. With no ready file and no stop, the runs are skipped and the answer holds refused
  // rows only.
  bool stopped = cancel.is_cancelled();
  if (!prepared->ready.empty() && !stopped) {
    // The upload decides how long the conversion takes: off the request's thread, where the
    // connections seated beside it would wait, and only while somebody waits for its answer.
    auto convert = [ready = std::move(prepared->ready), cancel] {
      return notebook::latex::import_latex_sources(ready, cancel);
    };
    std::vector<ImportedText> texts = co_await base::run_long_blocking(std::move(convert));
    // A conversion that stopped is cut short: none of it is imported.
    stopped = cancel.is_cancelled();
    if (!stopped) {
      auto runs = run_notes_imports(std::move(texts), services.run_import);
      run_rows = co_await std::move(runs);
    }
  }
  if (stopped) {
    log::info(kGraphLog, "notes import: stopped before any run, its request went away");
    co_return std::unexpected(refuse_plain(RefusalKind::unavailable, "the notes import stopped: its request went away"));
  }
  Json answer = Json::object();
  // The ready texts may have been moved away by now; the merge needs only the request indexes, the
  // capped entries and the refused rows, which are untouched.
  answer["results"] = merge_import_rows(*prepared, std::move(run_rows));
  co_return answer;
}

}  // namespace corvanel::app
