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
