#include "store/session/transcript_measures.h"

#include "base/unicode.h"
#include "store/session/image_tokens.h"
#include "store/session/model_transcript.h"
#include "store/session/quotes.h"
#include "store/session/record_json.h"

#include <algorithm>
#include <atomic>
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
  const auto kept = request.first_kept_message_id == request.marker_id && !record.messages.empty()
                        ? std::optional<std::size_t>(record.messages.size())
                        : message_index(record, request.first_kept_message_id);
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

std::size_t live_context_start(const SessionRecord& record) {
  if (auto latest = latest_compaction_marker(record); latest && latest->details.first_kept_message_id) {
    return message_index(record, *latest->details.first_kept_message_id).value_or(0);
  }
  return 0;
}

namespace {

// A reply's usage count under `key`, when it is a non-negative integer.
std::optional<std::uint64_t> usage_count(const AssistantMessage& reply, const char* key) {
  auto it = reply.usage->find(key);
  if (it == reply.usage->end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Saturating: a sum that wrapped around would report a tiny context that is never compacted.
std::uint64_t saturating_sum(std::initializer_list<std::uint64_t> parts) {
  std::uint64_t total = 0;
  for (std::uint64_t part : parts) {
    total = part > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + part;
  }
  return total;
}

// The prompt an endpoint counted for the request of this reply (its input, cache reads and
// writes), when it reported one.
std::optional<std::uint64_t> counted_prompt(const AssistantMessage& reply) {
  if (!reply.usage || !reply.usage->is_object()) return std::nullopt;
  const std::uint64_t counted =
      saturating_sum({usage_count(reply, "inputTokens").value_or(0), usage_count(reply, "cacheReadTokens").value_or(0),
                      usage_count(reply, "cacheWriteTokens").value_or(0)});
  if (counted == 0) return std::nullopt;
  return counted;
}

// A reply to a request the endpoint refused for its context size: nothing was served, so it has
// no counts to take. This build keeps what a refusal named in its own record; the build before
// it wrote the refused request's count as the reply's usage, beside the window as
// `contextWindow` on a failed reply, a shape no served reply has.
bool served_nothing(const AssistantMessage& reply) {
  return reply.context_refusal || (reply.stop_reason == "error" && reply.context_window);
}

// Whether a reply's counts can be true: it was served, and its prompt fits the window that
// served it (the reply's recorded window, else `window`).
bool count_fits_window(const AssistantMessage& reply, std::uint64_t counted, std::optional<std::uint64_t> window) {
  if (served_nothing(reply)) return false;
  if (reply.context_window) return counted <= *reply.context_window;
  return !window || counted <= *window;
}

}  // namespace

bool is_compaction_marker(const StoredMessage& message) {
  const auto* marker = std::get_if<MarkerMessage>(&message);
  return marker != nullptr && marker->custom_type == kCompactionType;
}

bool starts_exchange(const StoredMessage& message) {
  if (std::holds_alternative<ToolResultMessage>(message)) return false;
  const auto* raw = std::get_if<RawJson>(&message);
  if (raw == nullptr || !raw->value.is_object()) return true;
  const Json* role = find_member(raw->value, "role");
  return role == nullptr || *role != "toolResult";
}

std::optional<std::uint64_t> reported_context_tokens(const SessionRecord& record, std::optional<std::uint64_t> window) {
  const std::size_t boundary = live_context_start(record);
  for (std::size_t i = record.messages.size(); i-- > 0;) {
    const auto* reply = std::get_if<AssistantMessage>(&record.messages[i]);
    if (reply == nullptr) continue;
    if (i < boundary || !reply->usage || !reply->usage->is_object() || served_nothing(*reply)) return std::nullopt;
    if (window && !count_fits_window(*reply, counted_prompt(*reply).value_or(0), window)) return std::nullopt;
    const auto input = usage_count(*reply, "inputTokens");
    const auto cache_read = usage_count(*reply, "cacheReadTokens");
    if (!input && !cache_read) return std::nullopt;
    return saturating_sum({input.value_or(0), cache_read.value_or(0),
                           usage_count(*reply, "cacheWriteTokens").value_or(0),
                           usage_count(*reply, "outputTokens").value_or(0)});
  }
  return std::nullopt;
}

std::uint64_t context_tokens_in_use(const SessionRecord& record, std::uint64_t extra,
                                    std::optional<std::uint64_t> window) {
  if (auto reported = reported_context_tokens(record, window)) return *reported;
  std::uint64_t bytes = 0;
  for (const Json& message : build_model_transcript_default(record)) bytes += base::encode_json_compact(message).size();
  return bytes / 4 + extra;
}

namespace {
std::atomic<std::uint64_t> estimated_count{0};  // for messages_estimated
}  // namespace

std::uint64_t messages_estimated() { return estimated_count.load(std::memory_order_relaxed); }

std::uint64_t estimated_message_tokens(const StoredMessage& message) {
  estimated_count.fetch_add(1, std::memory_order_relaxed);
  // A tool result's images count as a page each, not their base64 bytes (a photograph the read
  // tool took is megabytes of it).
  std::size_t image_bytes = 0;
  std::uint64_t images = 0;
  if (const auto* result = std::get_if<ToolResultMessage>(&message)) {
    for (const Block& block : result->content) {
      const auto* raw = std::get_if<RawJson>(&block);
      if (raw == nullptr || !raw->value.is_object()) continue;
      const auto type = raw->value.find("type");
      const auto data = raw->value.find("dataBase64");
      if (type == raw->value.end() || *type != "image" || data == raw->value.end() || !data->is_string()) continue;
      image_bytes += data->get_ref<const std::string&>().size();
      ++images;
    }
  }
  const std::optional<std::size_t> bytes = stored_message_dumped_size(message);
  if (!bytes) return 0;  // a message that cannot be written adds nothing
  return (*bytes > image_bytes ? *bytes - image_bytes : 0) / 4 + images * kImagePromptTokens;
}

TranscriptEstimates::TranscriptEstimates(const SessionRecord& record)
    : record_(record), from_(record.messages.size()), sent_after_{0} {
  for (std::size_t i = 0; i < record.messages.size(); ++i) {
    if (is_compaction_marker(record.messages[i])) markers_.push_back(i);
  }
  starts_.resize(markers_.size());
}

void TranscriptEstimates::reach(std::size_t index) const {
  for (std::size_t i = from_; i-- > index;) {
    const StoredMessage& message = record_.messages[i];
    const std::uint64_t tokens = estimated_message_tokens(message);
    estimates_.push_back(tokens);
    sent_after_.push_back(sent_after_.back() + (is_compaction_marker(message) ? 0 : tokens));
  }
  from_ = std::min(from_, index);
}

std::uint64_t TranscriptEstimates::message(std::size_t index) const {
  reach(index);
  return estimates_[record_.messages.size() - 1 - index];
}

std::uint64_t TranscriptEstimates::sent(std::size_t begin, std::size_t end) const {
  const std::size_t count = record_.messages.size();
  end = std::min(end, count);
  if (begin >= end) return 0;
  reach(begin);
  return sent_after_[count - begin] - sent_after_[count - end];
}

const TranscriptEstimates::ContextStart& TranscriptEstimates::context_start(std::size_t marker_rank) const {
  std::optional<ContextStart>& known = starts_[marker_rank];
  if (known) return *known;
  known.emplace();
  const auto& marker = std::get<MarkerMessage>(record_.messages[markers_[marker_rank]]);
  if (!marker.details) return *known;
  auto details = compaction_details_from_json_value(*marker.details);
  if (!details || !details->first_kept_message_id) return *known;
  if (auto kept = message_index(record_, *details->first_kept_message_id)) {
    known->start = *kept;
    known->summary = marker.content.size() / 4;
  }
  return *known;
}

std::uint64_t TranscriptEstimates::context_before(std::size_t end) const {
  // The newest compaction marker before `end` decides where that context starts.
  const auto after = std::lower_bound(markers_.begin(), markers_.end(), end);
  if (after == markers_.begin()) return sent(0, end);
  const ContextStart& start = context_start(static_cast<std::size_t>(after - markers_.begin()) - 1);
  return start.summary + sent(start.start, end);
}

std::uint64_t estimated_tokens_sent(const SessionRecord& record, std::size_t begin, std::size_t end) {
  return TranscriptEstimates(record).sent(begin, end);
}

std::uint64_t live_context_estimate(const SessionRecord& record) { return TranscriptEstimates(record).live_context(); }

namespace {

// One count counted_token_scale rests on: the endpoint's tokens per estimated one, and whether a
// refusal for the context size named it.
struct MeasuredCount {
  double ratio = 1.0;
  bool refused = false;
};

// The counts of the newest kMeasuredReplies replies that can be true, newest first.
std::vector<MeasuredCount> measured_counts(const TranscriptEstimates& estimates, std::uint64_t fixed_tokens,
                                           std::optional<std::uint64_t> window, RefusedCounts refused) {
  const SessionRecord& record = estimates.record();
  std::vector<MeasuredCount> counts;
  for (std::size_t i = record.messages.size(); i-- > 0 && counts.size() < kMeasuredReplies;) {
    const auto* reply = std::get_if<AssistantMessage>(&record.messages[i]);
    std::optional<AssistantMessage> answered;
    if (reply == nullptr && refused == RefusedCounts::taken &&
        (answered = answered_refusal_reply(record.messages[i]))) {
      reply = &*answered;
    }
    if (reply == nullptr) continue;
    std::optional<std::uint64_t> counted;
    std::uint64_t estimate = 0;
    if (reply->context_refusal) {
      // A refusal names the prompt it counted: a count of what was sent as a served reply's is,
      // though past the window. Its request is estimated as it was then (its record keeps
      // that, since a summary the turn put before it since changes what precedes it).
      const ContextRefusalRecord& named = *reply->context_refusal;
      if (refused != RefusedCounts::taken || !named.prompt_tokens) continue;
      counted = named.prompt_tokens;
      if (named.estimated_tokens) {
        estimate = *named.estimated_tokens;
      } else if (!answered) {
        estimate = fixed_tokens + estimates.context_before(i);
      }
    } else {
      counted = counted_prompt(*reply);
      if (!counted || !count_fits_window(*reply, *counted, window)) continue;
      estimate = fixed_tokens + estimates.context_before(i);
    }
    if (estimate == 0) continue;
    if (!believable_count(*counted, estimate)) continue;
    const double ratio = static_cast<double>(*counted) / static_cast<double>(estimate);
    counts.push_back({ratio, reply->context_refusal.has_value()});
  }
  return counts;
}

// Their median: one count that is off, among several, does not decide. Below 1 as well: a
// tokenizer that counts sparser than the estimate leaves its replies the room it counts.
std::optional<double> median_scale(const std::vector<MeasuredCount>& counts) {
  if (counts.empty()) return std::nullopt;
  std::vector<double> ratios;
  ratios.reserve(counts.size());
  for (const MeasuredCount& count : counts) ratios.push_back(count.ratio);
  std::sort(ratios.begin(), ratios.end());
  const std::size_t middle = ratios.size() / 2;
  const double median = ratios.size() % 2 == 1 ? ratios[middle] : (ratios[middle - 1] + ratios[middle]) / 2;
  return median;
}

}  // namespace

std::optional<double> counted_token_scale(const TranscriptEstimates& estimates, std::uint64_t fixed_tokens,
                                          std::optional<std::uint64_t> window, RefusedCounts refused) {
  return median_scale(measured_counts(estimates, fixed_tokens, window, refused));
}

std::optional<double> counted_token_scale(const SessionRecord& record, std::uint64_t fixed_tokens,
                                          std::optional<std::uint64_t> window, RefusedCounts refused) {
  return counted_token_scale(TranscriptEstimates(record), fixed_tokens, window, refused);
}

double prompt_token_scale(const TranscriptEstimates& estimates, std::uint64_t fixed_tokens,
                          std::optional<std::uint64_t> window, RefusedCounts refused) {
  return counted_token_scale(estimates, fixed_tokens, window, refused).value_or(kUncountedTokenScale);
}

double prompt_token_scale(const SessionRecord& record, std::uint64_t fixed_tokens, std::optional<std::uint64_t> window,
                          RefusedCounts refused) {
  return prompt_token_scale(TranscriptEstimates(record), fixed_tokens, window, refused);
}

std::optional<double> fitting_token_scale(const TranscriptEstimates& estimates, std::uint64_t fixed_tokens) {
  const std::vector<MeasuredCount> counts = measured_counts(estimates, fixed_tokens, std::nullopt, RefusedCounts::taken);
  const auto counted = median_scale(counts);
  if (!counted) return std::nullopt;
  // The newest count a refusal's: the request it refused holds what it counted, however the
  // older counts ran.
  const double scale = counts.front().refused ? std::max(*counted, counts.front().ratio) : *counted;
  return scale * kCountedTokenMargin;
}

std::optional<double> fitting_token_scale(const SessionRecord& record, std::uint64_t fixed_tokens) {
  return fitting_token_scale(TranscriptEstimates(record), fixed_tokens);
}

namespace {

// What an answered refusal's marker keeps of the reply.
struct AnsweredRefusal {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::uint64_t> stated_window;
  std::optional<ContextRefusalRecord> context_refusal;

  template <class V>
  void fields(V& v) {
    v("provider", provider);
    v("model", model);
    v("statedWindow", stated_window);
    v("contextRefusal", context_refusal);
  }
};

}  // namespace

MarkerMessage answered_refusal_marker(const AssistantMessage& refused) {
  MarkerMessage marker;
  marker.id = refused.id;
  marker.custom_type = std::string(kAnsweredRefusalType);
  marker.display = false;
  marker.details = base::to_json_value(
      AnsweredRefusal{refused.provider, refused.model, refused.stated_window, refused.context_refusal});
  marker.timestamp = refused.timestamp;
  return marker;
}

std::optional<AssistantMessage> answered_refusal_reply(const StoredMessage& message) {
  const auto* marker = std::get_if<MarkerMessage>(&message);
  if (marker == nullptr || marker->custom_type != kAnsweredRefusalType || !marker->details) return std::nullopt;
  auto kept = base::read_json<AnsweredRefusal>(marker->details->dump());
  if (!kept || !kept->context_refusal) return std::nullopt;
  AssistantMessage reply;
  reply.id = marker->id;
  reply.provider = std::move(kept->provider);
  reply.model = std::move(kept->model);
  reply.stated_window = kept->stated_window;
  reply.context_refusal = std::move(kept->context_refusal);
  reply.stop_reason = "error";
  reply.timestamp = marker->timestamp;
  return reply;
}

std::optional<std::uint64_t> named_context_window(const SessionRecord& record, const ServingModel& serving) {
  std::uint64_t largest_served = 0;  // the largest prompt served since, by the same model
  std::size_t served_turns = 0;      // the turns the same model ended since
  std::vector<std::uint64_t> stated_since;  // the model's windows as stated for its replies since
  std::optional<ContextRefusalRecord> named;
  std::size_t named_again = 0;  // older refusals that named the same window
  std::size_t unnamed_since = 0;  // the model's failed steps since, refused naming no window
  for (std::size_t i = record.messages.size(); i-- > 0;) {
    const auto* reply = std::get_if<AssistantMessage>(&record.messages[i]);
    // A refusal its turn answered counts as the refused reply it replaced.
    std::optional<AssistantMessage> answered;
    if (reply == nullptr && (answered = answered_refusal_reply(record.messages[i]))) reply = &*answered;
    if (reply == nullptr || reply->provider != serving.provider || reply->model != serving.model) continue;
    const ContextRefusalRecord* refusal = reply->context_refusal ? &*reply->context_refusal : nullptr;
    if (named) {
      if (refusal != nullptr && refusal->window == named->window && refusal->stated_window == named->stated_window &&
          refusal->endpoint == named->endpoint && ++named_again == kNamedWindowRenamings) {
        break;
      }
      continue;
    }
    if (reply->stated_window) stated_since.push_back(*reply->stated_window);
    if (refusal == nullptr) {
      if (served_nothing(*reply)) continue;
      largest_served = std::max(largest_served, counted_prompt(*reply).value_or(0));
      if (reply->stop_reason == "stop" || reply->stop_reason == "length") ++served_turns;
      continue;
    }
    if (!refusal->window) {
      // Named nothing: a step not sent for passing the planning window (or an endpoint's refusal
      // without a count) that no summary answered. Such attempts lapse the window too, so that
      // no window a refusal once named bars the chat when nothing the chat does can meet it.
      if (!answered) ++unnamed_since;
      continue;
    }
    if (refusal->endpoint.value_or("") != serving.endpoint || refusal->stated_window != serving.stated_window ||
        largest_served > *refusal->window) {
      return std::nullopt;
    }
    // A window stated otherwise since (and set back) has dropped the record for good.
    for (std::uint64_t stated : stated_since) {
      if (stated != refusal->stated_window) return std::nullopt;
    }
    named.emplace(*refusal);
  }
  if (!named || served_turns >= (kNamedWindowServedTurns << named_again)) return std::nullopt;
  if (unnamed_since >= kNamedWindowUnnamedRefusals) return std::nullopt;
  return named->window;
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
