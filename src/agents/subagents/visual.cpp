// The figure maker: a sub-agent that hand-writes one SVG figure from a brief with three tools
// of its own (write, edit, render), and may only finish once it has been shown a render of
// the exact document it hands back. Renders go to the host's native rasteriser first, then to
// its hidden web view.
#include "agents/jobs/figure_tools.h"
#include "agents/jobs/job_lifecycle.h"
#include "agents/prompts/text_data.h"
#include "agents/subagents/subagents.h"
#include "agents/text/record_helpers.h"
#include "agents/turn/chat_window.h"
#include "agents/turn/tool_results.h"
#include "base/unicode.h"
#include "engine/single_reply.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvanel::agents::subagents {
namespace {

namespace asio = boost::asio;
using engine::EngineMessage;
using engine::MessageRole;
using engine::ToolCallPart;
using engine::ToolResultPart;
using jobs::RenderedImage;
using turn::text_result;

constexpr std::size_t kIterationLimit = 8;

// The smallest document there is: rendered once to learn whether the web view can render at
// all when the native rasteriser cannot.
constexpr std::string_view kPlaceholderSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>)";

constexpr std::string_view kRenderLook =
    "Here is the render of your current SVG. Inspect it critically against the brief \xE2\x80\x94 positions, "
    "proportions, label placement, overlaps, orientation \xE2\x80\x94 and fix anything wrong before finishing.";
constexpr std::string_view kIterationLimitNote = "(The iteration limit was reached; this is the last rendered version.)";

// What a failed figure job stores: the shape of its success, the reason where the notes go.
// The figure's failure shape reads nothing of the input.
JobOutcome failure(std::string_view message) {
  return JobOutcome{jobs::failed_job_result("visual", Json::object(), message), true};
}

// Non-overlapping occurrences, counted from the left.
std::size_t count_occurrences(std::string_view text, std::string_view find) {
  std::size_t count = 0;
  for (std::size_t at = text.find(find); at != std::string_view::npos; at = text.find(find, at + find.size())) ++count;
  return count;
}

std::string text_of(const std::vector<engine::EnginePart>& parts) {
  std::string text;
  for (const auto& part : parts) {
    if (const auto* piece = std::get_if<engine::TextPart>(&part)) text += piece->text;
  }
  return text;
}

EngineMessage image_message(std::string text, const RenderedImage& image, std::vector<engine::EnginePart> first = {}) {
  EngineMessage message{std::move(first), MessageRole::user};
  message.parts.emplace_back(engine::TextPart{std::move(text)});
  message.parts.emplace_back(engine::ImagePart{image.media_type, image.data_base64});
  return message;
}

// The host's renderers, the placeholders standing in for any it did not give.
const jobs::SvgRasterizer& rasterizer_of(const jobs::JobProgress& progress) {
  const auto& given = progress.services->rasterizer;
  return given ? *given : *jobs::no_svg_rasterizer();
}
const jobs::VerificationRunner& web_view_of(const jobs::JobProgress& progress) {
  const auto& given = progress.services->verification;
  return given ? *given : *jobs::no_verification_runner();
}

// The render of `svg`: the native rasteriser, else the hidden web view. A job being stopped
// does not wait for the web view once its native render was cut short.
asio::awaitable<std::expected<RenderedImage, std::string>> render_figure(const jobs::JobProgress& progress,
                                                                         std::string svg) {
  auto native = co_await rasterizer_of(progress).rasterize(svg, progress.cancel);
  if (native) co_return std::move(*native);
  if (progress.cancel.is_cancelled()) co_return std::unexpected(std::move(native.error()));
  auto web = co_await web_view_of(progress).rasterize_svg(std::move(svg));
  if (web) co_return std::move(*web);
  co_return std::unexpected("native render failed (" + native.error() + "); webview fallback failed (" +
                            jobs::verification_error_text(web.error()) + ")");
}

// One run's working state and its tools.
class FigureRun {
 public:
  explicit FigureRun(JobProgressPtr progress) : progress_(std::move(progress)) {}

