/*
 * Runs figure jobs with a scripted engine and scripted renderers, and checks the SVG and notes
 * handed back and each message the model receives. A test queues model replies and render answers,
 * run() drives the job to its end, and the recorded requests and rendered SVGs show what happened
 * on the way. The rule behind most cases is that a figure is accepted only if its current version
 * has been rendered and shown to the model. A render goes to the native rasteriser first and to
 * the web view when that fails.
 */
#include "agents/jobs/figure_tools.h"
#include "agents/jobs/job_records.h"
#include "agents/jobs/native_svg_rasterizer.h"
#include "agents/subagents/subagents.h"
#include "base/async/runtime.h"
#include "store/job_store.h"
#include "agents/subagents/loop_script.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <deque>

namespace corvanel::agents::subagents {
namespace {

using engine::EngineEvent;
using engine::EngineMessage;
using engine::EnginePart;
using engine::EngineRequest;
using engine::ImagePart;
using engine::MessageRole;
using engine::StopReason;
using engine::TextPart;
using engine::ToolCallPart;
using engine::ToolResultPart;
using jobs::RenderedImage;
using jobs::VerificationError;
using corvanel::testing::ScriptedEngine;
using corvanel::testing::TempDir;

// The length, 99 bytes, is part of the expected write_svg answer, so a change here has to be
// carried over to that text. The svg and the rect have the same width and height, which matters to
// edits that look for them.
constexpr std::string_view kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><rect width="40" height="20"/></svg>)";
// Must equal the job's own text byte for byte. The escapes are the UTF-8 bytes of a dash, so the
// comparison does not hang on the encoding of this source.
constexpr std::string_view kLook =
    "Here is the render of your current SVG. Inspect it critically against the brief \xE2\x80\x94 positions, "
    "proportions, label placement, overlaps, orientation \xE2\x80\x94 and fix anything wrong before finishing.";

// A rasteriser whose answers are queued; with none queued it answers an image named after the
// render's number ("native-1", "native-2", ...). An unavailable one fails every render.
class ScriptedRasterizer final : public jobs::SvgRasterizer {
 public:
  std::optional<std::string> reason;
  // Mutable because the render method of the interface is const and still has to take answers off
  // the queue.
  mutable std::deque<std::expected<RenderedImage, std::string>> answers;
  mutable std::vector<std::string> rendered;
  std::function<void()> on_render;  // runs inside each render

  std::optional<std::string> unavailable_reason() const override { return reason; }
  boost::asio::awaitable<std::expected<RenderedImage, std::string>> rasterize(std::string svg,
                                                                             base::CancelSignal) const override {
    // Recorded before the outcome is known, so failed renders are in the list too. The generated
    // name uses the size after this push, which makes the first image "native-1".
    rendered.push_back(std::move(svg));
    if (on_render) on_render();
    // The reason wins over queued answers, which stay in the queue.
    if (reason) co_return std::unexpected(*reason);
    if (answers.empty()) co_return RenderedImage{"image/png", "native-" + std::to_string(rendered.size())};
    auto answer = std::move(answers.front());
    answers.pop_front();
    co_return answer;
  }
};

// Stands in for the web view. It names its images "web-1", "web-2" and so on, so a test can tell
// from the image data which renderer made it.
class VisualScriptedRunner final : public jobs::VerificationRunner {
 public:
  mutable std::deque<std::expected<RenderedImage, VerificationError>> answers;
  mutable std::vector<std::string> rendered;

