/*
 * Runs the PDF reader job and its tools against scripted models and checks what comes out.
 * ReaderCase carries the job tests: files are attached under the chat's folder and model replies
 * queued first, then run blocks until the outcome, and after that the recorded requests,
 * activities and usage can be read. Where the document need not be a real PDF, BookEngine serves
 * page texts from memory and can be told to wait, throw or drop pages. ToolsCase skips the model
 * and calls the tools directly, so their arguments, limits and page bookkeeping are checked alone.
 * Both use one shared runtime.
 */
#include "agents/subagents/loop_script.h"
#include "agents/subagents/pdf_reader_tools.h"
#include "agents/subagents/subagents.h"

#include "agents/turn/tool_results.h"
#include "base/async/runtime.h"
#include "base/image/prepare.h"
#include "base/unicode.h"
#include "store/job_store.h"
#include "tools/fs/sandbox.h"
#include "support/files.h"
#include "support/pdf_files.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

namespace corvanel::agents::subagents {
namespace {

using namespace corvanel::testing;
using engine::Done;
using engine::EngineEvent;
using engine::EngineMessage;
using engine::EngineReply;
using engine::StopReason;
using engine::ToolCallPart;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace pdf = corvanel::tools::pdf;

// Built on the first call and then kept for the whole process, so the scripted engine's executor
// and the block_on calls belong to the same runtime.
base::Runtime& test_runtime() {
  static base::Runtime runtime{2, 2};
  return runtime;
}

// A PDF engine over page texts given by the test. Renders a tiny real PNG per page (the model
// gets only images that decode), except the pages listed as unrenderable; records the DPI.
class BookEngine final : public pdf::PdfEngine {
 public:
  explicit BookEngine(std::vector<std::string> texts) : texts_(std::move(texts)) {}

  // The path is ignored, here and in the other overrides, so an attached file's bytes do not
  // matter to this engine. Tests still attach a few, because the job refuses an empty or missing
  // file before it calls the model.
  std::expected<std::uint64_t, pdf::PdfError> pdf_page_count(const std::filesystem::path&) const override {
    return texts_.size();
  }
  std::expected<std::vector<pdf::PageText>, pdf::PdfError> extract_pdf_page_text(
      const std::filesystem::path&, const std::vector<std::uint64_t>& pages) const override {
    // The hook runs before the texts are gathered, which lets a test cancel the job while a tool
    // call is under way.
    if (on_extract) on_extract();
    std::vector<pdf::PageText> out;
    // Pages count from 1 and texts_ from 0. A page outside the book is skipped without an error:
    // with three texts, a request for 2 and 4 gives page 2 alone. The lower bound also keeps page
    // 0 from wrapping to a huge index.
    for (std::uint64_t page : pages)
      if (page >= 1 && page <= texts_.size()) out.push_back({page, texts_[page - 1]});
    return out;
  }
  std::expected<pdf::PdfSignals, pdf::PdfError> pdf_page_signals(const std::filesystem::path&) const override {
    // A default-made future is not valid and must not be waited on, hence the check. Once set, the
    // gate blocks the calling thread until the test releases it.
    if (gate.valid()) gate.wait();
    // Thrown rather than returned as a PdfError, to exercise the path of an exception that escapes
    // the library call.
    if (throws) throw std::runtime_error("boom in the PDF library");
    pdf::PdfSignals signals{{}, texts_.size()};
    // The length is counted in Unicode scalars, not bytes. Odd pages report one image and even
    // pages none.
    for (std::uint64_t page = 1; page <= texts_.size(); ++page)
      signals.pages.push_back({page, base::count_scalars(texts_[page - 1]), page % 2, 0.125});
    return signals;
  }
  std::expected<std::vector<pdf::RenderedPage>, pdf::PdfError> render_pdf_pages(
      const std::filesystem::path&, const std::vector<std::uint64_t>& pages, double dpi) const override {
    // Stored before the pages are filtered, so even a call that renders nothing leaves its DPI
    // here. A test that still finds the initial 0 knows that no render call arrived.
    last_dpi = dpi;
    std::vector<pdf::RenderedPage> out;
    for (std::uint64_t page : pages) {
      // A page that cannot be rendered is left out and the call still succeeds, so the caller has
      // to notice the gap by comparing with what it asked for.
      if (page < 1 || page > texts_.size() || unrenderable.contains(page)) continue;
      // Two by two pixels of four bytes each, 16 bytes in all, every one 0xff: opaque white.
      const std::vector<std::uint8_t> rgba(2 * 2 * 4, 0xff);
      out.push_back({page, *base::image::encode_png(rgba, 2, 2, 8), 2, 2});
    }
    return out;
  }

  std::function<void()> on_extract;
  std::shared_future<void> gate;  // pdf_page_signals waits for it when set
  bool throws = false;
  std::set<std::uint64_t> unrenderable;
  // Mutable because the render override is const, and atomic because the test's thread reads it
  // while the rendering may have run on another one.
  mutable std::atomic<double> last_dpi{0};

