#pragma once
// The real `corvanel_serve` on a temporary data folder, with the learner's custom
// OpenAI-compatible endpoint played by a local fake speaking the chat-completions event
// stream; a device token, the strong model set to the fake and one new chat. Shared by the
// end-to-end tests of chat turns and of what runs after them.
#include "e2e/http.h"
#include "e2e/process.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::e2e {

using Json = nlohmann::ordered_json;

inline constexpr const char* kModel = "fake-model";

// One answer of the fake model: the stream's bytes, or a refusal, or a stream that stays open
// until the server's client goes.
struct FakeAnswer {
  int status = 200;
  std::string body;
  bool hang = false;
  // When given, the answer waits until the test opens the gate.
  std::shared_ptr<std::atomic<bool>> gate;
  // When given, the body is made from the request's JSON (for answers that must name what the
  // request showed, such as a message id).
  std::function<std::string(const Json& request)> body_for;
};

// Who sent a chat-completion request, told by its system prompt. Titling and subject inference
// get a canned answer; the others play their own queue of answers. A summary request (a chat
// that outgrew its window) with no answer queued for it fails and is skipped, and never takes
// a turn's answer.
enum class ModelCaller { turn, extractor, auditor, compaction, titling, figure_maker, demo_builder, cram_writer };

// The learner's endpoint: lists one model and plays the queued answers to chat completions.
class FakeModelEndpoint {
 public:
  FakeModelEndpoint();

  // Queues an answer for the chat turns.
  void push(FakeAnswer answer) { push(ModelCaller::turn, std::move(answer)); }
  void push(ModelCaller caller, FakeAnswer answer);
  std::string base_url() const { return server_.url("/v1"); }
  // The bodies of the turns' chat-completion requests so far.
  std::vector<Json> completions() const { return completions(ModelCaller::turn); }
  std::vector<Json> completions(ModelCaller caller) const;
  static ModelCaller caller_of(const std::string& body);
  // The Authorization header of each of the turns' chat-completion requests so far ("" for none).
  std::vector<std::string> authorizations() const;
  // Who sent each chat-completion request so far, in the order they arrived.
  std::vector<ModelCaller> callers() const;
  // Waits until `n` chat-completion requests of the turns (or of `caller`) arrived. An arrived
  // request has taken its answer from the queue, even if the server that sent it is gone.
  bool wait_for_completions(std::size_t n, std::chrono::milliseconds limit) const {
    return wait_for_completions(ModelCaller::turn, n, limit);
  }
  bool wait_for_completions(ModelCaller caller, std::size_t n, std::chrono::milliseconds limit) const;

  // The model ids the endpoint lists under /models (kModel unless told otherwise).
  void offer(std::vector<std::string> ids) {
    std::lock_guard hold(mutex_);
    offered_ = std::move(ids);
  }

  // The context the endpoint holds, enforced as llama.cpp's server does: a prompt of that many
  // tokens or more is refused with 400 "request (N tokens) exceeds the available context size
  // (M tokens), try increasing it" (or in the words of `word_refusals`). Without one, every
  // prompt is taken.
  void hold_context(std::uint64_t tokens) { context_ = tokens; }
  std::optional<std::uint64_t> context() const {
    const std::uint64_t tokens = context_.load();
    return tokens == 0 ? std::nullopt : std::optional<std::uint64_t>(tokens);
  }
  // How the context refusal is worded: llama.cpp's server, OpenAI's code
  // "context_length_exceeded", or vLLM's "maximum context length is M tokens. However, you
  // requested ...".
  // Anthropic's words ("prompt is too long: N tokens > M maximum", or, the reply's room counted
  // in, "input length and `max_tokens` exceed context limit: N + R > M"), as a proxy that
  // serves Anthropic's models on this wire passes them on.
  enum class RefusalWords { llama_cpp, openai, vllm, anthropic };
  void word_refusals(RefusalWords words) { refusal_words_ = words; }
  // Whether the context holds the reply's room as well, as vLLM's server counts it: a prompt
  // and the request's max_tokens that pass the context together are refused.
  void count_reply_room(bool counts) { counts_reply_room_ = counts; }
  // A request's prompt in the endpoint's tokens: its body's bytes / 4, plus an eighth. A real
  // server counted 5% more (7,303 tokens for a first turn of 27,777 bytes, its chat template and
  // tool layout beside the JSON); other tokenizers count finer still (`count_finer`).
  std::uint64_t prompt_tokens(const std::string& body) const {
    std::size_t bytes_counted = body.size();
    std::uint64_t images = 0;
    if (image_part_tokens_.load() > 0) {
      // A vision model counts an image part as a fixed number of tokens, not its data's bytes.
      for (auto at = body.find("\"data:image/"); at != std::string::npos; at = body.find("\"data:image/", at + 1)) {
        const auto end = body.find('"', at + 1);
        if (end == std::string::npos) break;
        bytes_counted -= std::min(bytes_counted, end - at);
        ++images;
      }
    }
    const std::uint64_t for_images = images * image_part_tokens_.load();
    if (const double bytes = bytes_per_token_.load(); bytes > 0) {
      return static_cast<std::uint64_t>(static_cast<double>(bytes_counted) / bytes) + for_images;
    }
    return bytes_counted * tokens_per_32_bytes_ / 32 + for_images;
  }
  // Each image part counted as `tokens` (765: OpenAI's count for a picture of 1,024 x 1,024),
  // as a vision model counts it, rather than as its data's bytes.
  void count_image_parts_as(std::uint64_t tokens) { image_part_tokens_ = tokens; }
  // Tokens counted per 32 bytes of a request's body (9 unless told).
  void count_finer(std::uint64_t tokens_per_32_bytes) { tokens_per_32_bytes_ = tokens_per_32_bytes; }
  // One token counted for every `bytes` bytes of a request's body (3.8: the bundled
  // llama-server's tokenizer on the tutor's first request; 3: a denser one), instead.
  void count_bytes_per_token(double bytes) { bytes_per_token_ = bytes; }
  // How many requests the context refused.
  std::size_t context_refusals() const { return context_refusals_.load(); }
  // How many requests were refused for sending a tool result that does not answer the call
  // before it, a call without its results, or a call id past 40 characters (as OpenAI's hosted
  // API refuses them), or two messages of one role in a row (as local chat templates refuse
  // them; support/wire_order.h).
  std::size_t order_faults() const { return order_faults_.load(); }