  boost::asio::awaitable<std::expected<jobs::ProbeReport, VerificationError>> probe_page(
      std::string, std::optional<std::string>) const override {
    // A figure job is not meant to probe pages; if it did, it would get an error instead of an
    // invented report.
    co_return std::unexpected(VerificationError{VerificationError::Kind::run_failed, "not scripted"});
  }
  boost::asio::awaitable<std::expected<RenderedImage, VerificationError>> rasterize_svg(std::string svg) const override {
    rendered.push_back(std::move(svg));
    if (answers.empty()) co_return RenderedImage{"image/png", "web-" + std::to_string(rendered.size())};
    auto answer = std::move(answers.front());
    answers.pop_front();
    co_return answer;
  }
};

using subagents::testing::tool_call;
ToolCallPart write(std::string id, std::string_view svg = kSvg) { return tool_call(std::move(id), "write_svg", {{"svg", svg}}); }
ToolCallPart render(std::string id) { return tool_call(std::move(id), "render_svg"); }
ToolCallPart edit(std::string id, std::string find, std::string replace) {
  return tool_call(std::move(id), "edit_svg", {{"find", std::move(find)}, {"replace", std::move(replace)}});
}

// Wraps the parts in the one event that ends a model call. The stop reason is put both in the
// reply and in the event, so the two agree.
EngineEvent reply(std::vector<EnginePart> parts, StopReason reason) {
  engine::EngineReply answer;
  answer.usage = {10, 5, 0, 0};
  answer.parts = std::move(parts);
  answer.stop_reason = reason;
  return EngineEvent{engine::Done{std::move(answer), reason}};
}
// A reply that asks for tools. Text goes before the calls, and empty text adds no part at all,
// whereas blank text such as "   " does.
EngineEvent calls(std::vector<ToolCallPart> tool_calls, std::string text = {}) {
  std::vector<EnginePart> parts;
  if (!text.empty()) parts.emplace_back(TextPart{std::move(text)});
  for (auto& tool_call : tool_calls) parts.emplace_back(std::move(tool_call));
  return reply(std::move(parts), StopReason::tool_use);
}
EngineEvent finish(std::string text) { return reply({TextPart{std::move(text)}}, StopReason::stop); }

// What the figure maker answered to tool calls, in one message: "{id} error: {text}" or "{id}: {text}".
std::vector<std::string> results_of(const EngineMessage& message) {
  std::vector<std::string> texts;
  for (const auto& part : message.parts) {
    // Other parts are skipped, so this also works on a message that mixes tool results with a
    // render.
    if (const auto* result = std::get_if<ToolResultPart>(&part)) {
      std::string text = result->tool_call_id + (result->is_error ? " error: " : ": ");
      // std::get throws on anything but text, so an image inside a tool result would fail the
      // test.
      for (const auto& item : result->content) text += std::get<engine::ToolResultText>(item).text;
      texts.push_back(std::move(text));
    }
  }
  return texts;
}

// The text and image data of a message that shows a render.
std::pair<std::string, std::string> shown(const EngineMessage& message) {
  std::string text;
  std::string image;
  for (const auto& part : message.parts) {
    // Pieces of text are joined, while a later image replaces an earlier one. Tool results in the
    // same message are passed over.
    if (const auto* piece = std::get_if<TextPart>(&part)) text += piece->text;
    if (const auto* picture = std::get_if<ImagePart>(&part)) image = picture->data;
  }
  return {text, image};
}

class FigureMakerTest : public ::testing::Test {
 protected:
  // The job's record has to exist before a run, since progress is reported to it by id and
  // activity() reads it back. EXPECT is used because gtest's ASSERT macros cannot return from a
  // constructor.
  FigureMakerTest() {
    EXPECT_TRUE(store->save_job(jobs::new_job_record("job_1", "visual", "chat_1", "call_1", "2026-01-01T00:00:00.000Z")));
  }

  // The default brief has spaces around it to show that the job trims them.
  JobOutcome run(Json input = {{"brief", "  A red bar.  "}}) {
    // The services are built anew for each run, so changes to the overrides or to bare_services
    // between two runs take effect.
    auto services = std::make_shared<jobs::AgentServices>();
    services->executor = rt.executor();
    services->jobs = store;
    services->runner = std::make_shared<jobs::JobRunner>();
    // When skipped, both renderers stay as AgentServices itself sets them up.
    if (!bare_services) {
      services->rasterizer = rasterizer_override ? rasterizer_override : rasterizer;
      services->verification = verification_override ? verification_override : runner;
    }
    // Replaces the progress of the run before, so usage_steps() speaks only of the latest run and
    // must not be called before the first.
    progress = std::make_shared<jobs::JobProgress>("job_1", "chat_1", services, cancel);
    JobOutcome outcome = rt.block_on(run_visual_job(progress, engine, std::move(input)));
    return outcome;
  }