 private:
  std::vector<std::string> texts_;
};

using subagents::testing::tool_call;

using subagents::testing::step;

// Holds a copy of the text, not a view into the message, so it can outlive the request it was read
// from.
struct ResultSeen {
  std::string text;
  bool is_error = false;
};

// The result of `call_id` in a request's messages.
std::optional<ResultSeen> result_of(const engine::EngineRequest& request, std::string_view call_id) {
  // Goes from the oldest message to the newest and stops at the first match, so a script should
  // give each call its own id. Text items are joined without a separator, and items of other kinds
  // are skipped.
  for (const EngineMessage& message : request.messages)
    for (const auto& part : message.parts)
      if (auto* result = std::get_if<engine::ToolResultPart>(&part); result && result->tool_call_id == call_id) {
        std::string text;
        for (const auto& item : result->content)
          if (auto* t = std::get_if<engine::ToolResultText>(&item)) text += t->text;
        return ResultSeen{text, result->is_error};
      }
  return std::nullopt;
}

// Joins the text parts and passes over tool results and images, so a mixed message compares by its
// prose alone.
std::string message_text(const EngineMessage& message) {
  std::string text;
  for (const auto& part : message.parts)
    if (auto* t = std::get_if<engine::TextPart>(&part)) text += t->text;
  return text;
}

// One PDF job of chat "chat_1", with its record in a job store, an attachments folder and a
// scripted model.
struct ReaderCase {
  // Declared first because attachments and jobs are initialised from it. Members are destroyed in
  // reverse order, so the folder goes after those that use it.
  TempDir temp;
  std::filesystem::path attachments = temp / "attachments";
  // Read when attach and run are called, not when the case is built, so a test may change it in
  // between. The stored record keeps the value it had at construction.
  std::string chat_id = "chat_1";
  std::shared_ptr<store::JobStore> jobs = std::make_shared<store::JobStore>(temp.path());
  std::shared_ptr<ScriptedEngine> model = std::make_shared<ScriptedEngine>(test_runtime().executor());
  // Guards activities: activity saves run on the blocking pool, so the notifier can fire on
  // another thread than the test's.
  std::mutex mutex;
  std::vector<std::string> activities;
  pdf::PdfEnginePtr pdf_engine;
  // When false, run leaves attachments_dir unset, as for a product without an attachments folder.
  bool with_attachments = true;
  // Null until run is called, and kept afterwards so that the recorded usage can be read.
  jobs::JobProgressPtr progress;
  base::CancelSignal cancel;

  explicit ReaderCase(pdf::PdfEnginePtr engine = pdf::new_pdf_engine()) : pdf_engine(std::move(engine)) {
    // The callback captures this, so the case must stay at its address and outlive the saves. The
    // mutex member already rules out copying or moving it.
    jobs->set_notifier([this](const store::JobRecord& job) {
      std::lock_guard lock(mutex);
      // Usage saves also reach the notifier, with the activity the record had before the first tool.
      if (job.activity == "queued") return;
      // Repeats in a row collapse into one entry: two pdf_extract calls one after the other show
      // as a single "running pdf_extract". The list therefore gives the order of activities, not
      // the number of calls.
      if (activities.empty() || activities.back() != job.activity) activities.push_back(job.activity);
    });
    store::JobRecord record;
    // Must equal the id that run gives to JobProgress, since activity saves look the record up by
    // it.
    record.id = "job_1";
    record.kind = "pdf";
    record.chat_id = chat_id;
    record.tool_call_id = "call_0";
    record.activity = "queued";
    // An EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(jobs->save_job(record));
    std::lock_guard lock(mutex);
    activities.clear();
  }

  // Places the file under the folder of the current chat_id, so a test that changes the id must
  // decide whether to do so before or after attaching.
  std::filesystem::path attach(const std::string& relative, std::string_view bytes) {
    const auto path = attachments / chat_id / relative;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, bytes);
    return path;
  }

  // Services and progress are made anew here, but around the case's own store, so the job's
  // activity saves reach the notifier set in the constructor. The cancel signal is the case's too,
  // which lets a hook or another thread stop the job.
  jobs::JobOutcome run(Json input) {
    auto services = std::make_shared<jobs::AgentServices>();
    services->jobs = jobs;
    services->pdf = pdf_engine;
    if (with_attachments) services->attachments_dir = attachments;
    progress = std::make_shared<jobs::JobProgress>("job_1", chat_id, services, cancel);
    // Holds the test's thread until the job ends. Anything that must happen during the job has to
    // come from another thread or from an engine hook.
    return test_runtime().block_on(run_pdf_reader_job(progress, model, std::move(input)));
  }

