// The event-stream reader of the provider engines on any bytes. The stream is fed whole and in
// chunks of sizes the input picks (cutting lines and UTF-8 sequences anywhere): both must give
// the same events and the same overflow state. Events are valid UTF-8 and within the caps.
#include "base/unicode.h"
#include "fuzz/fuzz_check.h"
#include "providers/sse_reader.h"

using namespace corvanel;

namespace {

struct Run {
  std::vector<providers::SseFrame> frames;
  bool overflowed = false;
};

constexpr std::size_t kMaxLine = 256;
constexpr std::size_t kMaxEvent = 512;

Run feed_chunks(std::string_view stream, std::string_view cuts) {
  providers::SseReader reader(kMaxLine, kMaxEvent);
  Run run;
  std::size_t next_cut = 0;
  while (!stream.empty()) {
    std::size_t n = stream.size();
    if (next_cut < cuts.size()) n = std::min<std::size_t>(n, static_cast<unsigned char>(cuts[next_cut++]) % 17);
    reader.feed(stream.substr(0, n), run.frames);
    stream.remove_prefix(n);
  }
  run.overflowed = reader.overflowed();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first 16 bytes (when there are more) choose the chunk sizes; the rest is the stream.
  std::string_view text = fuzz::as_text(data, size);
  std::string_view cuts = text.substr(0, std::min<std::size_t>(16, text.size() / 2));
  std::string_view stream = text.substr(cuts.size());

  Run whole = feed_chunks(stream, {});
  Run chunked = feed_chunks(stream, cuts);
  FUZZ_REQUIRE(whole.overflowed == chunked.overflowed);
  FUZZ_REQUIRE(whole.frames == chunked.frames);
  for (const auto& frame : whole.frames) {
    FUZZ_REQUIRE(frame.data.size() <= kMaxEvent);
    FUZZ_REQUIRE(base::is_valid_utf8(frame.data));
    if (frame.event) FUZZ_REQUIRE(base::is_valid_utf8(*frame.event));
  }

  // The reuse path keeps the same events.
  providers::SseReader reader(kMaxLine, kMaxEvent);
  std::vector<providers::SseFrame> reused(3);
  std::size_t n = reader.feed_into(stream, reused);
  FUZZ_REQUIRE(n == whole.frames.size());
  for (std::size_t i = 0; i < n; ++i) FUZZ_REQUIRE(reused[i] == whole.frames[i]);
  return 0;
}
