// Anchors against Node's UTF-16 strings: on random texts of emoji (surrogate pairs, modifiers,
// joiner sequences), combining marks and CJK, locate_anchor's offsets and
// resolve_annotation_anchor's byte ranges equal what tests/peers/anchor_peer.mjs computes with
// String.prototype.slice and Buffer.byteLength.
#include "store/session/annotation_anchor.h"

#include "base/unicode.h"
#include "support/node_peer.h"
#include "support/session_records.h"

#include <gtest/gtest.h>

#include <random>

namespace corvanel::store::session {
namespace {

// Short pieces that recur, so that quotes occur more than once and contexts partly match.
const std::vector<std::string> kAnchorPieces = {
    "a", "b", "ab", " ", "\n", "x",
    "\u00e9",                                     // é, one unit
    "e\u0301",                                    // e and a combining acute accent
    "\U0001F600",                                 // an emoji: a surrogate pair
    "\U0001F44D\U0001F3FD",                       // thumbs up with a skin-tone modifier: two pairs
    "\U0001F468\u200D\U0001F469\u200D\U0001F467",  // a family joined by zero-width joiners
    "\u4e2d", "\u6587", "\u5b57",                  // CJK
    "\U0002000B",                                 // CJK beyond the basic plane
};

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) units += base::next_scalar(text, i) < 0x10000 ? 1 : 2;
  return units;
}

struct AnchorPeerCase {
  std::string text;
  AnnotationAnchor anchor;
};

class AnchorCases {
 public:
  explicit AnchorCases(std::uint32_t seed) : random_(seed) {}

  AnchorPeerCase next() {
    const std::vector<std::string> pieces = some_pieces(40);
    AnchorPeerCase c;
    for (const std::string& piece : pieces) c.text += piece;
    const std::size_t from = below(pieces.size() + 1);
    const std::size_t to = from + below(pieces.size() - from + 1);
    const std::size_t roll = below(10);
    if (roll < 7) {
      c.anchor.quote = join(pieces, from, to);  // from the text (empty now and then)
    } else {
      c.anchor.quote = join(some_pieces(4), 0, 4);  // may occur or not
    }
    const std::size_t context = below(4);
    c.anchor.prefix = below(2) == 0 ? join(pieces, from >= context ? from - context : 0, from) : join(some_pieces(3), 0, 3);
    c.anchor.suffix = below(2) == 0 ? join(pieces, to, std::min(pieces.size(), to + context)) : join(some_pieces(3), 0, 3);
    const std::size_t true_start = utf16_units(join(pieces, 0, from));
    const std::size_t length = utf16_units(c.anchor.quote);
    switch (below(4)) {
      case 0:  // the offsets as stored when the passage was marked
        c.anchor.start = true_start;
        c.anchor.end = true_start + length;
        break;
      case 1:  // shifted a little, as after an edit before the passage
        c.anchor.start = true_start + below(3);
        c.anchor.end = c.anchor.start + length;
        break;
      case 2:  // anywhere, possibly past the end or reversed
        c.anchor.start = below(utf16_units(c.text) + 4);
        c.anchor.end = below(utf16_units(c.text) + 4);
        break;
      default:
        break;  // never stored: 0, 0
    }
    c.anchor.message_id = "m";
    return c;
  }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  std::vector<std::string> some_pieces(std::size_t most) {
    std::vector<std::string> pieces(below(most + 1));
    // Half the texts draw from only a few pieces, so that the quote recurs.
    const std::size_t kinds = below(2) == 0 ? 3 : kAnchorPieces.size();
    const std::size_t offset = below(kAnchorPieces.size() - kinds + 1);
    for (std::string& piece : pieces) piece = kAnchorPieces[offset + below(kinds)];
    return pieces;
  }

  static std::string join(const std::vector<std::string>& pieces, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < std::min(to, pieces.size()); ++i) out += pieces[i];
    return out;
  }

  std::mt19937 random_;
};

TEST(AnchorPeer, OffsetsAndByteRangesEqualNodes) {
  constexpr std::size_t kCases = 3000;
  AnchorCases generator(20260301);
  std::vector<AnchorPeerCase> cases;
  Json peer_cases = Json::array();
  Json messages = Json::array();
  for (std::size_t i = 0; i < kCases; ++i) {
    AnchorPeerCase c = generator.next();
    c.anchor.message_id = "m" + std::to_string(i);
    peer_cases.push_back(Json{{"text", c.text},
                              {"quote", c.anchor.quote},
                              {"prefix", c.anchor.prefix},
                              {"suffix", c.anchor.suffix},
                              {"start", c.anchor.start},
                              {"end", c.anchor.end}});
    messages.push_back(Json{{"role", "user"}, {"id", c.anchor.message_id}, {"content", c.text}});
    cases.push_back(std::move(c));
  }
  const SessionRecord record = testing::session_from_messages(messages.dump());

  std::string failure;
  auto peer = testing::run_node_peer("anchor_peer.mjs", Json{{"cases", peer_cases}}, &failure);
  ASSERT_TRUE(peer) << failure;
  ASSERT_EQ((*peer)["results"].size(), kCases);

  std::size_t found = 0;
  std::size_t moved = 0;
  for (std::size_t i = 0; i < kCases; ++i) {
    const AnchorPeerCase& c = cases[i];
    const Json& want = (*peer)["results"][i];
    const auto range = locate_anchor(c.text, c.anchor);
    const Json got_range = range ? Json::array({range->first, range->second}) : Json(nullptr);
    EXPECT_EQ(got_range, want["range"]) << "case " << i << ": " << peer_cases[i].dump();

    const auto resolved = resolve_annotation_anchor(record, c.anchor);
    const Json got_bytes = resolved ? Json::array({resolved->start, resolved->end}) : Json(nullptr);
    EXPECT_EQ(got_bytes, want["bytes"]) << "case " << i << ": " << peer_cases[i].dump();
    if (resolved) {
      EXPECT_EQ(resolved->text, c.text);
      EXPECT_EQ(resolved->text.substr(resolved->start, resolved->end - resolved->start), c.anchor.quote);
      ++found;
      if (range->first != c.anchor.start) ++moved;
    }
  }
  // The generator reaches every branch: passages found at their offsets, found elsewhere, lost.
  EXPECT_GT(found, kCases / 3);
  EXPECT_GT(moved, kCases / 10);
  EXPECT_LT(found, kCases);
}

}  // namespace
}  // namespace corvanel::store::session