  std::vector<std::string> seen_activities() {
    std::lock_guard lock(mutex);
    return activities;
  }
  // Needs a finished or running job: progress is null before run.
  std::size_t usage_steps() {
    std::lock_guard lock(progress->usage.mutex);
    return progress->usage.value.steps.size();
  }
};

Json question_about(std::string path) {
  return Json{{"path", std::move(path)}, {"question", "How do plants make sugar?"}};
}

// The result expected of a failed job. Path and question are echoed when they are strings and
// become "" otherwise, so a question of 7 comes back empty. Both page lists are empty even when
// pages were read before the failure.
Json failed_result(const Json& input, std::string_view message) {
  auto text = [&](const char* key) { return input.contains(key) && input[key].is_string() ? input[key] : Json(""); };
  return Json{{"path", text("path")},
              {"question", text("question")},
              {"brief", "PDF failed: " + std::string(message)},
              {"pagesRead", Json::array()},
              {"pagesConsulted", Json::array()}};
}

// The expectations below depend on these words: "light" is on pages 1 and 3 but not 2, which is
// what makes a search for it consult exactly those two.
const std::vector<std::string> kBook = {"Photosynthesis makes sugar.\nIt needs light.", "Enzymes speed reactions.",
                                        "Chlorophyll absorbs red and blue light."};

TEST(PdfReaderJob, ReadsARealPdfAndAnswersWithThePagesItUsed) {
  ReaderCase c;
  c.attach("att_1/notes.pdf", minimal_pdf(kBook));
  c.model->push({step({tool_call("c1", "pdf_info")}, "Let me triage.")});
  // Two calls in one step, so both results must come back in the same next request. Together they
  // cover pages 1-2 as text and 3 as an image, giving the 1, 2, 3 of pagesRead.
  c.model->push({step({tool_call("c2", "pdf_extract", {{"pages", "1-2"}}), tool_call("c3", "pdf_render", {{"pages", "3"}})})});
  c.model->push({done_with_text("Plants make sugar by photosynthesis (p. 1).\nPages consulted: 1-3")});

  const Json input = question_about("att_1/notes.pdf");
  const jobs::JobOutcome outcome = c.run(input);

  EXPECT_FALSE(outcome.failed);
  EXPECT_EQ(outcome.result, (Json{{"path", "att_1/notes.pdf"},
                                  {"question", "How do plants make sugar?"},
                                  {"brief", "Plants make sugar by photosynthesis (p. 1).\nPages consulted: 1-3"},
                                  {"pagesRead", {1, 2, 3}},
                                  {"pagesConsulted", {1, 2, 3}}}));

  // Request n holds the conversation before reply n, counting from 0: the result of c1 first shows
  // in requests[1], those of c2 and c3 in requests[2].
  const auto requests = c.model->requests();
  // An ASSERT, since the lines below index up to requests[2].
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].model, "scripted-model");
  ASSERT_TRUE(requests[0].system.has_value());
  EXPECT_THAT(*requests[0].system,
              StartsWith("# PDF reader\n\nYou read ONE of the learner's PDF files to answer one question, and return a "
                         "standalone brief with page citations."));
  EXPECT_THAT(*requests[0].system, HasSubstr("must be READ VISUALLY with `pdf_render`"));
  EXPECT_FALSE(requests[0].chat_id.has_value());
  EXPECT_FALSE(requests[0].thinking_level.has_value());
  ASSERT_EQ(requests[0].tools.size(), 4u);
  EXPECT_EQ(requests[0].tools[3].name, "pdf_render");
  EXPECT_EQ(message_text(requests[0].messages[0]), "File: att_1/notes.pdf\nQuestion: How do plants make sugar?");

  EXPECT_THAT(result_of(requests[1], "c1")->text,
              StartsWith("att_1/notes.pdf \u2014 3 pages (short), mean text length "));
  const ResultSeen extracted = *result_of(requests[2], "c2");
  EXPECT_FALSE(extracted.is_error);
  EXPECT_THAT(extracted.text, StartsWith("--- Page 1 ---\nPhotosynthesis makes sugar."));
  EXPECT_THAT(extracted.text, HasSubstr("\n--- Page 2 ---\nEnzymes speed reactions."));
  EXPECT_EQ(result_of(requests[2], "c3")->text, "Rendered 1 page(s) \u2014 the images follow, labeled by page number.");

  // The tool results, then the rendered page under its label, as a PNG the model can take.
  const EngineMessage& images = requests[2].messages.back();
  // Exactly a label and an image: the pictures come in a message of their own, after the one with
  // the tool results.
  ASSERT_EQ(images.parts.size(), 2u);
  EXPECT_EQ(std::get<engine::TextPart>(images.parts[0]).text, "Page 3:");
  const auto& image = std::get<engine::ImagePart>(images.parts[1]);
  EXPECT_EQ(image.media_type, "image/png");
  EXPECT_THAT(image.data, StartsWith("iVBORw0KGgo"));  // the PNG signature in base64

  EXPECT_THAT(c.seen_activities(), ElementsAre("running pdf_info", "running pdf_extract", "running pdf_render"));
  // One usage step for each of the three model calls; the tool calls add none.
  EXPECT_EQ(c.usage_steps(), 3u);
  // Read without the mutex, as run has returned and the job no longer writes to it.
  EXPECT_EQ(c.progress->usage.value.model, "scripted:scripted-model");
}

// Conversations on a test engine's document, from the scripted replies to the outcome.
struct Conversation {
  // The rows below fill these fields by position, so a new field belongs at the end with a
  // default; put in the middle it would shift the rows.
  std::string name;
  // Each event is the whole script of one model call.
  std::vector<EngineEvent> replies;
  bool failed = false;
  std::string brief;  // the brief, or the failure message
  // This list and the next are compared for successful conversations only; a failed one is held to
  // empty lists by failed_result.
  std::vector<std::uint64_t> read{};
  std::vector<std::uint64_t> consulted{};
  std::size_t model_calls = 0;
  std::optional<std::size_t> usage_steps{};  // when not one per model call
};

// Counts from 1, so ids and draft texts carry the number of the step they belong to.
std::vector<EngineEvent> repeated(std::size_t n, std::function<EngineEvent(std::size_t)> make) {
  std::vector<EngineEvent> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back(make(i));
  return out;
}