  // Each value() throws if the load failed or the record is missing, so a lost record does not
  // pass for an empty activity.
  std::string activity() const { return store->load_job("job_1").value().value().activity; }
  std::size_t usage_steps() const {
    std::lock_guard lock(progress->usage.mutex);
    return progress->usage.value.steps.size();
  }
  // The shape of every failed result: no SVG, and the reason in the notes behind "FAILED: ".
  static Json failed(std::string message) { return Json{{"svg", ""}, {"notes", "FAILED: " + message}}; }

  // Declared first and so destroyed last, after the engine that was given its executor. Likewise
  // dir comes before the store that is opened in it.
  base::Runtime rt{2};
  TempDir dir;
  std::shared_ptr<store::JobStore> store = std::make_shared<store::JobStore>(dir.path());
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>(rt.executor());
  std::shared_ptr<ScriptedRasterizer> rasterizer = std::make_shared<ScriptedRasterizer>();
  std::shared_ptr<VisualScriptedRunner> runner = std::make_shared<VisualScriptedRunner>();
  // Null means that the scripted one is used.
  jobs::SvgRasterizerPtr rasterizer_override;
  jobs::VerificationRunnerPtr verification_override;
  bool bare_services = false;  // neither renderer given at all
  base::CancelSignal cancel;
  jobs::JobProgressPtr progress;
};

TEST_F(FigureMakerTest, AsksTheModelWithTheBriefThePromptAndItsThreeTools) {
  // Writing and rendering in a single step is enough to count as a look, so the next reply may
  // finish the job at once.
  engine->push({calls({write("c1"), render("c2")})});
  engine->push({finish("A red bar on white.")});
  const JobOutcome outcome = run();
  EXPECT_FALSE(outcome.failed);
  EXPECT_EQ(outcome.result.dump(), Json({{"svg", kSvg}, {"notes", "A red bar on white."}}).dump());

  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(std::get<TextPart>(requests[0].messages.at(0).parts.at(0)).text, "Brief:\nA red bar.");
  ASSERT_TRUE(requests[0].system);
  EXPECT_TRUE(requests[0].system->starts_with("# Figure maker\n\nYou hand-author ONE precise static SVG figure"));
  // The size of the prompt is pinned in bytes; an edit of the prompt has to change it here as
  // well.
  EXPECT_EQ(requests[0].system->size(), 960u);
  EXPECT_EQ(requests[0].model, "scripted-model");
  std::vector<std::string> names;
  for (const auto& tool : requests[0].tools) names.push_back(tool.name);
  EXPECT_EQ(names, (std::vector<std::string>{"write_svg", "edit_svg", "render_svg"}));
  EXPECT_EQ(requests[0].tools[0].description, jobs::figure_tool_definitions()[0].description);

  // The tool results, then the render shown in a message of its own.
  const auto& messages = requests[1].messages;
  // The four are the brief, the model's reply, the tool results and the render.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(results_of(messages[2]), (std::vector<std::string>{"c1: SVG stored (99 bytes). Render it to look at it.",
                                                               "c2: Rendered \xE2\x80\x94 the image follows."}));
  EXPECT_EQ(messages[3].role, MessageRole::user);
  EXPECT_EQ(shown(messages[3]), (std::pair<std::string, std::string>{std::string(kLook), "native-1"}));
  EXPECT_EQ(rasterizer->rendered, std::vector<std::string>{std::string(kSvg)});
  // The web view is left alone as long as the native render works.
  EXPECT_TRUE(runner->rendered.empty());
  EXPECT_EQ(usage_steps(), 2u);
}

