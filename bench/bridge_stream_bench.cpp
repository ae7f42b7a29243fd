// The command-line bridge's reading of the program's stream-json output: each line offered to
// the control-line test, then parsed as a stream event, over a recorded-shaped output of text
// deltas, thinking deltas and tool input. Target: at least 200 MB/s.
#include "bridge/stream_lines.h"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

namespace {

using namespace corvanel;

// About 4 MB of output shaped like the program's: mostly deltas of a few words.
std::string recorded_output() {
  std::string out;
  const std::string words = "The derivative of a product is the first times the derivative of the second, ";
  out += R"({"type":"system","subtype":"init","cwd":"/tmp/corvanel-turn-abc123/cwd","tools":[],"model":"sonnet"})" "\n";
  int index = 0;
  // The size is tested only between whole messages, so the text ends on a complete one and runs a
  // little past 4 MiB. Each pass adds 247 lines: 240 deltas and 7 that frame them.
  while (out.size() < (4u << 20)) {
    out += R"({"type":"stream_event","event":{"type":"message_start","message":{"usage":{"input_tokens":1200,"output_tokens":1}}}})" "\n";
    out += R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}}})" "\n";
    for (int i = 0; i < 40; ++i) {
      out += R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":")" +
             words.substr(i % 20, 30) + R"("}}})" "\n";
    }
    out += R"({"type":"stream_event","event":{"type":"content_block_stop","index":0}})" "\n";
    out += R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}}})" "\n";
    for (int i = 0; i < 200; ++i) {
      // The offset stays below 40, and 39 + 24 = 63 is within the 77 characters of the phrase, so
      // every slice has its full length. The phrase holds no quote or backslash, so it can be
      // pasted into the JSON unescaped.
      out += R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":")" +
             words.substr(i % 40, 24) + R"("}},"session_id":"3f2a","parent_tool_use_id":null,"uuid":"0b6e6c53-1d2f-4a5b-9c8d-7e6f5a4b3c2d"})" "\n";
    }
    out += R"({"type":"stream_event","event":{"type":"content_block_stop","index":1}})" "\n";
    out += R"({"type":"stream_event","event":{"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":420}}})" "\n";
    out += R"({"type":"stream_event","event":{"type":"message_stop"}})" "\n";
    ++index;
  }
  return out;
}

void BM_StreamJsonLines(benchmark::State& state) {
  // Built before the timed loop so that only the reading is measured; the line views below point
  // into this string and copy nothing.
  const std::string output = recorded_output();
  std::size_t events = 0;
  for (auto _ : state) {
    std::string_view rest = output;
    while (!rest.empty()) {
      const std::size_t feed = rest.find('\n');
      const std::string_view line = rest.substr(0, feed);
      // Without a newline the rest is dropped whole, which ends the loop; npos + 1 would wrap to 0
      // and remove nothing.
      rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
      // A line recognised as a control line skips the event parser, while an ordinary line pays
      // for both.
      if (bridge::parse_control_line(line)) continue;
      auto parsed = bridge::parse_cli_stream_event(line);
      events += parsed ? 1 : 0;
    }
  }
  // Keeps the count in use, so the compiler cannot discard it as a dead result.
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_StreamJsonLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