TEST(PdfReaderJob, Conversations) {
  // A first answer with no page consulted earns a reminder and another try; a second such answer
  // ends the job with this message.
  const std::string nudge_fail = "finished twice without consulting any page of the document";
  // The limit in this text and the 14 passed to repeated go together: a changed limit needs both
  // changed, along with the expected model calls.
  const std::string limit_fail = "the 14-iteration limit was reached before an honest brief existed";
  std::vector<Conversation> cases = {
      {"answer after a search consults the hit pages only",
       {step({tool_call("a", "pdf_search", {{"query", "light"}, {"literal", true}})}), done_with_text("Light (p. 1, 3).")},
       false, "Light (p. 1, 3).", {}, {1, 3}, 2},
      {"an empty final text after reading is an empty brief",
       {step({tool_call("a", "pdf_extract", {{"pages", "2"}})}), done_with_text("")},
       false, "", {2}, {2}, 2},
      {"a final answer after pdf_info alone is nudged, the second fails",
       {step({tool_call("a", "pdf_info")}), done_with_text("Guess."), done_with_text("Guess again.")},
       true, nudge_fail, {}, {}, 3},
      {"after the nudge the model reads and succeeds",
       {done_with_text("Guess."), step({tool_call("a", "pdf_extract", {{"pages", "1"}})}), done_with_text("Sugar (p. 1).")},
       false, "Sugar (p. 1).", {1}, {1}, 3},
      {"tool calls of a reply stopped for length are not run",
       {step({tool_call("a", "pdf_extract", {{"pages", "all"}})}, "cut", StopReason::length),
        step({tool_call("b", "pdf_extract", {{"pages", "3"}})}), done_with_text("Red and blue (p. 3).")},
       false, "Red and blue (p. 3).", {3}, {3}, 3},
      {"tool calls of a final reply after reading end the job unrun",
       {step({tool_call("a", "pdf_extract", {{"pages", "1"}})}), step({tool_call("b", "pdf_render", {{"pages", "2"}})}, "Done.", StopReason::stop)},
       false, "Done.", {1}, {1}, 2},
      {"a tool-use reply without calls is final",
       {step({tool_call("a", "pdf_extract", {{"pages", "1"}})}), step({}, "Sugar.")},
       false, "Sugar.", {1}, {1}, 2},
      {"the step limit with pages read keeps the last non-blank text",
       repeated(14, [](std::size_t i) {
         // Steps 1 to 13 say "draft 1" to "draft 13" and step 14 says a single space. The blank
         // text does not replace the last draft, so the brief is "draft 13" followed by the note
         // on the limit.
         return step({tool_call("x" + std::to_string(i), "pdf_extract", {{"pages", "1"}})}, i < 14 ? "draft " + std::to_string(i) : " ");
       }),
       false, "draft 13\n(The iteration limit was reached.)", {1}, {1}, 14},
      {"the step limit with nothing consulted fails",
       repeated(14, [](std::size_t i) { return step({tool_call("x" + std::to_string(i), "pdf_info")}, "thinking"); }),
       true, limit_fail, {}, {}, 14},
      {"the step limit with a blank last text fails",
       repeated(14, [](std::size_t i) { return step({tool_call("x" + std::to_string(i), "pdf_extract", {{"pages", "2"}})}); }),
       true, limit_fail, {}, {}, 14},
      {"an engine failure records its usage and ends the job with its message",
       {EngineEvent{engine::Failed{EngineReply{std::nullopt, {5, 1, 0, 0}, {}, std::nullopt},
                                   engine::EngineError{"the provider is overloaded", engine::EngineErrorKind::overloaded}}}},
       true, "the provider is overloaded", {}, {}, 1},
      {"a stream without an end fails the job",
       {EngineEvent{engine::TextDelta{"half"}}},
       true, "the engine stream ended abruptly", {}, {}, 1, 0},
  };
  // Not const, because the replies are moved out of each row.
  for (Conversation& conversation : cases) {
    SCOPED_TRACE(conversation.name);
    ReaderCase c(std::make_shared<BookEngine>(kBook));
    c.attach("att_1/notes.pdf", "%PDF- stands in; the engine is the test's");
    // One push per reply, so each event answers a separate model call instead of all of them
    // streaming into the first.
    for (EngineEvent& reply : conversation.replies) c.model->push({std::move(reply)});
    const Json input = question_about("att_1/notes.pdf");
    const jobs::JobOutcome outcome = c.run(input);

    EXPECT_EQ(outcome.failed, conversation.failed);
    if (conversation.failed) {
      // Compares the whole result. In the row where the step limit ends with blank text, page 2
      // was read, yet both page lists are expected empty.
      EXPECT_EQ(outcome.result, failed_result(input, conversation.brief));
    } else {
      EXPECT_EQ(outcome.result["brief"], conversation.brief);
      EXPECT_EQ(outcome.result["pagesRead"], Json(conversation.read));
      EXPECT_EQ(outcome.result["pagesConsulted"], Json(conversation.consulted));
    }
    EXPECT_EQ(c.model->requests().size(), conversation.model_calls);
    // A failed call still counts, because its reply carries usage. The stream that breaks off
    // after a text delta brings none, so that row asks for 0.
    EXPECT_EQ(c.usage_steps(), conversation.usage_steps.value_or(conversation.model_calls));
  }
}

TEST(PdfReaderJob, TheNudgeAnswersTheUnrunCallsFirst) {
  ReaderCase c(std::make_shared<BookEngine>(kBook));
  c.attach("att_1/notes.pdf", "%PDF-");
  // Stopped for length, so the call is not run and no page is consulted, which brings on the
  // nudge.
  c.model->push({step({tool_call("a", "pdf_extract", {{"pages", "all"}})}, "", StopReason::length)});
  c.model->push({step({tool_call("b", "pdf_extract", {{"pages", "1"}})})});
  c.model->push({done_with_text("Sugar (p. 1).")});
  (void)c.run(question_about("att_1/notes.pdf"));

  const auto requests = c.model->requests();
  ASSERT_EQ(requests.size(), 3u);
  const EngineMessage& nudge = requests[1].messages.back();
  // The error result for the unrun call comes first and the reminder second, both in one message,
  // so the call does not stay unanswered.
  ASSERT_EQ(nudge.parts.size(), 2u);
  const auto& unrun = std::get<engine::ToolResultPart>(nudge.parts[0]);
  EXPECT_EQ(unrun.tool_call_id, "a");
  EXPECT_TRUE(unrun.is_error);
  EXPECT_EQ(std::get<engine::ToolResultText>(unrun.content[0]).text, turn::kCallNotRun);
  EXPECT_THAT(std::get<engine::TextPart>(nudge.parts[1]).text,
              StartsWith("You are finishing without having consulted a single page \u2014 your brief would be invention."));
  // Only the second call ran.
  EXPECT_THAT(c.seen_activities(), ElementsAre("running pdf_extract"));
}

TEST(PdfReaderJob, AToolOutsideTheFourIsAnsweredAsUnknown) {
  ReaderCase c(std::make_shared<BookEngine>(kBook));
  c.attach("att_1/notes.pdf", "%PDF-");
  // Differs from the real tool in letter case alone, which shows that names are matched exactly.
  // The model gets an error result and the job goes on; the activity is still announced under the
  // name it used.
  c.model->push({step({tool_call("a", "PDF_Info")})});
  c.model->push({step({tool_call("b", "pdf_extract", {{"pages", "1"}})})});
  c.model->push({done_with_text("Sugar.")});
  (void)c.run(question_about("att_1/notes.pdf"));
  const ResultSeen unknown = *result_of(c.model->requests()[1], "a");
  EXPECT_EQ(unknown.text, "Unknown tool: PDF_Info.");
  EXPECT_TRUE(unknown.is_error);
  EXPECT_THAT(c.seen_activities(), ElementsAre("running PDF_Info", "running pdf_extract"));
}

