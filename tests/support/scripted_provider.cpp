#include "support/scripted_provider.h"

#include "support/wire_order.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <random>

namespace corvanel::testing {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

constexpr std::string_view kNoScriptBody = R"({"error":{"message":"no scripted response left"}})";

ScriptedProviderServer::ScriptedProviderServer()
    : server_([this](FakeExchange& ex) { return serve(ex); }) {}

namespace {

// The thinking an Anthropic stream gives (its thinking texts under their signatures, its
// redacted data), read back from the bytes served.
void note_issued_thinking(std::string_view stream, const std::string& model, IssuedThinking& issued) {
  std::map<long long, std::pair<std::string, std::string>> open;  // index: text, signature
  for (std::size_t at = 0; at < stream.size();) {
    std::size_t end = stream.find('\n', at);
    if (end == std::string_view::npos) end = stream.size();
    const std::string_view line = stream.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("data: ")) continue;
    const json event = json::parse(line.substr(6), nullptr, false);
    if (!event.is_object()) continue;
    const std::string type = event.value("type", "");
    const long long index = event.value("index", -1LL);
    if (type == "content_block_start" && event.contains("content_block") && event["content_block"].is_object()) {
      const auto& block = event["content_block"];
      if (block.value("type", "") == "thinking") open[index] = {block.value("thinking", ""), block.value("signature", "")};
      if (block.value("type", "") == "redacted_thinking") issued.redacted[block.value("data", "")] = model;
    } else if (type == "content_block_delta" && open.contains(index) && event.contains("delta")) {
      const auto& delta = event["delta"];
      if (delta.value("type", "") == "thinking_delta") open[index].first += delta.value("thinking", "");
      if (delta.value("type", "") == "signature_delta") open[index].second += delta.value("signature", "");
    } else if (type == "content_block_stop" && open.contains(index)) {
      issued.sealed[std::move(open[index])] = model;
      open.erase(index);
    }
  }
}

// The hosted API's refusal of a request body it does not take (support/wire_order.h): the
// order of calls and results, roles that do not alternate (as local chat templates refuse
// them), and on the Anthropic wire thinking that is not what this server gave or a tool loop
// under a thinking budget that does not open with its thinking; as the error body of the wire
// the target names; nothing for a body it takes.
std::optional<std::string> wire_refusal(const FakeRequest& request, const IssuedThinking& issued) {
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  if (path.ends_with("/chat/completions")) {
    auto fault = chat_completions_order_fault(body);
    if (!fault) fault = chat_completions_alternation_fault(body);
    if (fault) {
      return json{{"error", {{"message", *fault}, {"type", "invalid_request_error"}, {"param", "messages"}, {"code", nullptr}}}}
          .dump();
    }
  } else if (path.ends_with("/v1/messages")) {
    const std::string model = body.value("model", "");
    auto genuine = [&issued, &model](const json& block) {
      if (block.value("type", "") == "redacted_thinking") {
        const auto made = issued.redacted.find(block.value("data", ""));
        return made != issued.redacted.end() && made->second == model;
      }
      const auto made = issued.sealed.find({block.value("thinking", ""), block.value("signature", "")});
      return made != issued.sealed.end() && made->second == model;
    };
    auto fault = anthropic_order_fault(body);
    if (!fault) fault = anthropic_alternation_fault(body);
    // A script that streams no thinking stands for a model that gave none, where the API would
    // have opened each reply with it: the opening is required only once this server gave some.
    const bool gave_thinking = !issued.sealed.empty() || !issued.redacted.empty();
    if (!fault) fault = anthropic_thinking_fault(body, genuine, gave_thinking);
    if (fault) {
      return json{{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", *fault}}}}.dump();
    }
  } else if (path.ends_with("/responses")) {
    auto fault = responses_order_fault(body);
    if (!fault) fault = responses_alternation_fault(body);
    if (fault) {
      return json{{"error", {{"message", *fault}, {"type", "invalid_request_error"}, {"param", "input"}, {"code", nullptr}}}}
          .dump();
    }
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> ScriptedProviderServer::serve(FakeExchange& ex) {
  // What the hosted API refuses is refused here, before a scripted response is taken.
  std::optional<std::string> refused;
  {
    std::lock_guard lock(mutex_);
    refused = wire_refusal(ex.request(), issued_);
  }
  if (refused) {
    ++wire_refusals_;
    FakeHeaders headers{{"Content-Type", "application/json"}};  // a local: see base/async/runtime.h
    co_await ex.respond(400, std::move(*refused), std::move(headers));
    co_return;
  }
  std::optional<ScriptedResponse> next;
  {
    std::lock_guard lock(mutex_);
    const std::string& body = ex.request().body;
    for (auto marked = marked_.begin(); marked != marked_.end(); ++marked) {
      if (body.find(marked->first) == std::string::npos) continue;
      next = std::move(marked->second);
      marked_.erase(marked);
      break;
    }
    if (!next && !queue_.empty()) {
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (next && next->status == 200) {
      std::string stream;
      for (const auto& piece : next->pieces) stream += piece.bytes;
      const json request = json::parse(body, nullptr, false);
      note_issued_thinking(stream, request.is_object() ? request.value("model", "") : std::string(), issued_);
    }
  }
  if (!next) {
    FakeHeaders headers{{"Content-Type", "application/json"}};  // a local: see base/async/runtime.h
    co_await ex.respond(500, std::string(kNoScriptBody), std::move(headers));
    co_return;
  }
  if (next->silent) {
    co_await ex.wait_until_peer_closes();
    ex.close_after();
    co_return;
  }
  FakeHeaders headers = next->headers;
  co_await ex.start_chunks(next->status, std::move(headers));
  for (const auto& piece : next->pieces) {
    if (piece.delay_before.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, piece.delay_before);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_await ex.chunk(piece.bytes);
  }
  switch (next->end) {
    case StreamEnd::complete:
      co_await ex.end_chunks();
      break;
    case StreamEnd::close:
      ex.close_after();  // no final chunk: the body breaks off
      break;
    case StreamEnd::hang:
      co_await ex.wait_until_peer_closes();
      ex.close_after();
      break;
  }
}

void ScriptedProviderServer::push_for(std::string marker, ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  marked_.emplace_back(std::move(marker), std::move(response));
}

void ScriptedProviderServer::push(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

std::string ScriptedProviderServer::base_url() const {
  std::string url = server_.url("/");
  url.pop_back();
  return url;
}

std::vector<FakeRequest> ScriptedProviderServer::requests() const { return server_.requests(); }

std::string with_escapes_for(std::string stream, std::string_view marker, std::string_view escapes) {
  for (auto at = stream.find(marker); at != std::string::npos; at = stream.find(marker, at + escapes.size())) {
    stream.replace(at, marker.size(), escapes);
  }
  return stream;
}

std::string sse_event(std::string_view data, std::string_view name) {
  std::string out;
  if (!name.empty()) out.append("event: ").append(name).append("\n");
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = data.find('\n', start);
    out.append("data: ").append(data.substr(start, lf == std::string_view::npos ? lf : lf - start)).append("\n");
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out + "\n";
}

namespace {

// The number a usage count is written as when the turn gives a literal in its place; the
// member written with it is then rewritten to carry the literal.
constexpr std::uint64_t kLiteralPlaceholder = 4242424242424242424u;

std::string with_input_literal(std::string event, const ScriptedTurn& turn, std::string_view member) {
  if (!turn.input_tokens_literal) return event;
  const std::string written = "\"" + std::string(member) + "\":" + std::to_string(kLiteralPlaceholder);
  if (auto at = event.find(written); at != std::string::npos) {
    event.replace(at, written.size(), "\"" + std::string(member) + "\":" + *turn.input_tokens_literal);
  }
  return event;
}

std::uint64_t input_count(const ScriptedTurn& turn, std::uint64_t count) {
  return turn.input_tokens_literal ? kLiteralPlaceholder : count;
}

json chat_chunk(json delta, json finish = nullptr) {
  return json{{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"created", 1700000000}, {"model", "scripted"},
              {"choices", json::array({json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}

}  // namespace

std::string chat_completions_stream(const ScriptedTurn& turn) {
  std::string out = sse_event(chat_chunk(json{{"role", "assistant"}, {"content", ""}}).dump());
  for (const auto& piece : turn.thinking) out += sse_event(chat_chunk(json{{"reasoning_content", piece}}).dump());
  for (const auto& piece : turn.text) {
    const std::string event = sse_event(chat_chunk(json{{"content", piece}}).dump());
    for (std::size_t i = 0; i < turn.text_repeats; ++i) out += event;
  }
  for (std::size_t i = 0; i < turn.tool_calls.size(); ++i) {
    const auto& call = turn.tool_calls[i];
    json first = {{"index", i}, {"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", ""}}}};
    out += sse_event(chat_chunk(json{{"tool_calls", json::array({first})}}).dump());
    for (const auto& piece : call.argument_pieces) {
      json more = {{"index", i}, {"function", {{"arguments", piece}}}};
      out += sse_event(chat_chunk(json{{"tool_calls", json::array({more})}}).dump());
    }
  }
  const std::string finish = turn.stop == "tool_use" ? "tool_calls" : turn.stop;
  out += sse_event(chat_chunk(json::object(), finish).dump());
  // OpenAI's wires count the cached tokens inside the prompt's: the turn's input is the rest.
  const std::uint64_t prompt_tokens = turn.input_tokens + turn.cache_read_tokens;
  json usage = {{"prompt_tokens", input_count(turn, prompt_tokens)},
                {"completion_tokens", turn.output_tokens},
                {"total_tokens", prompt_tokens + turn.output_tokens},
                {"prompt_tokens_details", {{"cached_tokens", turn.cache_read_tokens}}}};
  json last = {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"created", 1700000000},
               {"model", "scripted"}, {"choices", json::array()}, {"usage", usage}};
  out += sse_event(with_input_literal(last.dump(), turn, "prompt_tokens"));
  if (turn.final_event) out += sse_event("[DONE]");
  return out;
}

std::string anthropic_stream(const ScriptedTurn& turn) {
  std::string out;
  auto event = [&](const json& data) {
    out += sse_event(with_input_literal(data.dump(), turn, "input_tokens"), data["type"].get<std::string>());
  };
  event(json{{"type", "message_start"},
             {"message",
              {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "scripted"},
               {"content", json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
               {"usage",
                {{"input_tokens", input_count(turn, turn.input_tokens)}, {"output_tokens", 1},
                 {"cache_read_input_tokens", turn.cache_read_tokens},
                 {"cache_creation_input_tokens", turn.cache_write_tokens}}}}}});
  event(json{{"type", "ping"}});
  std::size_t index = 0;
  if (!turn.thinking.empty()) {
    event(json{{"type", "content_block_start"}, {"index", index},
               {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}});
    for (const auto& piece : turn.thinking) {
      event(json{{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "thinking_delta"}, {"thinking", piece}}}});
    }
    event(json{{"type", "content_block_delta"}, {"index", index},
               {"delta", {{"type", "signature_delta"}, {"signature", turn.thinking_signature}}}});
    event(json{{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  if (!turn.text.empty()) {
    event(json{{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    for (const auto& piece : turn.text) {
      const json delta{{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", piece}}}};
      for (std::size_t i = 0; i < turn.text_repeats; ++i) event(delta);
    }
    event(json{{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  for (const auto& call : turn.tool_calls) {
    event(json{{"type", "content_block_start"}, {"index", index},
               {"content_block", {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", json::object()}}}});
    for (const auto& piece : call.argument_pieces) {
      event(json{{"type", "content_block_delta"}, {"index", index},
                 {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
    }
    event(json{{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  const std::string stop = turn.stop == "stop" ? "end_turn" : turn.stop == "length" ? "max_tokens" : turn.stop;
  event(json{{"type", "message_delta"},
             {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
             {"usage", {{"output_tokens", turn.output_tokens}}}});
  if (turn.final_event) event(json{{"type", "message_stop"}});
  return out;
}

std::string responses_stream(const ScriptedTurn& turn) {
  std::string out;
  int sequence = 0;
  auto event = [&](json data) {
    data["sequence_number"] = sequence++;
    out += sse_event(with_input_literal(data.dump(), turn, "input_tokens"), data["type"].get<std::string>());
  };
  json response = {{"id", "resp_1"}, {"object", "response"}, {"status", "in_progress"}, {"model", "scripted"},
                   {"output", json::array()}};
  event(json{{"type", "response.created"}, {"response", response}});
  int output_index = 0;
  for (const auto& piece : turn.thinking) {
    event(json{{"type", "response.reasoning_summary_text.delta"}, {"item_id", "rs_1"}, {"output_index", output_index},
               {"summary_index", 0}, {"delta", piece}});
  }
  if (!turn.thinking.empty()) ++output_index;
  for (const auto& piece : turn.text) {
    for (std::size_t i = 0; i < turn.text_repeats; ++i) {
      event(json{{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"output_index", output_index},
                 {"content_index", 0}, {"delta", piece}});
    }
  }
  if (!turn.text.empty()) ++output_index;
  for (const auto& call : turn.tool_calls) {
    std::string arguments;
    for (const auto& piece : call.argument_pieces) arguments += piece;
    event(json{{"type", "response.output_item.done"},
               {"output_index", output_index++},
               {"item", {{"type", "function_call"}, {"id", "fc_" + call.id}, {"call_id", call.id}, {"name", call.name},
                         {"arguments", arguments}, {"status", "completed"}}}});
  }
  if (turn.final_event) {
    response["status"] = turn.stop == "length" ? "incomplete" : "completed";
    const std::uint64_t prompt_tokens = turn.input_tokens + turn.cache_read_tokens;
    response["usage"] = {{"input_tokens", input_count(turn, prompt_tokens)},
                         {"input_tokens_details", {{"cached_tokens", turn.cache_read_tokens}}},
                         {"output_tokens", turn.output_tokens},
                         {"total_tokens", prompt_tokens + turn.output_tokens}};
    event(json{{"type", "response.completed"}, {"response", response}});
  }
  return out;
}

std::vector<ScriptedToolCall> scripted_tool_calls(std::size_t count, const std::string& name,
                                                  const std::string& arguments) {
  std::vector<ScriptedToolCall> calls;
  calls.reserve(count);
  for (std::size_t i = 0; i < count; ++i) calls.push_back({"call_" + std::to_string(i), name, {arguments}});
  return calls;
}

std::vector<ScriptedPiece> cut_at(const std::string& bytes, std::vector<std::size_t> offsets) {
  std::vector<ScriptedPiece> pieces;
  std::size_t start = 0;
  for (std::size_t at : offsets) {
    if (at <= start || at >= bytes.size()) continue;
    pieces.push_back({bytes.substr(start, at - start)});
    start = at;
  }
  pieces.push_back({bytes.substr(start)});
  return pieces;
}

std::vector<ScriptedPiece> random_cuts(const std::string& bytes, std::uint32_t seed, std::size_t max_piece) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> length(1, max_piece);
  std::vector<ScriptedPiece> pieces;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t n = std::min(length(random), bytes.size() - at);
    pieces.push_back({bytes.substr(at, n)});
    at += n;
  }
  return pieces;
}

ScriptedResponse sse_response(std::vector<ScriptedPiece> pieces, StreamEnd end) {
  return ScriptedResponse{200, {{"Content-Type", "text/event-stream"}}, std::move(pieces), end};
}

ScriptedResponse sse_response(const std::string& body) { return sse_response({ScriptedPiece{body}}); }

ScriptedResponse error_response(int status, std::string body, std::string content_type) {
  return ScriptedResponse{status, {{"Content-Type", std::move(content_type)}}, {ScriptedPiece{std::move(body)}}};
}

}  // namespace corvanel::testing