  std::optional<std::string>& svg() { return svg_; }
  bool looked() const { return looked_; }
  void mark_looked() { looked_ = true; }
  std::optional<RenderedImage> take_pending_image() { return std::exchange(pending_image_, std::nullopt); }

  asio::awaitable<ToolResultPart> run_tool(const ToolCallPart& call) {
    co_await jobs::set_job_activity(*progress_, "running " + call.name);
    if (call.name == "write_svg") co_return write_svg(call);
    if (call.name == "edit_svg") co_return edit_svg(call);
    if (call.name == "render_svg") co_return co_await render_svg(call);
    co_return text_result(call, "Unknown tool: " + call.name + ".", true);
  }

 private:
  ToolResultPart write_svg(const ToolCallPart& call) {
    std::string document = text::string_member(call.arguments, "svg");
    if (document.find("<svg") == std::string::npos) {
      return text_result(call, "write_svg: the document must contain an <svg> element.", true);
    }
    const std::size_t bytes = document.size();
    svg_ = std::move(document);
    looked_ = false;
    return text_result(call, "SVG stored (" + std::to_string(bytes) + " bytes). Render it to look at it.", false);
  }

  ToolResultPart edit_svg(const ToolCallPart& call) {
    if (!svg_) return text_result(call, "edit_svg: no SVG exists yet \xE2\x80\x94 write_svg first.", true);
    const std::string find = text::string_member(call.arguments, "find");
    if (find.empty()) return text_result(call, "edit_svg: find must not be empty.", true);
    const std::size_t count = count_occurrences(*svg_, find);
    if (count == 0) {
      return text_result(call, "edit_svg: no exact match for the given text." + jobs::near_line_hint(*svg_, find), true);
    }
    if (count > 1) {
      return text_result(call,
                         "edit_svg: the text matches " + std::to_string(count) +
                             " times \xE2\x80\x94 include more surrounding context so the match is unique.",
                         true);
    }
    svg_->replace(svg_->find(find), find.size(), text::string_member(call.arguments, "replace"));
    looked_ = false;
    return text_result(call, "Edited. Render to look at the result.", false);
  }

  asio::awaitable<ToolResultPart> render_svg(const ToolCallPart& call) {
    if (!svg_) co_return text_result(call, "render_svg: no SVG exists yet \xE2\x80\x94 write_svg first.", true);
    co_await jobs::set_job_activity(*progress_, "rendering the figure");
    auto image = co_await render_figure(*progress_, *svg_);
    if (!image) co_return text_result(call, "render_svg failed; the SVG may be malformed: " + image.error(), true);
    looked_ = true;
    pending_image_ = std::move(*image);
    co_return text_result(call, "Rendered \xE2\x80\x94 the image follows.", false);
  }

  JobProgressPtr progress_;
  std::optional<std::string> svg_;
  bool looked_ = false;
  std::optional<RenderedImage> pending_image_;
};

// How one model call ended: its reply, or the failure text that ends the job.
asio::awaitable<std::expected<engine::Done, std::string>> call_model(jobs::JobProgress& progress,
                                                                     const engine::Engine& engine,
                                                                     const std::string& model_label,
                                                                     engine::EngineRequest request,
                                                                     turn::ChatWindow* window) {
  std::optional<engine::EngineEvent> terminal = co_await turn::run_in_window(engine, std::move(request), window);
  if (!terminal) co_return std::unexpected(std::string("the engine stream ended abruptly"));
  if (auto* done = std::get_if<engine::Done>(&terminal->value)) {
    store::session::CallUsage usage = text::call_usage_from_engine(done->reply.usage);
    co_await jobs::record_job_usage(progress, model_label, std::move(usage));
    co_return std::move(*done);
  }
  auto& failed = std::get<engine::Failed>(terminal->value);
  if (failed.error.kind == engine::EngineErrorKind::cancelled) co_return std::unexpected(std::string("aborted"));
  store::session::CallUsage usage = text::call_usage_from_engine(failed.reply.usage);
  co_await jobs::record_job_usage(progress, model_label, std::move(usage));
  co_return std::unexpected(std::move(failed.error.message));
}

}  // namespace