 private:
  boost::asio::awaitable<void> serve(testing::FakeExchange& ex);
  FakeAnswer next_answer(ModelCaller caller);

  mutable std::mutex mutex_;
  std::map<ModelCaller, std::deque<FakeAnswer>> answers_;
  std::atomic<std::uint64_t> tokens_per_32_bytes_{9};
  std::atomic<double> bytes_per_token_{0};
  std::atomic<std::uint64_t> image_part_tokens_{0};
  // Set by the test while the endpoint serves its other calls (titles, extraction): atomics.
  std::atomic<std::uint64_t> context_{0};  // 0: every prompt taken
  std::atomic<RefusalWords> refusal_words_{RefusalWords::llama_cpp};
  std::atomic<bool> counts_reply_room_{false};
  std::vector<std::string> offered_{kModel};
  std::atomic<std::size_t> context_refusals_{0};
  std::atomic<std::size_t> order_faults_{0};
  testing::FakeHttpServer server_;
};

// A model reply of plain text, cut into the given pieces.
FakeAnswer reply(std::vector<std::string> text);
// A reply that calls the extractor's or the auditor's `submit` tool with `arguments`.
FakeAnswer submit_call(const Json& arguments, const std::string& call_id = "call_submit");
// The auditor's submission that links nothing.
FakeAnswer empty_audit();
// A reply of about `tokens` tokens (a word of four bytes each), cut where a llama.cpp server
// stops: at the request's max_tokens, or where the context is full. Usage as that server
// reports it, or with `reported_prompt` as its prompt count (an endpoint's bogus report).
FakeAnswer sized_reply(const FakeModelEndpoint& endpoint, std::uint64_t tokens, std::uint64_t context,
                       std::optional<std::uint64_t> reported_prompt = std::nullopt);
// llama.cpp's refusal of a request for its context size, scripted: it names `window` as its
// n_ctx and, as the prompt it counted, `per_estimated` times the request's bytes / 4 (an
// honest server counts some 1.1 times that; a hostile or stale one may claim anything), or the
// window when that is more (it refuses only a prompt that reaches its context).
FakeAnswer llama_refusal(std::uint64_t window, double per_estimated = 1.125);
// The newest assistant message of a chat's stored messages (a summary may follow it), or null.
const Json* newest_reply(const std::vector<Json>& messages);
// The opening of a reply stream: the role and some text, and no finish.
std::string unfinished_stream(std::string text);

struct Event {
  std::string name;
  Json data;
};

// The events of a chunked event-stream body (an unfinished last chunk is left out).
std::vector<Event> parse_events(const std::string& raw);
// The event names, runs of "message-update" folded into one.
std::vector<std::string> names_of(const std::vector<Event>& events);

class ServedChat : public ::testing::Test {
 protected:
  void SetUp() override;
  // Starts the core on `data` and sets `token`: corvanel_serve with a paired device here; a
  // fixture may host the core otherwise (the desktop program).
  virtual void start_core();
  virtual std::uint16_t core_port() const { return server->port(); }

  HttpResponse call(std::string method, std::string target, std::optional<Json> body = std::nullopt,
                    std::vector<std::pair<std::string, std::string>> headers = {});
  HttpResponse send(Json input);
  HttpResponse send_text(std::string text);
  // Points the extractor and the auditor at the fake model (they have no model by default).
  HttpResponse use_fake_for_extraction();

  std::optional<HttpStream> open_stream();
  // Any GET stream of the server, with the device's token.
  std::optional<HttpStream> open_get_stream(const std::string& target);
  // Sends the input with `answer` as the model's reply, held back until the turn's stream is
  // open (a turn that ended already would replay nothing); the turn's events.
  std::vector<Event> send_and_follow(Json input, FakeAnswer answer);
  static Json text_input(std::string text);
  Json stored_session();
  std::vector<Json> stored_messages();
  // Follows the chat's stream to the end of the turn just started, then its newest reply.
  std::optional<Json> reply_once_the_turn_ends(std::chrono::seconds limit = std::chrono::seconds(60));
  // Sends `text` with `answer` as the model's reply and follows the turn to its end: its reply.
  std::optional<Json> reply_to(std::string text, FakeAnswer answer);

  // Added to the server's environment; a fixture sets it before SetUp.
  Child::Env server_env;
  // The server program: a name under the build's src/ or a test build's path; a fixture sets it
  // before SetUp.
  std::string server_program = "corvanel_serve";
  testing::TempDir dir;
  std::filesystem::path data = dir.path() / "data";
  FakeModelEndpoint model;
  std::string token;
  std::optional<Server> server;
  std::string chat_id;
};

}  // namespace corvanel::e2e
