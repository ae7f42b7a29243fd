#pragma once
// The conversation handed to a fresh program as its first stream-json user message: one flat
// text whose role sections are fenced by markers carrying a random token (so that text that
// merely looks like a marker cannot end a section), with images in place.
#include "base/json.h"
#include "engine/engine.h"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::bridge {

inline constexpr std::size_t kMaxImageBase64 = 5'242'880;
inline constexpr std::size_t kMaxTranscriptImages = 100;

// None when the image may be sent; else the note that stands in its place.
std::optional<std::string> check_image_part(std::string_view media_type, std::size_t base64_length);

// The content blocks; an error when no boundary token could be drawn.
std::expected<std::vector<Json>, std::string> render_transcript(const std::vector<engine::EngineMessage>& messages);

// Compact JSON (keys in insertion order) and one line feed.
std::string encode_json_line(const Json& value);
// The stream-json user message carrying `blocks`, as one line.
std::string write_user_message(std::vector<Json> blocks);

}  // namespace corvanel::bridge