// The first finish is not accepted, because the stored SVG has never been rendered. The job
// renders it itself, shows it, and asks the model once more.
TEST_F(FigureMakerTest, AFigureNeverLookedAtIsRenderedAndShownBeforeItIsAccepted) {
  engine->push({calls({write("c1")})});
  engine->push({finish("Done.")});
  engine->push({finish("   ")});  // blank: the notes stay those of the last words said
  const JobOutcome outcome = run();
  EXPECT_FALSE(outcome.failed);
  EXPECT_EQ(outcome.result, Json({{"svg", kSvg}, {"notes", "Done."}}));
  EXPECT_EQ(activity(), "rendering for the mandatory look");

  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 3u);
  // The look is the last message before the third call, and its usual text is framed by the reason
  // for it and by what to do next.
  const EngineMessage& look = requests[2].messages.back();
  EXPECT_EQ(shown(look), (std::pair<std::string, std::string>{"You finished without looking at the figure. " +
                                                                    std::string(kLook) +
                                                                    " Then finish again (or edit first).",
                                                                "native-1"}));
}

// A reply that ends without stopping for tool use may still carry calls: they are answered as
// not run before the render is shown, so that the next request is one every wire accepts.
TEST_F(FigureMakerTest, CallsOfAFinishingReplyAreAnsweredBeforeTheMandatoryLook) {
  engine->push({calls({write("c1")})});
  // The reply stops for good and yet asks for c9, a combination the job has to settle before it
  // can continue.
  engine->push({reply({TextPart{"All set."}, render("c9")}, StopReason::stop)});
  engine->push({finish("Checked.")});
  const JobOutcome outcome = run();
  EXPECT_FALSE(outcome.failed);
  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 3u);
  // The answer to c9 and the render share one message here, unlike a normal step, where the render
  // has its own.
  const EngineMessage& look = requests[2].messages.back();
  EXPECT_EQ(results_of(look).size(), 1u);
  EXPECT_TRUE(results_of(look)[0].starts_with("c9 error: This call was not run")) << results_of(look)[0];
  // The tool result has to come before the text and the image in that message.
  EXPECT_TRUE(std::get_if<ToolResultPart>(&look.parts.front()));
  EXPECT_EQ(rasterizer->rendered.size(), 1u);  // the mandatory look only; c9 never ran
}

// An edit makes the earlier look worthless: "Red now." is answered with a new render, and only
// "Looked." ends the job.
TEST_F(FigureMakerTest, AnEditAfterTheRenderNeedsAnotherLook) {
  engine->push({calls({write("c1"), render("c2")})});
  // The closing "/>" makes the match unique. The svg element has the same width and height but
  // ends in ">", so only the rect is found.
  engine->push({calls({edit("c3", "width=\"40\" height=\"20\"/>", "width=\"40\" height=\"20\" fill=\"red\"/>")})});
  engine->push({finish("Red now.")});
  engine->push({finish("Looked.")});
  const JobOutcome outcome = run();
  EXPECT_FALSE(outcome.failed);
  EXPECT_EQ(outcome.result["notes"], "Looked.");
  ASSERT_EQ(rasterizer->rendered.size(), 2u);
  EXPECT_NE(rasterizer->rendered[1].find("fill=\"red\""), std::string::npos);
  // What is handed back is exactly the version that was rendered last.
  EXPECT_EQ(outcome.result["svg"], rasterizer->rendered[1]);
}

// Both renders run and each call gets its answer, but only one picture is sent, that of the later
// render.
TEST_F(FigureMakerTest, TwoRendersInOneStepShowOnlyTheLast) {
  engine->push({calls({write("c1"), render("c2"), render("c3")})});
  engine->push({finish("Fine.")});
  run();
  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& messages = requests[1].messages;
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(results_of(messages[2])[1], "c2: Rendered \xE2\x80\x94 the image follows.");
  EXPECT_EQ(results_of(messages[2])[2], "c3: Rendered \xE2\x80\x94 the image follows.");
  EXPECT_EQ(shown(messages[3]).second, "native-2");
}

