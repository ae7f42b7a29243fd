#include "providers/sse_reader.h"

#include <gtest/gtest.h>

namespace corvanel::providers {
namespace {

std::vector<SseFrame> whole(std::string_view bytes) { return SseReader().parse(bytes); }

std::vector<SseFrame> cut_at(std::string_view bytes, std::size_t at) {
  SseReader reader;
  auto frames = reader.parse(bytes.substr(0, at));
  auto rest = reader.parse(bytes.substr(at));
  frames.insert(frames.end(), rest.begin(), rest.end());
  return frames;
}

std::vector<SseFrame> byte_by_byte(std::string_view bytes) {
  SseReader reader;
  std::vector<SseFrame> frames;
  for (char c : bytes) reader.feed(std::string_view(&c, 1), frames);
  return frames;
}

TEST(SseReader, Fields) {
  struct Case {
    std::string_view stream;
    std::vector<SseFrame> frames;
  };
  const std::vector<Case> cases = {
      {"data: a\n\n", {{"a", std::nullopt}}},
      {"event: ping\n\n", {{"", "ping"}}},
      {"\n\n", {}},
      {"data: a\ndata: b\n\n", {{"a\nb", std::nullopt}}},
      {"data:\n\n", {{"", std::nullopt}}},
      {"data:  two\n\n", {{" two", std::nullopt}}},
      {"event: x\nevent: y\ndata: d\n\n", {{"d", "y"}}},
      {"data: a\r\n\r\n", {{"a", std::nullopt}}},
      {"data: a\rb\n\n", {{"a\rb", std::nullopt}}},
      {"data: x\r\r\n\n", {{"x", std::nullopt}}},
      {": comment\nid: 7\nretry: 10\ndata: a\n\n", {{"a", std::nullopt}}},
      {"Data: a\n data: b\ndata\n\n", {{"", std::nullopt}}},
      {"\xEF\xBB\xBF" "data: bom\n\n", {{"bom", std::nullopt}}},
      {"data: last\n", {}},
      {"data: one\n\ndata: two\n\n", {{"one", std::nullopt}, {"two", std::nullopt}}},
  };
  for (const auto& c : cases) EXPECT_EQ(whole(c.stream), c.frames) << c.stream;
}

TEST(SseReader, AnyCutGivesTheSameFrames) {
  const std::string stream =
      "event: message_start\ndata: {\"t\":\"\xE2\x80\x94 caf\xC3\xA9 \xF0\x9F\x98\x80\"}\r\n\r\n: ping\n"
      "data: a\ndata: b\n\nevent: e\n\ndata: \xE2\x80\x94\n\n";
  const auto expected = whole(stream);
  ASSERT_EQ(expected.size(), 4u);
  for (std::size_t at = 0; at <= stream.size(); ++at) EXPECT_EQ(cut_at(stream, at), expected) << at;
  EXPECT_EQ(byte_by_byte(stream), expected);
}

// Long chunks are searched for line feeds many bytes at a time, and a character cut by a chunk
// is completed from the next one: a byte at a time is the reference for both.
TEST(SseReader, LongChunksCutAnywhereReadAsByteByByte) {
  std::string stream;
  for (int i = 0; i < 12; ++i) {
    stream += "event: content_block_delta\ndata: {\"text\":\"";
    stream += std::string(static_cast<std::size_t>(i * 7), 'x') + "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\"}\n";
    stream += i % 3 == 0 ? "data: second line \xE6\x97\xA5\x80\r\n\r\n" : "\n";
  }
  const auto expected = byte_by_byte(stream);
  ASSERT_EQ(expected.size(), 12u);
  EXPECT_EQ(whole(stream), expected);
  for (std::size_t at = 0; at <= stream.size(); ++at) EXPECT_EQ(cut_at(stream, at), expected) << at;
}

TEST(SseReader, AByteOrderMarkCutAcrossChunksIsStillDropped) {
  const std::string stream = "\xEF\xBB\xBF" "data: bom\n\n";
  const std::vector<SseFrame> expected = {{"bom", std::nullopt}};
  for (std::size_t at = 0; at <= stream.size(); ++at) EXPECT_EQ(cut_at(stream, at), expected) << at;
  EXPECT_EQ(byte_by_byte(stream), expected);
  // An empty first chunk decides nothing either.
  SseReader reader;
  EXPECT_TRUE(reader.parse("").empty());
  EXPECT_EQ(reader.parse(stream), expected);
}

TEST(SseReader, InvalidBytesBecomeReplacementCharactersWithoutStalling) {
  // A stray continuation byte, a lead byte cut short inside the stream, and an overlong form.
  const std::string stream = "data: a\x80" "b\n\ndata: c\xE2\x80" "d\n\ndata: \xC0\xAF\n\ndata: after\n\n";
  const std::vector<SseFrame> expected = {
      {"a\xEF\xBF\xBD" "b", std::nullopt},
      {"c\xEF\xBF\xBD" "d", std::nullopt},
      {"\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt},
      {"after", std::nullopt},
  };
  EXPECT_EQ(whole(stream), expected);
  EXPECT_EQ(byte_by_byte(stream), expected);
  // A lead byte whose second byte is out of range is not waited for.
  SseReader reader;
  EXPECT_TRUE(reader.parse("data: \xE0\x80").empty());
  EXPECT_EQ(reader.parse("\n\n"), (std::vector<SseFrame>{{"\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt}}));
}

// The fast paths: a chunk is validated whole before its tail is looked at, and fields are
// written straight into the caller's frames, an unfinished event parked between calls. Every
// stream here, cut at any one or two places, reads as it does whole and byte by byte.
TEST(SseReader, SequencesAndLineEndsCutAcrossChunks) {
  const std::vector<std::string> streams = {
      // Two-, three- and four-byte sequences, at a line's end and in the middle.
      "data: caf\xC3\xA9\n\ndata: \xE2\x80\x94x\xF0\x9F\x98\x80\n\n",
      // CRLF and lone CRs, a blank CRLF line dispatching.
      "event: a\r\ndata: 1\r\n\r\ndata: 2\r\r\n\r\n",
      // An invalid byte inside an ASCII run, then a sequence a chunk may end inside.
      "data: ab\x80" "cd \xE6\x97\xA5\n\ndata: \xFF\xE2\x80\n\n",
      // A truncated sequence right before the line feed, and an overlong form.
      "data: \xF0\x9F\x98\ndata: \xC0\xAF\n\n",
      // Named and unnamed events in turn, an event with no data, a comment between.
      "event: x\ndata: 1\n\ndata: 2\n\n: c\nevent: y\n\ndata: \xC3\xA9\n\n",
  };
  for (const auto& stream : streams) {
    const auto expected = byte_by_byte(stream);
    EXPECT_EQ(whole(stream), expected) << stream;
    for (std::size_t a = 0; a <= stream.size(); ++a) {
      EXPECT_EQ(cut_at(stream, a), expected) << stream << " at " << a;
      for (std::size_t b = a; b <= stream.size(); ++b) {
        SseReader reader;
        auto frames = reader.parse(stream.substr(0, a));
        for (auto& f : reader.parse(stream.substr(a, b - a))) frames.push_back(std::move(f));
        for (auto& f : reader.parse(stream.substr(b))) frames.push_back(std::move(f));
        ASSERT_EQ(frames, expected) << stream << " at " << a << ", " << b;
      }
    }
  }
}

// A stream reader keeps one vector: the elements past the events a call returns hold earlier
// events' storage, and none of it may leak into a later event (a stale name, leftover data).
TEST(SseReader, ReusedFramesCarryNothingOver) {
  const std::string stream =
      "event: long_name_here\ndata: a much longer line of data\n\ndata: b\n\nevent: e\ndata: c\n\n"
      "data: d\ndata: \xC3\xA9\n\nevent: long_name_here\n\ndata: f\n\n";
  const auto expected = whole(stream);
  ASSERT_EQ(expected.size(), 6u);
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    SseReader reader;
    std::vector<SseFrame> reused = {{"stale data", "stale"}, {"stale", std::nullopt}, {"", "x"}};
    std::vector<SseFrame> frames;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const std::size_t n = reader.feed_into(std::string_view(stream).substr(at, chunk), reused);
      frames.insert(frames.end(), reused.begin(), reused.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(frames, expected) << chunk;
  }
}

TEST(SseReader, OversizedLineOrEventStopsTheReader) {
  SseReader lines(16, 64);
  EXPECT_TRUE(lines.parse("data: 0123456789\n\n").size() == 1);
  std::vector<SseFrame> out;
  EXPECT_FALSE(lines.feed("data: 0123456789abcdef", out));  // no line feed yet, already over
  EXPECT_TRUE(lines.overflowed());
  EXPECT_FALSE(lines.feed("\n\n", out));
  EXPECT_TRUE(out.empty());

  SseReader events(64, 16);
  EXPECT_FALSE(events.feed("data: 0123456789\ndata: 0123456789\n", out));
  EXPECT_TRUE(events.overflowed());

  SseReader in_one_chunk(16, 64);
  EXPECT_FALSE(in_one_chunk.feed("data: " + std::string(40, 'x') + "\n\n", out));
}

}  // namespace
}  // namespace corvanel::providers
