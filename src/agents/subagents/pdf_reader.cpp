// The PDF reader job: one question about one PDF the learner attached to the session, answered
// by a model that reads the document through four tools of its own (pdf_reader_tools.h). The
// reader refuses to finish on a brief that rests on no page of the document: the first such
// answer gets a nudge, the second fails the job.
#include "agents/prompts/text_data.h"
#include "agents/subagents/pdf_reader_tools.h"
#include "agents/jobs/job_lifecycle.h"
#include "agents/subagents/subagents.h"
#include "agents/text/record_helpers.h"
#include "agents/tools/pdf_reader.h"
#include "agents/turn/chat_window.h"
#include "agents/turn/tool_results.h"
#include "base/async/runtime.h"
#include "engine/single_reply.h"
#include "base/ids.h"
#include "base/unicode.h"
#include "tools/fs/sandbox.h"

#include <fmt/core.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

namespace corvanel::agents::subagents {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using engine::EngineMessage;
using engine::MessageRole;
using engine::ToolCallPart;

namespace {

// Model calls per job; the tool results of the last call are never shown to a model.
constexpr std::uint64_t kMaxModelCalls = 14;

constexpr std::string_view kConsultNudge =
    "You are finishing without having consulted a single page \u2014 your brief would be invention. Triage with "
    "pdf_info and consult at least the relevant pages (extract, search, or render) first.";
constexpr std::string_view kLimitNote = "\n(The iteration limit was reached.)";

constexpr std::string_view kNoPathOrQuestion = "the dispatch carried no path/question";
constexpr std::string_view kUnsafeSessionId = "the session id is not usable as a path";
constexpr std::string_view kStreamEnded = "the engine stream ended abruptly";
constexpr std::string_view kAborted = "aborted";
constexpr std::string_view kFinishedTwice = "finished twice without consulting any page of the document";
constexpr std::string_view kPreparationTimeout =
    "background task failed: the PDF work took longer than 30 s and was abandoned";

Json page_array(const std::set<std::uint64_t>& pages) {
  Json array = Json::array();
  for (std::uint64_t page : pages) array.push_back(page);
  return array;
}

JobOutcome failure(const Json& input, std::string_view message) {
  return JobOutcome{jobs::failed_job_result("pdf", input, message), true};
}

JobOutcome success(const std::string& input_path, const std::string& question, std::string brief,
                   const PdfReaderTools& reader) {
  Json result = Json::object();
  result["path"] = input_path;
  result["question"] = question;
  result["brief"] = std::move(brief);
  result["pagesRead"] = page_array(reader.read_pages());
  result["pagesConsulted"] = page_array(reader.consulted_pages());
  return JobOutcome{std::move(result), false};
}

// The file the job may open: inside the session's attachment folder, a regular file, not
// empty. Without an attachments folder nothing is opened: the model's path is never used as
// given. A refusal names the file by `path`, as the model gave it: the failure reaches the job
// list, the stored session and the model, none of which may learn where the data folder is.
// Blocking (file-system queries).
std::expected<stdfs::path, std::string> locate_attached_file(const jobs::AgentServices& services,
                                                             const std::string& chat_id, const std::string& path) {
  if (!services.attachments_dir) return std::unexpected(std::string(corvanel::tools::fs::no_attachments_text()));
  if (!base::is_safe_file_id(chat_id)) return std::unexpected(std::string(kUnsafeSessionId));
  auto file = corvanel::tools::fs::resolve_attachment_path(*services.attachments_dir / chat_id, path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::error_code error;
  const stdfs::file_status status = stdfs::status(*file, error);
  if (error) return std::unexpected(fmt::format("cannot read {}: {}", path, error.message()));
  if (!stdfs::is_regular_file(status)) return std::unexpected(path + " is not a regular file");
  const std::uintmax_t size = stdfs::file_size(*file, error);
  if (error) return std::unexpected(fmt::format("cannot read {}: {}", path, error.message()));
  if (size == 0) return std::unexpected(path + " is empty");
  return *file;
}

// The page count of a PDF that opens; the engine's error text otherwise.
asio::awaitable<std::expected<std::uint64_t, std::string>> open_document(corvanel::tools::pdf::PdfEnginePtr pdf,
                                                                         stdfs::path file) {
  PdfWork opens = [pdf, file]() -> std::expected<void, std::string> {
    auto checked = pdf->check_pdf_opens(file);
    if (!checked) return std::unexpected(std::move(checked.error().text));
    return {};
  };
  auto opened = co_await run_pdf_work(std::move(opens), std::string(kPreparationTimeout));
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  auto count = std::make_shared<std::uint64_t>(0);
  PdfWork counts = [pdf, file, count]() -> std::expected<void, std::string> {
    auto pages = pdf->pdf_page_count(file);
    if (!pages) return std::unexpected(std::move(pages.error().text));
    *count = *pages;
    return {};
  };
  auto counted = co_await run_pdf_work(std::move(counts), std::string(kPreparationTimeout));
  if (!counted) co_return std::unexpected(std::move(counted.error()));
  co_return *count;
}

// One model call, its usage recorded: the finished reply, or the job's failure message.
asio::awaitable<std::expected<engine::Done, std::string>> call_model(const engine::Engine& engine,
                                                                     engine::EngineRequest request,
                                                                     jobs::JobProgress& progress,
                                                                     const std::string& label,
                                                                     turn::ChatWindow* window) {
  std::optional<engine::EngineEvent> terminal = co_await turn::run_in_window(engine, std::move(request), window);
  if (!terminal) co_return std::unexpected(std::string(kStreamEnded));
  if (auto* failed = std::get_if<engine::Failed>(&terminal->value)) {
    // A cancelled call is the learner's abort: nothing was used worth recording.
    if (failed->error.kind == engine::EngineErrorKind::cancelled) co_return std::unexpected(std::string(kAborted));
    store::session::CallUsage usage = text::call_usage_from_engine(failed->reply.usage);
    co_await jobs::record_job_usage(progress, label, std::move(usage));
    co_return std::unexpected(std::move(failed->error.message));
  }
  auto& done = std::get<engine::Done>(terminal->value);
  store::session::CallUsage usage = text::call_usage_from_engine(done.reply.usage);
  co_await jobs::record_job_usage(progress, label, std::move(usage));
  co_return std::move(done);
}

std::string reply_text(const std::vector<engine::EnginePart>& parts) {
  std::string text;
  for (const auto& part : parts) {
    if (const auto* piece = std::get_if<engine::TextPart>(&part)) text += piece->text;
  }
  return text;
}

// The rendered pages of a step, each under its page label, then the pages that could not be
// drawn; none when the step rendered nothing.
std::optional<EngineMessage> rendered_pages_message(PdfReaderTools& reader) {
  std::vector<PendingImage> images = reader.take_pending_images();
  std::vector<std::string> notes = reader.take_pending_notes();
  if (images.empty() && notes.empty()) return std::nullopt;
  EngineMessage message{{}, MessageRole::user};
  for (PendingImage& image : images) {
    message.parts.emplace_back(engine::TextPart{fmt::format("Page {}:", image.page)});
    message.parts.emplace_back(engine::ImagePart{std::move(image.media_type), std::move(image.data_base64)});
  }
  for (std::string& note : notes) message.parts.emplace_back(engine::TextPart{std::move(note)});
  return message;
}

}  // namespace

asio::awaitable<JobOutcome> run_pdf_reader_job(JobProgressPtr progress, engine::EnginePtr engine, Json input) {
  const std::string input_path = text::string_member(input, "path");
  const std::string question = text::string_member(input, "question");
  if (input_path.empty() || question.empty()) co_return failure(input, kNoPathOrQuestion);

  const jobs::AgentServices& services = *progress->services;
  auto locate = [&services, chat_id = progress->chat_id, input_path] {
    return locate_attached_file(services, chat_id, input_path);
  };
  auto file = co_await base::run_blocking(std::move(locate));
  if (!file) co_return failure(input, file.error());

  auto page_count = co_await open_document(services.pdf, *file);
  if (!page_count) co_return failure(input, page_count.error());

  const engine::EngineDescriptor descriptor = engine->describe();
  const std::string label = descriptor.provider + ":" + descriptor.model;
  const std::vector<engine::ToolDefinition> definitions = agents::tools::pdf_reader_tool_definitions();
  PdfReaderTools reader({*file, input_path, *page_count, services.pdf});

  const turn::ChatWindowPtr window = co_await turn::open_chat_window(services.chats, progress->chat_id);
  std::vector<EngineMessage> conversation;
  conversation.push_back(
      EngineMessage{{engine::TextPart{"File: " + input_path + "\nQuestion: " + question}}, MessageRole::user});
  std::string last_text;
  bool nudged = false;

  for (std::uint64_t calls = 0; calls < kMaxModelCalls; ++calls) {
    // A cancelled request would only come back aborted: spare the call.
    if (progress->cancel.is_cancelled()) co_return failure(input, kAborted);
    engine::EngineRequest request;
    request.model = descriptor.model;
    request.messages = conversation;
    request.tools = definitions;
    request.system = std::string(prompts::text::jobs_pdf_reader);
    request.cancel = progress->cancel;
    auto step = co_await call_model(*engine, std::move(request), *progress, label, window.get());
    if (!step) co_return failure(input, step.error());

    std::string text = reply_text(step->reply.parts);
    if (!base::trim(text).empty()) last_text = text;
    const std::vector<ToolCallPart> tool_calls = turn::tool_calls_in(step->reply.parts);
    conversation.push_back(EngineMessage{std::move(step->reply.parts), MessageRole::assistant});

    if (step->stop_reason == engine::StopReason::tool_use && !tool_calls.empty()) {
      EngineMessage results{{}, MessageRole::user};
      for (const ToolCallPart& call : tool_calls) {
        std::string activity = "running " + call.name;
        co_await jobs::set_job_activity(*progress, std::move(activity));
        PdfToolAnswer answer = co_await reader.call(call.name, call.arguments);
        results.parts.emplace_back(turn::text_result(call, std::move(answer.text), answer.is_error));
      }
      conversation.push_back(std::move(results));
      if (auto pages = rendered_pages_message(reader)) conversation.push_back(std::move(*pages));
      if (progress->cancel.is_cancelled()) co_return failure(input, kAborted);
      continue;
    }

    // The final answer. Tool calls of a reply that did not stop for tool use are not run.
    if (reader.consulted_pages().empty()) {
      if (nudged) co_return failure(input, kFinishedTwice);
      nudged = true;
      // Every call of the reply answered first, else the next request is invalid.
      EngineMessage nudge{{}, MessageRole::user};
      for (const ToolCallPart& call : tool_calls) nudge.parts.emplace_back(turn::not_run_result(call));
      nudge.parts.emplace_back(engine::TextPart{std::string(kConsultNudge)});
      conversation.push_back(std::move(nudge));
      continue;
    }
    co_return success(input_path, question, std::move(text), reader);
  }

  if (reader.consulted_pages().empty() || base::trim(last_text).empty()) {
    co_return failure(input, fmt::format("the {}-iteration limit was reached before an honest brief existed",
                                         kMaxModelCalls));
  }
  co_return success(input_path, question, last_text + std::string(kLimitNote), reader);
}

}  // namespace corvanel::agents::subagents