TEST_F(FigureMakerTest, ToolMistakesGoBackToTheModel) {
  // Built for the mistakes below: two identical rect lines give an ambiguous match, and "aaa"
  // holds "aa" at two overlapping places. Its 75 bytes appear in the answer to t5.
  const std::string doc = "<svg>\n  <g>\n    <rect width=\"4\"/>\n    <rect width=\"4\"/>\n  </g>\n  aaa\n</svg>";
  // The calls of one reply run in order. t1 and t2 come before any SVG exists, t3 and t4 are
  // refused and store nothing, and from t5 on there is a document to edit.
  engine->push({calls({
      tool_call("t1", "edit_svg", {{"find", "a"}, {"replace", "b"}}),
      render("t2"),
      write("t3", "<SVG></SVG>"),
      tool_call("t4", "write_svg", {{"svg", 42}}),
      write("t5", doc),
      edit("t6", "", "x"),
      edit("t7", "<rect width=\"4\"/>", "<rect/>"),
      edit("t8", "<rect width=\"5\"/>", "<rect/>"),
      edit("t9", "aa", "b"),
      tool_call("t10", "draw_svg"),
  })});
  // Rendering the final version here lets the following "ok" finish the job without a mandatory
  // look.
  engine->push({calls({render("r1")})});
  engine->push({finish("ok")});
  const JobOutcome outcome = run();
  const auto requests = engine->requests();
  ASSERT_GE(requests.size(), 2u);
  // A mistake does not stop the step: all ten calls are answered, in their order. "<SVG>" is
  // refused because the element name has to be in lower case, and the overlapping "aa" counts as a
  // single match.
  EXPECT_EQ(results_of(requests[1].messages[2]),
            (std::vector<std::string>{
                "t1 error: edit_svg: no SVG exists yet \xE2\x80\x94 write_svg first.",
                "t2 error: render_svg: no SVG exists yet \xE2\x80\x94 write_svg first.",
                "t3 error: write_svg: the document must contain an <svg> element.",
                "t4 error: write_svg: the document must contain an <svg> element.",
                "t5: SVG stored (75 bytes). Render it to look at it.",
                "t6 error: edit_svg: find must not be empty.",
                "t7 error: edit_svg: the text matches 2 times \xE2\x80\x94 include more surrounding context so the "
                "match is unique.",
                "t8 error: edit_svg: no exact match for the given text.\nNearby lines that might be what you "
                "meant:\n<svg>\n  <g>\n    <rect width=\"4\"/>\n    <rect width=\"4\"/>\n  </g>",
                "t9: Edited. Render to look at the result.",
                "t10 error: Unknown tool: draw_svg.",
            }));
  EXPECT_FALSE(outcome.failed);
  // Only t9 changed the document: the first "aa" of "aaa" became "b", which leaves "ba". The
  // refused edits left no trace.
  EXPECT_EQ(outcome.result["svg"], "<svg>\n  <g>\n    <rect width=\"4\"/>\n    <rect width=\"4\"/>\n  </g>\n  ba\n</svg>");
}

TEST_F(FigureMakerTest, RendersFallBackToTheWebViewAndSayWhenBothFail) {
  // Both native renders fail, so each one takes an answer from the web view's queue: an image for
  // c2 and an error for c3.
  rasterizer->answers.push_back(std::unexpected("the SVG could not be read: bad"));
  rasterizer->answers.push_back(std::unexpected("the SVG could not be read: worse"));
  runner->answers.push_back(RenderedImage{"image/png", "web-image"});
  runner->answers.push_back(std::unexpected(VerificationError{VerificationError::Kind::run_failed, "blank page"}));
  engine->push({calls({write("c1"), render("c2")})});
  engine->push({calls({render("c3")})});
  engine->push({finish("done")});
  const JobOutcome outcome = run();
  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(shown(requests[1].messages[3]).second, "web-image");
  // Index 5 follows from the brief, the first reply, its results, the look, the second reply and
  // its results. The error names both renderers' reasons, so neither is lost.
  EXPECT_EQ(results_of(requests[2].messages[5]),
            (std::vector<std::string>{"c3 error: render_svg failed; the SVG may be malformed: native render failed (the "
                                      "SVG could not be read: worse); webview fallback failed (the verification run "
                                      "failed: blank page)"}));
  // The first render was seen, and nothing changed since.
  EXPECT_FALSE(outcome.failed);
}

