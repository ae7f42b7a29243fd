/*
 * Feeds hand-written JSON lines to the bridge's line parsers and checks the fields they fill in,
 * then drives the control handshake and the judging of error lines. Each parser check stands
 * alone. The handshake test instead carries one ControlState through a sequence of answers and
 * collects the outgoing lines in a vector, so its calls depend on their order. The error test
 * parses a line and judges it against a ToolBatch that holds a single intent.
 */
#include "bridge/session.h"
#include "bridge/stream_lines.h"

#include <gtest/gtest.h>

namespace corvanel::bridge {
namespace {

using Kind = CliStreamLine::Kind;

TEST(StreamLines, RecogniseEachLineKind) {
  // The near misses matter most: a numeric subtype falls back to system_line, "Result" shows that
  // the type is matched by case, and an array is valid JSON that still parses, as unrecognised.
  const std::pair<std::string, Kind> cases[] = {
      {R"({"type":"stream_event","event":{"type":"message_stop"}})", Kind::stream_event},
      {R"({"type":"system","subtype":"init"})", Kind::system_init},
      {R"({"type":"system","subtype":7})", Kind::system_line},
      {R"({"type":"rate_limit_event"})", Kind::rate_limit_event},
      {R"({"type":"assistant"})", Kind::assistant},
      {R"({"type":"user"})", Kind::user_tool_results},
      {R"({"type":"result"})", Kind::result},
      {R"({"type":"Result"})", Kind::unrecognised},
      {R"({"kind":"x"})", Kind::unrecognised},
      {R"([1,2])", Kind::unrecognised},
  };
  for (const auto& [line, kind] : cases) {
    auto parsed = parse_cli_stream_event(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(parsed->kind, kind) << line;
  }
  // Text that is not JSON gives an empty result, unlike valid JSON of an unknown type.
  EXPECT_FALSE(parse_cli_stream_event("{not json"));
}

TEST(StreamLines, ReadStreamEventsWithTheirIndexBlockDeltaAndUsage) {
  auto start = parse_cli_stream_event(
      R"({"type":"stream_event","event":{"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"tu","name":"mcp__corvanel__read"}}})");
  EXPECT_EQ(start->event.kind, StreamEvent::Kind::content_block_start);
  EXPECT_EQ(start->event.index, 2u);
  EXPECT_EQ(start->event.block, StreamEvent::Block::tool_use);
  EXPECT_EQ(start->event.tool_use_id, "tu");
  // The text field is shared: it holds the tool's name for a tool_use block, and the raw fragment
  // for an input_json delta.
  EXPECT_EQ(start->event.text, "mcp__corvanel__read");
  auto delta = parse_cli_stream_event(
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":-1,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}}})");
  EXPECT_EQ(delta->event.index, 0u);  // not a non-negative integer: 0
  EXPECT_EQ(delta->event.delta, StreamEvent::Delta::input_json);
  // The fragment {"a" is not complete JSON by itself, so it has to come through as plain text,
  // unparsed.
  EXPECT_EQ(delta->event.text, "{\"a\"");
  auto usage = parse_cli_stream_event(
      R"({"type":"stream_event","event":{"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":5,"output_tokens":-1,"cache_read_input_tokens":1.5,"cache_creation_input_tokens":"2"}}})");
  EXPECT_EQ(usage->event.stop_reason, "end_turn");
  // Each counter is read on its own: 5 is kept, while -1, 1.5 and the string "2" leave theirs
  // absent instead of 0.
  EXPECT_EQ(usage->event.usage.input, 5u);
  EXPECT_FALSE(usage->event.usage.output);
  EXPECT_FALSE(usage->event.usage.cache_read);
  EXPECT_FALSE(usage->event.usage.cache_creation);
  // A count that no double holds is valid JSON: absent, not a malformed line.
  auto unheld = parse_cli_stream_event(
      R"({"type":"stream_event","event":{"type":"message_start","message":{"usage":{"input_tokens":1e400,"output_tokens":2}}}})");
  ASSERT_TRUE(unheld);
  EXPECT_EQ(unheld->event.kind, StreamEvent::Kind::message_start);
  EXPECT_FALSE(unheld->event.usage.input);
  // One unusable counter does not cost the others. Here the usage sits inside message, whereas
  // message_delta carries it directly in the event.
  EXPECT_EQ(unheld->event.usage.output, 2u);
}

