/*
 * Turns a refusal, a variant of five kinds, into a code, a sentence for the learner and a JSON
 * object, each through a visit with one handler per kind, so a new kind does not compile until all
 * three handle it. Two further functions rewrite a sentence already told, once a summary of the
 * chat's history has failed or been kept. They receive only text and recognise it by its wording,
 * so the phrases written by `refusal_text` and those matched further down must change together.
 */
#include "agents/refusal/refusal.h"

#include "engine/output_budget.h"

#include <algorithm>

namespace corvanel::agents::refusal {

namespace {

// Overloaded visitor for the three kinds.
template <class... F>
struct Kinds : F... {
  using F::operator()...;
};

Json tier_names(const std::vector<ModelTier>& tiers) {
  // Starting from an array makes an empty list come out as [] and not as null.
  Json names = Json::array();
  for (ModelTier tier : tiers) names.push_back(model_tier_name(tier));
  return names;
}

// A count as the learner reads it: 8192 as "8,192".
std::string with_thousands(std::uint64_t value) {
  std::string digits = std::to_string(value);
  // Works from the right, so the positions still to come do not shift: 1234567 becomes 1234,567
  // and then 1,234,567. Three digits or fewer stay as they are.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

// The history branch's promise of a summary, which a failed summary takes back.
constexpr std::string_view kBeingSummarised =
    ". The chat's history is being summarised to make room (a long one over several messages): send the message "
    "again.";
// How much of a failed summary's reason the learner reads.
constexpr std::size_t kMostReasonBytes = 300;

std::string provider_name(std::string_view provider) {
  if (provider == "openai-compat") return "the custom endpoint";
  return std::string(provider);
}

}  // namespace

std::string_view model_tier_name(ModelTier tier) {
  switch (tier) {
    case ModelTier::strong:
      return "strong";
    case ModelTier::cheap:
      return "cheap";
    case ModelTier::vision:
      return "vision";
  }
  // Reached only by a value outside the enumerators.
  return "strong";
}

std::string_view refusal_code(const Refusal& refusal) {
  // Every handler builds a string_view because std::visit needs one return type from all of them.
  return std::visit(Kinds{[](const ModelsNotConfigured&) { return std::string_view("models_not_configured"); },
                          [](const ProviderKeyMissing&) { return std::string_view("provider_key_missing"); },
                          [](const VisionNotSupported&) { return std::string_view("vision_not_supported"); },
                          [](const ModelNotOffered&) { return std::string_view("model_not_offered"); },
                          [](const ContextWindowTooSmall&) { return std::string_view("context_window_too_small"); }},
                    refusal);
}

std::string refusal_text(const Refusal& refusal) {
  return std::visit(
      Kinds{[](const ModelsNotConfigured& r) {
              std::string tiers;
              for (ModelTier tier : r.missing) {
                if (!tiers.empty()) tiers += ", ";
                tiers += model_tier_name(tier);
              }
              // "slot" stays singular whatever the count.
              return "No model is configured for the " + tiers + " slot. Pick one under Settings → Models.";
            },
            [](const ProviderKeyMissing& r) {
              // This branch names std::string explicitly, since both returns of the lambda must
              // deduce the same type.
              if (r.provider == "claude-cli")
                return std::string("The Claude integration is unavailable — connect Claude under Settings → Providers.");
              return "The " + r.provider + " credential is missing. Add it under Settings → Providers.";
            },
            [](const VisionNotSupported& r) {
              return "This needs a model that can look at images, and " + r.model +
                     " (standing in via the student fallback) cannot. Pick a vision-capable model under Settings → "
                     "Models.";
            },
            [](const ModelNotOffered& r) {
              return "The model " + r.model + " is not offered by " + provider_name(r.provider) +
                     ". Pick one it offers under Settings → Models.";
            },
            [](const ContextWindowTooSmall& r) {
              // What takes the room, and what helps: a summary when the history is what passes
              // the window, else a shorter message (when the instructions leave room for one)
              // or a larger window.
              std::string text = "This model's context window of " + with_thousands(r.window) +
                                 " tokens is too small: the tutor needs about " + with_thousands(r.needed) +
                                 " tokens for its instructions and tools";
              if (r.instructions) text += " (about " + with_thousands(*r.instructions) + ")";
              if (r.history > 0) text += ", the chat's history (about " + with_thousands(r.history) + ")";
              text += ", this message and a short reply";
              const std::uint64_t instructions = r.instructions.value_or(r.needed);
              // Tests whether the request would fit with the history gone. With a window of 8192
              // and 10000 needed, a history of 3000 leaves 7000 and the summary is promised; one
              // of 1000 leaves 9000 and it is not. The min keeps the unsigned subtraction from
              // wrapping when the history estimate exceeds `needed`.
              if (r.history > 0 && r.needed - std::min(r.history, r.needed) <= r.window) {
                // A long history is summarised over several messages, each going on from where
                // the last one's summary ended.
                return text + std::string(kBeingSummarised);
              }
              // Strictly less, so that at least one token is left for the message once the
              // instructions and the shortest reply are counted. When the instructions' share is
              // unknown, a shorter message is not suggested.
              if (r.instructions && instructions + engine::kReplyFloorTokens < r.window) {
                return text + ", so send a shorter message, pick another model under Settings → Models or give the "
                              "model's server a larger context.";
              }
              return text + ", so pick another model under Settings → Models or give the model's server a larger "
                            "context.";
            }},
      refusal);
}

Json refusal_message(const Refusal& refusal) {
  Json message = Json::object();
  message["error"] = refusal_text(refusal);
  message["code"] = refusal_code(refusal);
  // VisionNotSupported adds no key of its own: its model appears only inside the sentence.
  std::visit(Kinds{[&](const ModelsNotConfigured& r) { message["missing"] = tier_names(r.missing); },
                   [&](const ProviderKeyMissing& r) {
                     message["provider"] = r.provider;
                     message["slots"] = tier_names(r.slots);
                   },
                   [](const VisionNotSupported&) {},
                   [&](const ModelNotOffered& r) {
                     message["provider"] = r.provider;
                     message["model"] = r.model;
                   },
                   [&](const ContextWindowTooSmall& r) {
                     // The shares of the instructions and the history are not sent as keys; they
                     // show only in the sentence.
                     message["contextWindow"] = r.window;
                     message["tokensNeeded"] = r.needed;
                   }},
             refusal);
  return message;
}

std::string with_summary_failure(std::string_view told, std::string_view why) {
  // The loop below looks at the first byte cut off: while that is a UTF-8 continuation byte, the
  // cut lies inside a character and one more byte goes. A three-byte character starting at byte
  // 299 is dropped whole, leaving 299 bytes. A reason that was not cut is not touched.
  std::string reason(why.substr(0, std::min(why.size(), kMostReasonBytes)));
  // Cut between whole characters.
  while (!reason.empty() && reason.size() < why.size() && (static_cast<unsigned char>(why[reason.size()]) & 0xC0) == 0x80) {
    reason.pop_back();
  }
  std::string text(told);
  if (text.ends_with(kBeingSummarised)) {
    // The promise begins with its own full stop, so removing it leaves an open sentence, which the
    // ". " in the next line closes.
    text.resize(text.size() - kBeingSummarised.size());
    return text + ". The summary of the chat's history that was to make room failed (" + reason +
           "): send the message again to try once more, or pick another model under Settings → Models.";
  }
  // Other wording, such as an endpoint's own, is kept whole and closed with a full stop if it
  // lacks one. An empty `told` gives the failure sentence alone, with no leading space.
  if (!text.empty() && text.back() != '.') text += '.';
  if (!text.empty()) text += ' ';
  return text + "The summary of the chat's history that was to make room failed (" + reason + ").";
}

std::string with_summary_made(std::string_view told) {
  // The promise already asks for the message to be sent again, so the text stays as it is.
  if (told.ends_with(kBeingSummarised)) return std::string(told);
  std::string text(told);
  // A window too small's advice (a shorter message, another model, a larger context) no longer holds.
  if (text.starts_with("This model's context window of ")) {
    // Both closing advices of `refusal_text` start with ", so ", and searching from the end finds
    // that clause. The test on the opening words keeps an endpoint's own sentence containing ", so
    // " from being cut.
    if (const std::size_t advice = text.rfind(", so "); advice != std::string::npos) text.resize(advice);
  }
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  // The trailing stops and spaces are gone by now, so exactly one ". " joins the sentences whether
  // or not the advice was cut.
  if (!text.empty()) text += ". ";
  return text + "The chat's history was summarised to make room: send the message again.";
}

}  // namespace corvanel::agents::refusal