// No call rendered the figure, so the job has to do it after "done". With both renderers failing,
// it gives up instead of handing back a figure nobody has looked at.
TEST_F(FigureMakerTest, AFailedMandatoryLookFailsTheJob) {
  rasterizer->answers.push_back(std::unexpected("no memory"));
  // The kind decides the wording: unavailable reads "the verification runner is unavailable",
  // while run_failed reads "the verification run failed".
  runner->answers.push_back(std::unexpected(VerificationError{VerificationError::Kind::unavailable, "no window"}));
  engine->push({calls({write("c1")})});
  engine->push({finish("done")});
  EXPECT_EQ(run().result, failed("the figure was never rendered and the final render failed: native render failed (no "
                                 "memory); webview fallback failed (the verification runner is unavailable: no window)"));
}

// Without a native rasteriser the web view is tried once with a placeholder; a core with
// neither (the placeholders) fails before any model call.
TEST_F(FigureMakerTest, TheRenderPathIsCheckedBeforeTheModelIsAsked) {
  // Makes the native rasteriser unavailable, so the job has to find out whether the web view can
  // render before it spends a model call.
  rasterizer->reason = "not here";
  engine->push({calls({write("c1"), render("c2")})});
  engine->push({finish("via the web view")});
  EXPECT_FALSE(run().failed);
  // The first render is the trial with the placeholder and the second is the model's own SVG. The
  // trial does not count as a look at the figure.
  ASSERT_EQ(runner->rendered.size(), 2u);
  EXPECT_EQ(runner->rendered[0], R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>)");
  EXPECT_EQ(runner->rendered[0].size(), 62u);
  EXPECT_EQ(runner->rendered[1], kSvg);
}

TEST_F(FigureMakerTest, ACoreGivenNoRasteriserFailsAtOnce) {
  const Json expected =
      failed("no render path exists: no SVG render path exists in this build (native rasterizer and webview "
             "fallback both absent); the verification runner is unavailable: no hidden-webview runner is wired "
             "into this build (it ships with the Corvanel desktop app)");
  rasterizer_override = jobs::no_svg_rasterizer();
  verification_override = jobs::no_verification_runner();
  // Left in the queue on purpose: if the job did ask the model, it would get this reply and the
  // checks below would fail.
  engine->push({finish("never asked")});
  const JobOutcome outcome = run();
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.result, expected);

  bare_services = true;  // the placeholders stand in for renderers never set
  EXPECT_EQ(run().result, expected);
  // Holds for both runs, since they share this engine.
  EXPECT_TRUE(engine->requests().empty());
}

TEST_F(FigureMakerTest, FailuresCarryTheirReason) {
  struct Case {
    const char* name;
    Json input;
    std::vector<std::vector<EngineEvent>> scripts;
    std::string reason;
    // How many model calls are expected to be counted in the usage of the run.
    std::size_t usage_steps;
  };
  // The part of a reply that had arrived when a call failed; it carries some usage, so a test can
  // tell whether it was counted.
  engine::EngineReply usage;
  usage.usage = {3, 0, 0, 0};
  std::vector<Case> cases;
  // The first two cases end before any model call, so they have no script and no usage. A brief of
  // white space counts as none, and so does an input that is not an object.
  cases.push_back({"blank brief", Json{{"brief", " \n\t "}}, {}, "the dispatch carried no brief", 0});
  cases.push_back({"no brief", Json::array(), {}, "the dispatch carried no brief", 0});
  cases.push_back({"no SVG", Json{{"brief", "x"}}, {{finish("I would draw a bar.")}}, "finished without writing any SVG", 1});
  // A call that failed in the engine still counts as a step, while an aborted one with the same
  // usage does not.
  cases.push_back({"engine error", Json{{"brief", "x"}},
                   {{EngineEvent{engine::Failed{usage, {"overloaded", engine::EngineErrorKind::overloaded}}}}},
                   "overloaded", 1});
  cases.push_back({"aborted call", Json{{"brief", "x"}},
                   {{EngineEvent{engine::Failed{usage, engine::aborted_request_error()}}}}, "aborted", 0});
  // One script without events: the stream ends before a reply or an error has come.
  cases.push_back({"cut stream", Json{{"brief", "x"}}, {{}}, "the engine stream ended abruptly", 0});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case, so no script is carried over from the one before.
    engine = std::make_shared<ScriptedEngine>(rt.executor());
    for (auto& script : c.scripts) engine->push(std::move(script));
    const JobOutcome outcome = run(c.input);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.result, failed(c.reason));
    EXPECT_EQ(usage_steps(), c.usage_steps);
  }
}