// Arrange runs on a fresh case just before the job and may change its settings or its files. A
// null input stands for the absolute path of a real attachment, which is not known until the case
// has its temporary folder.
struct InputCase {
  std::string name;
  Json input;
  std::function<std::string(ReaderCase&)> arrange;  // gives the expected failure message
};

TEST(PdfReaderJob, RefusesBeforeAnyModelCall) {
  std::vector<InputCase> cases = {
      {"no question", Json{{"path", "att_1/notes.pdf"}},
       [](ReaderCase&) { return "the dispatch carried no path/question"; }},
      {"a question that is a number", Json{{"path", "att_1/notes.pdf"}, {"question", 7}},
       [](ReaderCase&) { return "the dispatch carried no path/question"; }},
      {"an empty path", Json{{"path", ""}, {"question", "q"}},
       [](ReaderCase&) { return "the dispatch carried no path/question"; }},
      {"no attachments folder: the path is never opened as given", Json(),
       [](ReaderCase& c) {
         // The loop below still writes the file at that absolute path, so the refusal cannot come
         // from the file being absent.
         c.with_attachments = false;
         return std::string(corvanel::tools::fs::no_attachments_text());
       }},
      {"a session without attachments", question_about("att_1/notes.pdf"),
       [](ReaderCase&) { return std::string(corvanel::tools::fs::no_attachments_text()); }},
      {"a chat id unusable as a folder name", question_about("att_1/notes.pdf"),
       [](ReaderCase& c) {
         c.chat_id = "chat.1";
         return "the session id is not usable as a path";
       }},
      {"a path climbing out of the session", question_about("../chat_2/att_1/notes.pdf"),
       [](ReaderCase& c) {
         // Nothing is created under chat_2, yet the expected refusal is "outside", not "missing",
         // and it quotes the path as the model gave it.
         c.attach("att_1/notes.pdf", minimal_pdf(kBook));
         return corvanel::tools::fs::outside_attachments_text("../chat_2/att_1/notes.pdf");
       }},
      {"an absolute path", Json(),
       [](ReaderCase& c) {
         c.attach("att_1/notes.pdf", minimal_pdf(kBook));
         // The path leads to a real attachment of this very chat, but it is refused for being
         // absolute.
         return corvanel::tools::fs::outside_attachments_text((c.attachments / "chat_1/att_1/notes.pdf").string());
       }},
      {"a link leading out of the session", question_about("att_1/link.pdf"),
       [](ReaderCase& c) {
         c.attach("att_1/notes.pdf", minimal_pdf(kBook));
         write_file(c.temp / "secret.pdf", minimal_pdf(kBook));
         // The target is a well-formed PDF and the link itself lies inside the session, so where
         // the link leads is the one reason left to refuse it.
         std::filesystem::create_symlink(c.temp / "secret.pdf", c.attachments / "chat_1/att_1/link.pdf");
         return corvanel::tools::fs::outside_attachments_text("att_1/link.pdf");
       }},
      // The file is named as the model named it, never by where the data folder is.
      {"a folder", question_about("att_1"),
       [](ReaderCase& c) {
         c.attach("att_1/notes.pdf", minimal_pdf(kBook));
         return "att_1 is not a regular file";
       }},
      {"a FIFO", question_about("att_1/pipe.pdf"),
       [](ReaderCase& c) {
         c.attach("att_1/notes.pdf", minimal_pdf(kBook));
         // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so
         // a job that just opened the path would hang the test. An EXPECT again, because ASSERT
         // needs a function that returns void.
         EXPECT_EQ(::mkfifo((c.attachments / "chat_1/att_1/pipe.pdf").c_str(), 0600), 0);
         return "att_1/pipe.pdf is not a regular file";
       }},
      {"an empty file", question_about("att_1/notes.pdf"),
       [](ReaderCase& c) {
         c.attach("att_1/notes.pdf", "");
         return "att_1/notes.pdf is empty";
       }},
      {"a missing file", question_about("att_1/gone.pdf"),
       [](ReaderCase& c) {
         // The neighbouring file makes the folder exist, so only the last part of the path is
         // missing.
         c.attach("att_1/notes.pdf", minimal_pdf(kBook));
         return "cannot read att_1/gone.pdf: No such file or directory";
       }},
  };
  for (InputCase& input_case : cases) {
    SCOPED_TRACE(input_case.name);
    ReaderCase c;
    // Has to come before run, as it prepares the files and settings the job will meet.
    std::string message = input_case.arrange(c);
    Json input = input_case.input;
    if (input.is_null()) {  // the absolute path of a real attachment
      c.attach("att_1/notes.pdf", minimal_pdf(kBook));
      input = question_about((c.attachments / "chat_1/att_1/notes.pdf").string());
    }
    const jobs::JobOutcome outcome = c.run(input);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.result, failed_result(input, message));
    // The scripted model has no replies queued, and none may be asked for: the refusal comes
    // before any model call.
    EXPECT_TRUE(c.model->requests().empty());
  }
}

TEST(PdfReaderJob, AQuestionOfSpacesIsStillAQuestion) {
  ReaderCase c(std::make_shared<BookEngine>(kBook));
  c.attach("att_1/notes.pdf", "%PDF-");
  c.model->push({step({tool_call("a", "pdf_extract", {{"pages", "1"}})})});
  c.model->push({done_with_text("Nothing was asked (p. 1).")});
  // The spaces around the path are dropped for finding the file but kept in what is echoed. The
  // question counts as present because it is not empty, though it is blank.
  const jobs::JobOutcome outcome = c.run(Json{{"path", " att_1/notes.pdf "}, {"question", "   "}});
  EXPECT_FALSE(outcome.failed);
  // The path as the dispatch gave it, not the file found for it.
  EXPECT_EQ(outcome.result["path"], " att_1/notes.pdf ");
  EXPECT_EQ(outcome.result["question"], "   ");
  // Two spaces after "File:", one from the label and one from the path itself.
  EXPECT_EQ(message_text(c.model->requests()[0].messages[0]), "File:  att_1/notes.pdf \nQuestion:    ");
}