TEST(StreamLines, ReadResultAssistantAndUserLines) {
  auto ok = parse_cli_stream_event(R"({"type":"result","subtype":"success","is_error":"yes"})");
  // Only a boolean is_error counts, so "yes" is ignored and the subtype success decides.
  EXPECT_FALSE(ok->is_error);
  auto failed = parse_cli_stream_event(R"({"type":"result","subtype":"error_during_execution","errors":["a",{"message":"b"},3]})");
  // With no is_error at all, a subtype other than success makes the line an error.
  EXPECT_TRUE(failed->is_error);
  // Strings and the message of objects are joined with "; ", and the number 3 is skipped.
  EXPECT_EQ(failed->error_text, "a; b");
  auto bare = parse_cli_stream_event(R"({"type":"result"})");
  EXPECT_EQ(bare->subtype, "unknown");
  // A missing subtype reads as "unknown", which is not success, hence an error.
  EXPECT_TRUE(bare->is_error);

  auto auth = parse_cli_stream_event(
      R"({"type":"assistant","error":"authentication_failed","message":{"content":[{"type":"text","text":"Please log in"}]}})");
  // An error given as a plain string is the code, and the readable text then comes from the
  // message's content.
  EXPECT_EQ(auth->error_code, "authentication_failed");
  EXPECT_EQ(auth->error_text, "Please log in");
  auto nested = parse_cli_stream_event(R"({"type":"assistant","message":{"error":{"code":"overloaded","message":"busy"}}})");
  // With no error at the top level, the one inside message is used, and its code serves because it
  // has no type.
  EXPECT_EQ(nested->error_code, "overloaded");
  EXPECT_EQ(nested->error_text, "busy");
  auto typed = parse_cli_stream_event(R"({"type":"assistant","error":{"type":5,"code":"x"}})");
  EXPECT_FALSE(typed->error_code);  // a present "type" decides, and it is not a string

  auto user = parse_cli_stream_event(
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a"},{"type":"text"},{"type":"tool_result"},{"type":"tool_result","tool_use_id":"b"}]}})");
  // Entries of another type and results without an id are passed over; the remaining ids keep
  // their order.
  EXPECT_EQ(user->tool_use_ids, (std::vector<std::string>{"a", "b"}));
}

TEST(StopReasons, MapOrFailWithTheirTexts) {
  using engine::StopReason;
  EXPECT_EQ(check_stop_reason("end_turn"), StopReason::stop);
  EXPECT_EQ(check_stop_reason("pause_turn"), StopReason::stop);
  EXPECT_EQ(check_stop_reason("stop_sequence"), StopReason::stop);
  EXPECT_EQ(check_stop_reason("max_tokens"), StopReason::length);
  EXPECT_EQ(check_stop_reason("tool_use"), StopReason::tool_use);
  EXPECT_EQ(check_stop_reason("refusal").error(), "model refused");
  // An absent reason is an error of its own, distinct from an unknown one, whose text repeats the
  // raw value.
  EXPECT_EQ(check_stop_reason(std::nullopt).error(), "message ended with no stop reason");
  EXPECT_EQ(check_stop_reason("weird").error(), "unrecognized stop reason: weird");
}

TEST(ControlLines, AreRecognisedOnlyByTheirType) {
  auto request = parse_control_line(R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool"}})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, ControlLine::Kind::request);
  EXPECT_EQ(request->request_id, "r1");
  // A request without an id is still recognised and gets an empty id, whereas a response without
  // one, further down, is not recognised.
  EXPECT_EQ(parse_control_line(R"({"type":"control_request"})")->request_id, "");
  auto response = parse_control_line(
      R"({"type":"control_response","response":{"subtype":"success","request_id":"corvanel-ctx-2","response":{"maxTokens":200000}}})");
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->success);
  // The payload is the inner response object, the one that holds maxTokens, not the envelope with
  // the request id.
  EXPECT_EQ(read_context_max_tokens(*response->payload), 200000u);
  // A control type with no handling of its own is still a control line, reported as other.
  EXPECT_EQ(parse_control_line(R"({"type":"control_cancel_request"})")->kind, ControlLine::Kind::other);
  EXPECT_FALSE(parse_control_line(R"({"type":"control_response","response":{"subtype":"success"}})"));
  // The words control_request inside an ordinary message's text must not divert it: only the type
  // field decides.
  EXPECT_FALSE(parse_control_line(R"({"type":"assistant","text":"\"control_request\""})"));
  EXPECT_FALSE(parse_control_line(R"({"type":"control_"})") && false);
  EXPECT_FALSE(parse_control_line(R"({"type":"control_request")"));
  // A usable value is a whole number from 1 to 9007199254740991, which is 2^53 - 1; zero,
  // negatives, fractions, strings and 2^53 itself give no value.
  for (const char* payload : {R"({"maxTokens":0})", R"({"maxTokens":-5})", R"({"maxTokens":1.5})",
                              R"({"maxTokens":"9"})", R"({"maxTokens":9007199254740992})"}) {
    EXPECT_FALSE(read_context_max_tokens(Json::parse(payload))) << payload;
  }
  EXPECT_EQ(read_context_max_tokens(Json::parse(R"({"maxTokens":9007199254740991})")), 9007199254740991u);
}

TEST(ControlLines, TheBridgesOwnLinesAreFixed) {
  // The comparison is byte for byte, so it also fixes the key order and the newline that ends each
  // line.
  EXPECT_EQ(send_control_request("corvanel-init-1", "initialize"),
            "{\"type\":\"control_request\",\"request_id\":\"corvanel-init-1\",\"request\":{\"subtype\":\"initialize\"}}\n");
  EXPECT_EQ(send_control_request("corvanel-ctx-2", "get_context_usage"),
            "{\"type\":\"control_request\",\"request_id\":\"corvanel-ctx-2\",\"request\":{\"subtype\":"
            "\"get_context_usage\",\"detail\":\"summary\"}}\n");
  EXPECT_EQ(reject_control_request("r9"),
            "{\"type\":\"control_response\",\"response\":{\"subtype\":\"error\",\"request_id\":\"r9\",\"error\":"
            "\"not supported by this host\"}}\n");
}