asio::awaitable<JobOutcome> run_visual_job(JobProgressPtr progress, engine::EnginePtr engine, Json input) {
  const std::string brief(base::trim(text::string_member(input, "brief")));
  if (brief.empty()) co_return failure("the dispatch carried no brief");

  if (auto reason = rasterizer_of(*progress).unavailable_reason()) {
    auto probe = co_await web_view_of(*progress).rasterize_svg(std::string(kPlaceholderSvg));
    if (!probe) {
      co_return failure("no render path exists: " + *reason + "; " + jobs::verification_error_text(probe.error()));
    }
  }

  const engine::EngineDescriptor descriptor = engine->describe();
  const std::string model_label = descriptor.provider + ":" + descriptor.model;
  const std::vector<engine::ToolDefinition> tools = jobs::figure_tool_definitions();
  std::vector<EngineMessage> transcript;
  transcript.push_back(EngineMessage{{engine::TextPart{"Brief:\n" + brief}}, MessageRole::user});
  FigureRun run(progress);
  std::string notes;
  const turn::ChatWindowPtr window = co_await turn::open_chat_window(progress->services->chats, progress->chat_id);

  for (std::size_t iteration = 0; iteration < kIterationLimit; ++iteration) {
    engine::EngineRequest request;
    request.model = descriptor.model;
    request.system = std::string(prompts::text::subagents_figure_maker);
    request.messages = transcript;
    request.tools = tools;
    request.cancel = progress->cancel;
    auto reply = co_await call_model(*progress, *engine, model_label, std::move(request), window.get());
    if (!reply) co_return failure(reply.error());

    const std::string text = text_of(reply->reply.parts);
    if (!base::trim(text).empty()) notes = text;
    const std::vector<ToolCallPart> calls = turn::tool_calls_in(reply->reply.parts);
    transcript.push_back(EngineMessage{std::move(reply->reply.parts), MessageRole::assistant});

    if (reply->stop_reason == engine::StopReason::tool_use && !calls.empty()) {
      EngineMessage results{{}, MessageRole::user};
      for (const ToolCallPart& call : calls) results.parts.emplace_back(co_await run.run_tool(call));
      transcript.push_back(std::move(results));
      if (auto image = run.take_pending_image()) transcript.push_back(image_message(std::string(kRenderLook), *image));
      if (progress->cancel.is_cancelled()) co_return failure("aborted");
      continue;
    }

    // The model has finished.
    if (!run.svg()) co_return failure("finished without writing any SVG");
    if (run.looked()) co_return JobOutcome{Json{{"svg", *run.svg()}, {"notes", notes}}, false};
    co_await jobs::set_job_activity(*progress, "rendering for the mandatory look");
    auto image = co_await render_figure(*progress, *run.svg());
    if (!image) {
      if (progress->cancel.is_cancelled()) co_return failure("aborted");
      co_return failure("the figure was never rendered and the final render failed: " + image.error());
    }
    run.mark_looked();
    // Tool calls of a reply that did not stop for tool use are answered, not run: every call
    // of the conversation must have its result before the next request.
    std::vector<engine::EnginePart> unanswered;
    for (const ToolCallPart& call : calls) unanswered.emplace_back(turn::not_run_result(call));
    transcript.push_back(image_message("You finished without looking at the figure. " + std::string(kRenderLook) +
                                           " Then finish again (or edit first).",
                                       *image, std::move(unanswered)));
  }

  if (run.svg() && run.looked()) {
    co_return JobOutcome{Json{{"svg", *run.svg()}, {"notes", notes + "\n" + std::string(kIterationLimitNote)}}, false};
  }
  co_return failure("the iteration limit was reached before a rendered, looked-at figure existed");
}

}  // namespace corvanel::agents::subagents