TEST(PdfReaderJob, APdfTheEngineCannotOpenFailsWithItsText) {
  {
    ReaderCase c;
    c.attach("att_1/notes.pdf", "this is not a PDF at all");
    const jobs::JobOutcome outcome = c.run(question_about("att_1/notes.pdf"));
    EXPECT_TRUE(outcome.failed);
    EXPECT_THAT(outcome.result["brief"].get<std::string>(), StartsWith("PDF failed: "));
    EXPECT_TRUE(c.model->requests().empty());
  }
  {
    // A proper PDF is attached here, so the failure can come from the stub engine alone.
    ReaderCase c(pdf::stub_pdf_engine("no library here"));
    c.attach("att_1/notes.pdf", minimal_pdf(kBook));
    const jobs::JobOutcome outcome = c.run(question_about("att_1/notes.pdf"));
    EXPECT_TRUE(outcome.failed);
    EXPECT_THAT(outcome.result["brief"].get<std::string>(), StartsWith("PDF failed: PDF support is unavailable: "));
  }
}

TEST(PdfReaderJob, ACancelledModelCallEndsAbortedWithoutUsage) {
  ReaderCase c(std::make_shared<BookEngine>(kBook));
  c.attach("att_1/notes.pdf", "%PDF-");
  // No events are scripted, so no reply arrives to end the call before the cancel below does.
  c.model->push(EngineScript{{}, true});
  // A second thread is needed because run blocks this one. Waiting for the first request places
  // the cancel during the model call instead of before the job has started.
  std::thread stopper([&] {
    while (c.model->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c.cancel.cancel();
  });
  const Json input = question_about("att_1/notes.pdf");
  const jobs::JobOutcome outcome = c.run(input);
  stopper.join();
  EXPECT_EQ(outcome.result, failed_result(input, "aborted"));
  // The call was cut off before it reported any usage, so there is nothing to record.
  EXPECT_EQ(c.usage_steps(), 0u);
}

TEST(PdfReaderJob, CancelledDuringAToolTheStepFinishesThenTheJobAborts) {
  auto book = std::make_shared<BookEngine>(kBook);
  ReaderCase c(book);
  // Cancels from inside the first of the step's two tools. The second still runs, as the
  // activities show, and the signal takes effect before the next model call.
  book->on_extract = [&] { c.cancel.cancel(); };
  c.attach("att_1/notes.pdf", "%PDF-");
  c.model->push({step({tool_call("a", "pdf_extract", {{"pages", "1"}}), tool_call("b", "pdf_info")})});
  // Must stay unused; the single request counted below proves it.
  c.model->push({done_with_text("never asked")});
  const Json input = question_about("att_1/notes.pdf");
  const jobs::JobOutcome outcome = c.run(input);
  EXPECT_EQ(outcome.result, failed_result(input, "aborted"));
  EXPECT_EQ(c.model->requests().size(), 1u);
  EXPECT_THAT(c.seen_activities(), ElementsAre("running pdf_extract", "running pdf_info"));
}

// The tools alone, on a test engine's document.
struct ToolsCase {
  // Declared before tools, whose initialiser hands this engine on; members are initialised in the
  // order of declaration.
  std::shared_ptr<BookEngine> book;
  PdfReaderTools tools;
  // The path need not exist, since BookEngine does not open it. The texts are copied into the
  // engine, not moved, because their size is read afterwards as the page count.
  explicit ToolsCase(std::vector<std::string> texts, const base::Clock& clock = base::real_clock())
      : book(std::make_shared<BookEngine>(texts)),
        tools(PdfReaderDocument{"/nowhere/book.pdf", "att_1/book.pdf", texts.size(), book}, clock) {}
  PdfToolAnswer call(const std::string& name, Json arguments = Json::object()) {
    return test_runtime().block_on(tools.call(name, arguments));
  }
};

// The pages all carry the same text; what tells them apart is their position.
std::vector<std::string> numbered_pages(std::size_t count, const std::string& text) {
  return std::vector<std::string>(count, text);
}

TEST(PdfReaderTools, SearchReadsItsArgumentsLeniently) {
  const std::vector<std::string> page = {"l1\nl2\nl3\nl4\nhit here\nl6\nl7\nl8\nl9"};
  const std::string three = "Page 1, line 5:\n    l2\n    l3\n    l4\n>>> hit here\n    l6\n    l7\n    l8";
  struct Case {
    Json arguments;
    std::string expected;
  };
  // A context that is fractional, negative or a string falls back to 3. The query is a regex that
  // ignores case, so "HIT H.RE" finds "hit here"; read literally, its dot matches nothing. A
  // literal that is not a boolean is ignored.
  const std::vector<Case> cases = {
      {{{"query", "hit"}}, three},
      {{{"query", "hit"}, {"context", 2.5}}, three},
      {{{"query", "hit"}, {"context", -2}}, three},
      {{{"query", "hit"}, {"context", "1"}}, three},
      {{{"query", "hit"}, {"context", 1}}, "Page 1, line 5:\n    l4\n>>> hit here\n    l6"},
      {{{"query", "HIT H.RE"}, {"context", 0}}, "Page 1, line 5:\n>>> hit here"},
      {{{"query", "HIT H.RE"}, {"literal", true}}, "no matches found"},
      {{{"query", "HIT H.RE"}, {"literal", "yes"}, {"context", 0}}, "Page 1, line 5:\n>>> hit here"},
      {Json::array(), "Page 1, line 1:\n>>> l1\n    l2\n    l3\n    l4"},  // empty query
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    ToolsCase t(page);
    const PdfToolAnswer answer = t.call("pdf_search", c.arguments);
    EXPECT_FALSE(answer.is_error);
    // Arguments that are not an object act like an empty query, which matches every line, so only
    // the start of the long answer is compared.
    if (c.arguments.is_array()) {
      EXPECT_THAT(answer.text, StartsWith(c.expected));
    } else {
      EXPECT_EQ(answer.text, c.expected);
    }
  }
}

TEST(PdfReaderTools, SearchRegexErrorsAndLiteralParenthesis) {
  ToolsCase t({"f(x) = 2x"});
  // An unclosed group is no valid regex, so the search fails and consults no page. With literal
  // set, the same character is plain text.
  const PdfToolAnswer bad = t.call("pdf_search", {{"query", "("}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_THAT(bad.text, StartsWith("invalid regex: "));
  EXPECT_TRUE(t.tools.consulted_pages().empty());
  const PdfToolAnswer literal = t.call("pdf_search", {{"query", "("}, {"literal", true}, {"context", 0}});
  EXPECT_EQ(literal.text, "Page 1, line 1:\n>>> f(x) = 2x");
  EXPECT_THAT(t.tools.consulted_pages(), ElementsAre(1));
  // A search hit makes a page consulted but not read; only extracting or rendering adds to the
  // read pages.
  EXPECT_TRUE(t.tools.read_pages().empty());
}

TEST(PdfReaderTools, SearchShowsFortyHitsAndConsultsOnlyTheirPages) {
  // One hit per page and one page more than the 40 shown, so page 41 is counted in the closing
  // note but not as consulted.
  std::vector<std::string> pages = numbered_pages(41, "needle");
  ToolsCase t(pages);
  const PdfToolAnswer answer = t.call("pdf_search", {{"query", "needle"}, {"context", 0}});
  EXPECT_THAT(answer.text, ::testing::EndsWith("Page 40, line 1:\n>>> needle\n\n[1 more hits not shown \u2014 narrow the query]"));
  EXPECT_EQ(t.tools.consulted_pages().size(), 40u);
  EXPECT_FALSE(t.tools.consulted_pages().contains(41));
}

TEST(PdfReaderTools, ExtractSelectionsAndTheCharacterCap) {
  ToolsCase t(kBook);
  // Spaces around the keyword and its letter case do not matter.
  EXPECT_EQ(t.call("pdf_extract", {{"pages", " ALL "}}).text,
            "--- Page 1 ---\n" + kBook[0] + "\n--- Page 2 ---\n" + kBook[1] + "\n--- Page 3 ---\n" + kBook[2]);
  // Page 0, a reversed range, a page past the end and values that are not strings select nothing.
  // That is an empty answer, not an error.
  for (const Json& none : {Json("0"), Json("9-7"), Json("4"), Json(2), Json(nullptr)}) {
    ToolsCase empty(kBook);
    const PdfToolAnswer answer = empty.call("pdf_extract", {{"pages", none}});
    EXPECT_EQ(answer.text, "") << none.dump();
    EXPECT_FALSE(answer.is_error);
    EXPECT_TRUE(empty.tools.consulted_pages().empty());
  }
  ToolsCase bad(kBook);
  // One bad part refuses the whole spec: page 1 is valid but is neither returned nor consulted.
  const PdfToolAnswer refused = bad.call("pdf_extract", {{"pages", "1,x"}});
  EXPECT_EQ(refused.text, "invalid page spec part: \"x\"");
  EXPECT_TRUE(refused.is_error);
  EXPECT_TRUE(bad.tools.consulted_pages().empty());

  // "--- Page 1 ---\n" is 15 characters: the page text makes the answer exactly the cap, or one over.
  const std::string header = "--- Page 1 ---\n";
  // With the cap at 24,000, this is 24,000 - 15 - 2 = 23,983 letters, and the two accented ones
  // fill the answer exactly. Each of those takes two bytes in UTF-8, so the answer has 24,002
  // bytes, and a cap that counted bytes would cut it.
  const std::string exact(kPdfExtractMaxChars - header.size() - 2, 'a');
  ToolsCase whole({exact + "\u00e9\u00e9"});
  const PdfToolAnswer at_cap = whole.call("pdf_extract", {{"pages", "1"}});
  EXPECT_EQ(base::count_scalars(at_cap.text), kPdfExtractMaxChars);
  EXPECT_THAT(at_cap.text, ::testing::EndsWith("\u00e9\u00e9"));
  // The "b" is character 24,001, so the cut falls just before it and the second page drops out
  // entirely.
  ToolsCase over({exact + "\u00e9\u00e9b", "second page"});
  const PdfToolAnswer capped = over.call("pdf_extract", {{"pages", "all"}});
  EXPECT_EQ(capped.text, header + exact + "\u00e9\u00e9" +
                             "\n[output capped at 24,000 characters \u2014 narrow the page spec to read further]");
  // The page cut away whole was not read.
  EXPECT_THAT(over.tools.read_pages(), ElementsAre(1));
}

TEST(PdfReaderTools, InfoSizeClassesAndThePageLineLimit) {
  auto info = [](std::size_t pages) {
    pdf::PdfSignals signals{{}, pages};
    // The lengths repeat as 11, 12, 10. Over ten pages they add up to 110, which gives the mean of
    // 11 expected below. The 0.0456 checks rounding to two decimals.
    for (std::uint64_t page = 1; page <= pages; ++page) signals.pages.push_back({page, 10 + page % 3, 1, 0.0456});
    return pdf_info_text("att_1/a.pdf", signals);
  };
  // Both sides of each boundary are tried: up to 10 pages is short, 11 to 40 medium, 41 and more
  // long.
  EXPECT_THAT(info(10), StartsWith("att_1/a.pdf \u2014 10 pages (short), mean text length 11 chars.\npage 1: 11 chars, 1 images, math 0.05\n"));
  EXPECT_THAT(info(11), StartsWith("att_1/a.pdf \u2014 11 pages (medium)"));
  EXPECT_THAT(info(40), StartsWith("att_1/a.pdf \u2014 40 pages (medium)"));
  EXPECT_THAT(info(41), StartsWith("att_1/a.pdf \u2014 41 pages (long)"));
  // Only the first 100 pages get a line, which leaves 20 of the 120 for the closing note.
  const std::string long_info = info(120);
  EXPECT_THAT(long_info, HasSubstr("\npage 100: "));
  EXPECT_THAT(long_info, Not(HasSubstr("\npage 101: ")));
  EXPECT_THAT(long_info, ::testing::EndsWith(" chars, 1 images, math 0.05\n\u2026 and 20 more pages (search to locate content)\n"));
  // With no pages the mean must come out as 0 instead of dividing by zero.
  EXPECT_EQ(pdf_info_text("x.pdf", {}), "x.pdf \u2014 0 pages (short), mean text length 0 chars.\n");

  ToolsCase t(kBook);
  EXPECT_THAT(t.call("pdf_info").text, StartsWith("att_1/book.pdf \u2014 3 pages (short)"));
  EXPECT_TRUE(t.tools.consulted_pages().empty());
}

TEST(PdfReaderTools, RenderLimitsPagesAndResolution) {
  struct Case {
    Json arguments;
    // The resolution the engine is expected to receive, or 0 when the call should not reach it.
    double dpi;
    std::string answer;
    std::size_t images;
  };
  const std::string tail = " \u2014 the images follow, labeled by page number.";
  // The DPI is held between 72 and 300, so 20 becomes 72 and 1000 becomes 300, while 99.5 passes
  // unchanged and a string gives the default of 150. Pages 12-20 lie outside the ten-page book, so
  // there is nothing to render.
  const std::vector<Case> cases = {
      {{{"pages", "1-8"}}, 150,
       "Rendered 6 page(s) (only the first 6 of 8 requested pages were rendered \u2014 max 6 per call)" + tail, 6},
      {{{"pages", "2"}, {"dpi", 20}}, 72, "Rendered 1 page(s)" + tail, 1},
      {{{"pages", "2"}, {"dpi", 1000}}, 300, "Rendered 1 page(s)" + tail, 1},
      {{{"pages", "2"}, {"dpi", "high"}}, 150, "Rendered 1 page(s)" + tail, 1},
      {{{"pages", "2"}, {"dpi", 99.5}}, 99.5, "Rendered 1 page(s)" + tail, 1},
      {{{"pages", "12-20"}}, 0, "Rendered 0 page(s)" + tail, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    ToolsCase t(numbered_pages(10, "text"));
    const PdfToolAnswer answer = t.call("pdf_render", c.arguments);
    EXPECT_EQ(answer.text, c.answer);
    EXPECT_EQ(t.book->last_dpi.load(), c.dpi);
    EXPECT_EQ(t.tools.take_pending_images().size(), c.images);
    // Rendered pages count as read, one for each image.
    EXPECT_EQ(t.tools.read_pages().size(), c.images);
    EXPECT_TRUE(t.tools.take_pending_notes().empty());
  }
}

TEST(PdfReaderTools, RenderNotesThePagesLeftOutAndKeepsCallOrder) {
  ToolsCase t(numbered_pages(5, "text"));
  t.book->unrenderable = {3};
  EXPECT_EQ(t.call("pdf_render", {{"pages", "4,3"}}).text,
            "Rendered 1 page(s) \u2014 the images follow, labeled by page number.");
  (void)t.call("pdf_render", {{"pages", "1"}});
  // Images gather over several calls until they are taken, in the order asked for: page 4 from the
  // first call, then page 1 from the second. The consulted pages come out sorted instead, and page
  // 3 is not among them.
  const auto images = t.tools.take_pending_images();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].page, 4u);
  EXPECT_EQ(images[1].page, 1u);
  EXPECT_EQ(images[0].media_type, "image/png");
  EXPECT_THAT(t.tools.take_pending_notes(), ElementsAre("page 3 could not be rendered and was omitted"));
  EXPECT_THAT(t.tools.consulted_pages(), ElementsAre(1, 4));
  // Taking hands the images over and leaves the list empty, so a second take cannot deliver them
  // twice.
  EXPECT_TRUE(t.tools.take_pending_images().empty());
}

TEST(PdfReaderTools, APdfCallThatOverrunsIsAbandoned) {
  // Time moves only when the test advances it, so the timeout is reached without a real wait.
  base::ManualClock clock;
  std::promise<void> release;
  ToolsCase t(kBook, clock);
  t.book->gate = release.get_future().share();
  // The call below blocks this thread, so another one moves the clock. It first waits until the
  // timeout is asleep on the clock; advancing earlier could pass before the timer was set, and the
  // call would then not time out.
  std::thread advancer([&] {
    clock.wait_for_sleepers(1);
    clock.advance(kPdfCallTimeout);
  });
  const PdfToolAnswer answer = t.call("pdf_info");
  advancer.join();
  // Lets the abandoned call, still waiting at the gate, return and give its thread back to the
  // shared runtime. It comes after the answer, so the timeout and not a late result decided it.
  release.set_value();
  EXPECT_TRUE(answer.is_error);
  EXPECT_EQ(answer.text, "Tool pdf_info timed out after 30 s; the call was abandoned and its result discarded.");
}

TEST(PdfReaderTools, APdfCallThatThrowsIsABackgroundFailure) {
  ToolsCase t(kBook);
  t.book->throws = true;
  // The exception must not escape to the caller; it comes back as an error answer that keeps the
  // exception's own text.
  const PdfToolAnswer answer = t.call("pdf_info");
  EXPECT_TRUE(answer.is_error);
  EXPECT_THAT(answer.text, StartsWith("background task failed: "));
  EXPECT_THAT(answer.text, HasSubstr("boom in the PDF library"));
}

}  // namespace
}  // namespace corvanel::agents::subagents