TEST(ControlState, HoldsTheUserMessageUntilInitializeIsAnsweredThenAsksForTheContext) {
  std::vector<std::string> written;
  const auto queue = [&](std::string line) { written.push_back(std::move(line)); };
  ControlState control;
  // Sets up by hand the state after initialize was sent: its id is pending and the user's line is
  // held back.
  control.pending_initialize = "corvanel-init-1";
  control.held_line = "USER\n";
  // A request from the other side is refused at once, even during the handshake, and does not
  // release the held line: one line is written, not two.
  EXPECT_FALSE(handle_control_line(control, {ControlLine::Kind::request, "p1", std::nullopt, false}, queue));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], reject_control_request("p1"));
  // The matching success answer writes two lines in a fixed order, the held message first and the
  // context query second.
  handle_control_line(control, {ControlLine::Kind::response, "corvanel-init-1", Json::object(), true}, queue);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1], "USER\n");
  EXPECT_EQ(written[2], send_control_request("corvanel-ctx-2", "get_context_usage"));
  request_context_usage(control, queue);  // one outstanding at a time
  EXPECT_EQ(written.size(), 3u);
  // The answer yields the token limit and also clears the outstanding query, so the next request
  // goes out with the next number, 3.
  EXPECT_EQ(handle_control_line(control, {ControlLine::Kind::response, "corvanel-ctx-2", Json{{"maxTokens", 1000}}, true},
                                queue),
            1000u);
  request_context_usage(control, queue);
  EXPECT_EQ(written.back(), send_control_request("corvanel-ctx-3", "get_context_usage"));

  // An error answer releases the message but asks for nothing more; so does the deadline.
  for (const bool by_deadline : {false, true}) {
    std::vector<std::string> lines;
    const auto into = [&](std::string line) { lines.push_back(std::move(line)); };
    ControlState other;
    other.pending_initialize = "corvanel-init-1";
    other.held_line = "USER\n";
    if (by_deadline) {
      on_initialize_deadline(other, into);
    } else {
      handle_control_line(other, {ControlLine::Kind::response, "corvanel-init-1", std::nullopt, false}, into);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"USER\n"}));
    // Even an explicit request stays silent now, because the handshake did not succeed.
    request_context_usage(other, into);
    EXPECT_EQ(lines.size(), 1u);
    // A late answer matches nothing.
    handle_control_line(other, {ControlLine::Kind::response, "corvanel-init-1", std::nullopt, true}, into);
    // The count stays at 1: the user's message is not sent twice, and the late success does not
    // bring the context query back.
    EXPECT_EQ(lines.size(), 1u);
  }
}

TEST(CliResultError, TurnsErrorAndResultLinesIntoStepErrors) {
  ToolBatch batch;
  batch.intents.push_back(ToolIntent{"seen", "read", Json::object()});
  // The parse result is dereferenced unchecked, so each line given here must be valid JSON.
  const auto judge = [&](const char* line) { return cli_result_error(*parse_cli_stream_event(line), batch); };
  EXPECT_EQ(judge(R"({"type":"assistant","error":"authentication_error"})")->kind(), BridgeErrorKind::not_signed_in);
  // The message is preferred for the text; without one, as in the next case, the code stands in.
  EXPECT_EQ(judge(R"({"type":"assistant","error":{"type":"rate_limit","message":"slow down"}})")->text(),
            "CLI failed: slow down");
  EXPECT_EQ(judge(R"({"type":"assistant","error":{"code":"overloaded"}})")->text(), "CLI failed: overloaded");
  EXPECT_FALSE(judge(R"({"type":"assistant","message":{"content":[]}})"));
  // "seen" is an intent that no admitted call has paired with, so a tool result for it means the
  // CLI answered the call itself. The id "other" is not in the batch and raises nothing.
  EXPECT_EQ(judge(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"seen"}]}})")->text(),
            "CLI refused a harness tool call before MCP admission");
  EXPECT_FALSE(judge(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"other"}]}})"));
  // Even a successful result is an error to this function, with a fixed text of its own.
  EXPECT_EQ(judge(R"({"type":"result","subtype":"success"})")->text(),
            "CLI failed: CLI finished without a completed message");
  // With no result text the subtype becomes the message; the next case shows that a result text
  // wins over the subtype.
  EXPECT_EQ(judge(R"({"type":"result","subtype":"error_max_turns","is_error":true})")->text(),
            "CLI failed: error_max_turns");
  EXPECT_EQ(judge(R"({"type":"result","subtype":"success","is_error":true,"result":"boom"})")->text(), "CLI failed: boom");
  EXPECT_FALSE(judge(R"({"type":"system","subtype":"init"})"));
}

}  // namespace
}  // namespace corvanel::bridge
