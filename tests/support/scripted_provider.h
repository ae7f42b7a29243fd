#pragma once
// A scripted model provider on 127.0.0.1 that plays the three provider wires (chat
// completions, Anthropic Messages, ChatGPT Responses) from data. Each request takes the next
// queued response: a status, headers and a body cut into pieces at any byte, with delays
// between pieces, ending normally, by closing the connection, or never (the stream hangs
// until the client goes). The wire builders turn one `ScriptedTurn` (text, thinking, tool
// calls, usage, stop) into the bytes each wire streams. A request body the hosted API would
// refuse is answered 400 in that API's words (support/wire_order.h), taking no response: calls
// and results out of order, roles that do not alternate, and on the Anthropic wire thinking
// this server did not give (or gave another model), or a tool loop under a thinking budget that does not open with it.
//
//   ScriptedProviderServer provider;
//   provider.push(sse_response(chat_completions_stream({.text = {"Hel", "lo"}}), random_cuts(7)));
//   auto engine = build_openai_compat_engine(ex, {provider.base_url()}, spec);
#include "support/fake_http_server.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvanel::testing {

// The thinking the server's Anthropic streams gave, which a request to the model that was
// asked for it may send back unchanged (a signature is valid only for the model that made it).
struct IssuedThinking {
  std::map<std::pair<std::string, std::string>, std::string> sealed;  // text, signature: the model
  std::map<std::string, std::string> redacted;                        // data: the model
};

struct ScriptedPiece {
  std::string bytes;
  std::chrono::milliseconds delay_before{0};
};

enum class StreamEnd { complete, close, hang };

struct ScriptedResponse {
  int status = 200;
  FakeHeaders headers;
  std::vector<ScriptedPiece> pieces;
  StreamEnd end = StreamEnd::complete;
  bool silent = false;  // no response at all: the connection stays open without a byte
};

class ScriptedProviderServer {
 public:
  ScriptedProviderServer();
  void push(ScriptedResponse response);
  // Queues a response for the requests whose body holds `marker` (they take from this queue
  // first, in order), for a peer that sends other model calls meanwhile.
  void push_for(std::string marker, ScriptedResponse response);
  // "http://127.0.0.1:<port>" (no trailing slash).
  std::string base_url() const;
  std::vector<FakeRequest> requests() const;
  // How many requests were refused as the hosted API refuses them (support/wire_order.h): a
  // call without its result, an empty text block, an id the wire does not take, two messages of
  // one role in a row, thinking changed or not given here, and the like.
  std::size_t wire_refusals() const { return wire_refusals_.load(); }

 private:
  boost::asio::awaitable<void> serve(FakeExchange& ex);

  std::mutex mutex_;
  std::deque<ScriptedResponse> queue_;
  std::deque<std::pair<std::string, ScriptedResponse>> marked_;
  IssuedThinking issued_;
  std::atomic<std::size_t> wire_refusals_{0};
  FakeHttpServer server_;
};

struct ScriptedToolCall {
  std::string id;
  std::string name;
  std::vector<std::string> argument_pieces;  // JSON text, cut as the provider streams it
};

// One model answer, wire-neutral.
struct ScriptedTurn {
  std::vector<std::string> thinking;
  std::string thinking_signature;  // Anthropic only
  std::vector<std::string> text;
  std::vector<ScriptedToolCall> tool_calls;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;  // Anthropic only
  std::string stop = "stop";  // "stop", "length" or "tool_use": mapped to each wire's own word
  bool final_event = true;    // false: the stream stops before its end marker
  // Each text piece is streamed this many times in a row: a reply far past what was asked for.
  std::size_t text_repeats = 1;
  // The input count written as this JSON text in place of its number, such as "1e400" (valid
  // JSON that no double holds).
  std::optional<std::string> input_tokens_literal;
};

// `count` calls of the tool `name`, ids "call_0", "call_1", ..., each with `arguments` (JSON
// text): one reply that asks for thousands of tool calls.
std::vector<ScriptedToolCall> scripted_tool_calls(std::size_t count, const std::string& name,
                                                  const std::string& arguments = "{}");

std::string chat_completions_stream(const ScriptedTurn& turn);
std::string anthropic_stream(const ScriptedTurn& turn);
std::string responses_stream(const ScriptedTurn& turn);
// One server-sent event: "event: <name>\n" when named, then the data lines, then a blank line.
std::string sse_event(std::string_view data, std::string_view name = {});
// The stream with every `marker` (a text piece of its turn) written as the JSON text `escapes`
// instead, such as R"(\ud83d)": what a JSON writer of the turn would never write.
std::string with_escapes_for(std::string stream, std::string_view marker, std::string_view escapes);

// The bytes cut at the given offsets.
std::vector<ScriptedPiece> cut_at(const std::string& bytes, std::vector<std::size_t> offsets);
// The bytes cut into pieces of 1 to `max_piece` bytes, chosen by `seed`.
std::vector<ScriptedPiece> random_cuts(const std::string& bytes, std::uint32_t seed, std::size_t max_piece = 17);

// A 200 event stream of these pieces.
ScriptedResponse sse_response(std::vector<ScriptedPiece> pieces, StreamEnd end = StreamEnd::complete);
ScriptedResponse sse_response(const std::string& body);
ScriptedResponse error_response(int status, std::string body, std::string content_type = "application/json");

}  // namespace corvanel::testing