TEST_F(FigureMakerTest, EightModelCallsAtMost) {
  // Rendered and unchanged: the last render is accepted, with a note saying why.
  engine->push({calls({write("w"), render("r")}, "First draft.")});
  // Seven more replies after the first make eight. The last one has blank text, so the notes keep
  // "Again." from the reply before it.
  for (int i = 0; i < 7; ++i) engine->push({calls({render("r" + std::to_string(i))}, i == 6 ? "   " : "Again.")});
  JobOutcome outcome = run();
  EXPECT_EQ(engine->requests().size(), 8u);
  EXPECT_FALSE(outcome.failed);
  // The words last said come first, then the reason why the job stopped, on a line of its own.
  EXPECT_EQ(outcome.result["notes"], "Again.\n(The iteration limit was reached; this is the last rendered version.)");

  // Edited after its last render: nothing looked at to hand back.
  engine = std::make_shared<ScriptedEngine>(rt.executor());
  engine->push({calls({write("w"), render("r")})});
  // Each edit adds one space after "<rect". The text stays in the document exactly once, so the
  // same edit works all seven times.
  for (int i = 0; i < 7; ++i) engine->push({calls({edit("e" + std::to_string(i), "<rect", "<rect ")})});
  outcome = run();
  EXPECT_EQ(engine->requests().size(), 8u);
  // The first version was rendered, but the edits since then replaced it, and the job does not
  // fall back on it.
  EXPECT_EQ(outcome.result, failed("the iteration limit was reached before a rendered, looked-at figure existed"));
}

TEST_F(FigureMakerTest, ACancelledJobStopsAfterTheStepsToolCalls) {
  // Raises the signal from inside c2's render, in the middle of a step that has one more call to
  // come.
  rasterizer->on_render = [this] { cancel.cancel(); };
  engine->push({calls({write("c1"), render("c2"), edit("c3", "<rect", "<rect ")})});
  engine->push({finish("never asked")});
  // The stored and rendered SVG is not handed back: a cancelled job ends as a failure with
  // "aborted".
  EXPECT_EQ(run().result, failed("aborted"));
  EXPECT_EQ(engine->requests().size(), 1u);
  EXPECT_EQ(rasterizer->rendered.size(), 1u);
}

// The figure maker over the real render program: what the model is shown is a PNG of its SVG.
TEST_F(FigureMakerTest, TheNativeRasteriserShowsTheModelAPng) {
  rasterizer_override = jobs::native_svg_rasterizer();
  // Needs the render program to be present where the test runs; without it the test stops here.
  ASSERT_EQ(rasterizer_override->unavailable_reason(), std::nullopt);
  engine->push({calls({write("c1"), render("c2")})});
  engine->push({finish("A black bar.")});
  const JobOutcome outcome = run();
  EXPECT_FALSE(outcome.failed) << outcome.result.dump();
  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The text of the look is part 0 and the picture part 1.
  const auto* image = std::get_if<ImagePart>(&requests[1].messages[3].parts.at(1));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->media_type, "image/png");
  // The data is base64 text and not raw bytes, so the signature is compared in its encoded form.
  EXPECT_TRUE(image->data.starts_with("iVBORw0KGgo")) << image->data.substr(0, 20);  // the PNG signature

  // A missing program does not make the construction fail. The object keeps the reason, tells it
  // when asked, and returns the same text from each render, so the job can turn to the web view.
  const auto missing = jobs::native_svg_rasterizer(std::unexpected(std::string("the SVG render program is missing")));
  EXPECT_EQ(missing->unavailable_reason(), "the SVG render program is missing");
  auto refused = rt.block_on(missing->rasterize(std::string(kSvg), base::CancelSignal()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the SVG render program is missing");
}

}  // namespace
}  // namespace corvanel::agents::subagents
