#include "store/session/transcript_measures.h"

#include "base/unicode.h"
#include "store/session/model_transcript.h"
#include "store/session/quotes.h"
#include "store/session/record_json.h"

#include <limits>

namespace corvanel::store::session {
namespace {

constexpr std::size_t kTitleLimit = 72;

// The extra members are an ordered list that most messages leave empty: scanned in place,
// without making a key text per lookup (this runs for every message of a long chat).
const Json* extra_member(const UserMessage& message, std::string_view key) {
  for (const auto& [name, value] : message.extra) {
    if (name == key) return &value;
  }
  return nullptr;
}

}  // namespace

std::optional<LatestCompaction> latest_compaction_marker(const SessionRecord& record) {
  for (auto it = record.messages.rbegin(); it != record.messages.rend(); ++it) {
    const auto* marker = std::get_if<MarkerMessage>(&*it);
    if (marker == nullptr || marker->custom_type != kCompactionType) continue;
    LatestCompaction latest{marker, {}};
    if (marker->details) {
      if (auto details = compaction_details_from_json_value(*marker->details)) latest.details = std::move(*details);
    }
    return latest;
  }
  return std::nullopt;
}

std::optional<std::size_t> message_index(const SessionRecord& record, std::string_view id) {
  for (std::size_t i = 0; i < record.messages.size(); ++i) {
    if (stored_message_id(record.messages[i]) == id) return i;
  }
  return std::nullopt;
}

CompactionOutcome insert_compaction_marker(SessionRecord& record, CompactionRequest request) {
  if (base::trim(request.summary).empty()) return compaction::DiscardedEmptySummary{};
  const auto kept = message_index(record, request.first_kept_message_id);
  if (!kept) return compaction::UnknownKeptId{};
  if (auto latest = latest_compaction_marker(record); latest && latest->details.first_kept_message_id) {
    const auto previous = message_index(record, *latest->details.first_kept_message_id);
    if (previous && *previous >= *kept) return compaction::SkippedNoAdvance{};
  }
  CompactionDetails details;
  details.first_kept_message_id = request.first_kept_message_id;
  details.tokens_before = request.tokens_before;
  details.model = std::move(request.model);
  details.at = request.timestamp;
  MarkerMessage marker;
  marker.id = request.marker_id;
  marker.custom_type = std::string(kCompactionType);
  marker.content = std::string(kCompactionPreamble) + "\n\n" + request.summary;
  marker.display = true;
  marker.details = compaction_details_to_json_value(details);
  marker.timestamp = std::move(request.timestamp);
  record.messages.emplace_back(std::move(marker));
  return compaction::Applied{std::move(request.marker_id)};
}

std::uint64_t context_tokens_in_use(const SessionRecord& record, std::uint64_t extra) {
  std::size_t boundary = 0;
  if (auto latest = latest_compaction_marker(record); latest && latest->details.first_kept_message_id) {
    boundary = message_index(record, *latest->details.first_kept_message_id).value_or(0);
  }
  for (std::size_t i = record.messages.size(); i-- > 0;) {
    const auto* reply = std::get_if<AssistantMessage>(&record.messages[i]);
    if (reply == nullptr) continue;
    if (i < boundary || !reply->usage || !reply->usage->is_object()) break;
    auto count = [&](const char* key) -> std::optional<std::uint64_t> {
      auto it = reply->usage->find(key);
      if (it == reply->usage->end() || !it->is_number_unsigned()) return std::nullopt;
      return it->get<std::uint64_t>();
    };
    const auto input = count("inputTokens");
    const auto cache_read = count("cacheReadTokens");
    if (!input && !cache_read) break;
    // Saturating: a sum that wrapped around would report a tiny context that is never compacted.
    std::uint64_t total = 0;
    for (std::uint64_t part : {input.value_or(0), cache_read.value_or(0), count("cacheWriteTokens").value_or(0),
                               count("outputTokens").value_or(0)}) {
      total = part > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                        : total + part;
    }
    return total;
  }
  std::uint64_t bytes = 0;
  for (const Json& message : build_model_transcript_default(record)) bytes += base::encode_json_compact(message).size();
  return bytes / 4 + extra;
}

std::optional<MessageQuote> message_quote(const UserMessage& message) {
  const Json* quote = extra_member(message, "quote");
  if (quote == nullptr || !quote->is_object()) return std::nullopt;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = quote->find(key);
    if (it == quote->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto message_id = text_of("messageId");
  auto text = text_of("text");
  if (!message_id || message_id->empty() || !text || text->empty()) return std::nullopt;
  return MessageQuote{std::move(*message_id), std::move(*text), text_of("context").value_or("")};
}

bool quote_intent_is_explain(const UserMessage& message) {
  const Json* intent = extra_member(message, "intent");
  return intent != nullptr && *intent == "explain" && message_quote(message).has_value();
}

std::vector<std::string_view> message_attachment_ids(const UserMessage& message) {
  const Json* ids = extra_member(message, "attachmentIds");
  if (ids == nullptr) return {};
  return collect_string_items(*ids);
}

std::string title_from_text(std::string_view text) {
  const std::vector<std::string_view> words = base::split_white_space(text);
  std::string joined;
  for (std::string_view word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (base::count_scalars(joined) <= kTitleLimit) return joined;
  if (words.empty() || base::count_scalars(words[0]) > kTitleLimit)
    return std::string(base::truncate_scalars(joined, kTitleLimit));
  std::string title(words[0]);
  std::size_t length = base::count_scalars(words[0]);
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::size_t next = base::count_scalars(words[i]);
    if (length + 1 + next > kTitleLimit) break;
    title += ' ';
    title += words[i];
    length += 1 + next;
  }
  return title;
}

}  // namespace corvanel::store::session
