#pragma once
// Closing-delimiter searches over one text, for the converters that look for the end of a
// construct at every opener: unclosed openers would otherwise rescan the rest of the text each
// time. `Char` is char (bytes) or char32_t (characters).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::notebook {

// Searches for closing delimiters in one text the way every construct does: a backslash passes
// over the character after it unless the delimiter itself begins with a backslash. A search
// continues deterministically from every position it visits, so the answer found from one
// position is remembered for all of them and unclosed openers do not rescan the rest.
template <typename Char>
class ClosingSearch {
 public:
  using View = std::basic_string_view<Char>;
  using String = std::basic_string<Char>;
  static constexpr std::size_t npos = View::npos;

  explicit ClosingSearch(View text) : text_(text) {}

  std::size_t find(View delimiter, std::size_t from) {
    if (delimiter.front() == '\\') return find_plain(delimiter, from);
    if (delimiter.size() > 4 || text_.size() < kSmallText) return find_uncached(delimiter, from);
    std::vector<std::uint32_t>& known = table_for(delimiter);
    visited_.clear();
    std::size_t at = from;
    std::size_t result = npos;
    for (;;) {
      if (at + delimiter.size() > text_.size()) break;
      if (known[at] != 0) {
        result = known[at] == kFailed ? npos : known[at] - 1;
        break;
      }
      visited_.push_back(at);
      if (text_[at] == '\\') {
        at += 2;
        continue;
      }
      if (text_.substr(at, delimiter.size()) == delimiter) {
        result = at;
        break;
      }
      ++at;
    }
    const std::uint32_t stored = result == npos ? kFailed : static_cast<std::uint32_t>(result + 1);
    for (std::size_t v : visited_) known[v] = stored;
    return result;
  }

  // As `find`, but a brace group that closes is passed over whole, so that a formula's end is
  // not the "$" of a formula inside its \text{...}. A delimiter that begins with a backslash is
  // matched before the backslash passes over the next character.
  std::size_t find_outside_groups(View delimiter, std::size_t from) {
    std::vector<std::uint32_t>* known = nullptr;
    if (text_.size() >= kSmallText) {
      auto found = grouped_memo_.find(delimiter);
      if (found == grouped_memo_.end()) {
        found = grouped_memo_.emplace(String(delimiter), std::vector<std::uint32_t>(text_.size() + 1, 0)).first;
      }
      known = &found->second;
    }
    visited_.clear();
    std::size_t at = from;
    std::size_t result = npos;
    while (at + delimiter.size() <= text_.size()) {
      if (known != nullptr) {
        if ((*known)[at] != 0) {
          result = (*known)[at] == kFailed ? npos : (*known)[at] - 1;
          break;
        }
        visited_.push_back(at);
      }
      if (text_.substr(at, delimiter.size()) == delimiter) {
        result = at;
        break;
      }
      if (text_[at] == '\\') {
        at += 2;
      } else if (const std::size_t close = text_[at] == '{' ? matching(at) : npos; close != npos) {
        at = close + 1;
      } else {
        ++at;
      }
    }
    if (known != nullptr) {
      const std::uint32_t stored = result == npos ? kFailed : static_cast<std::uint32_t>(result + 1);
      for (std::size_t v : visited_) (*known)[v] = stored;
    }
    return result;
  }

  // The "}", "]" or ")" closing the group opened at `open`, groups of the same kind nesting
  // and a backslash passing over the next character.
  std::size_t matching(std::size_t open) {
    const Char opener = text_[open];
    const Char closer = opener == '{' ? '}' : opener == '(' ? ')' : ']';
    Matches& m = opener == '{' ? braces_ : opener == '(' ? parentheses_ : brackets_;
    if (!m.built && text_.size() >= kSmallText) build(m, opener, closer);
    if (m.built && m.visited[open]) return m.match[open];
    int depth = 0;
    for (std::size_t at = open; at < text_.size(); ++at) {
      if (text_[at] == '\\') {
        ++at;
      } else if (text_[at] == opener) {
        ++depth;
      } else if (text_[at] == closer && --depth == 0) {
        return at;
      }
    }
    return npos;
  }

  // The length of the run of `c` that starts at `at` (0 when text[at] is not `c`); a run is
  // measured once, however many of its positions ask.
  std::size_t run_length(std::size_t at, Char c) {
    if (at >= text_.size() || text_[at] != c) return 0;
    if (!(run_char_ == c && at >= run_start_ && at < run_end_)) {
      run_char_ = c;
      run_start_ = at;
      run_end_ = at;
      while (run_end_ < text_.size() && text_[run_end_] == c) ++run_end_;
    }
    return run_end_ - at;
  }

  // The first run of exactly `count` characters `c` (a run as long as it stands, so neither a
  // longer nor a shorter one) that starts at or after `from`, no escapes: a code span closes
  // only at a backtick run of its opener's length. Every run of `c` is listed once, by length.
  std::size_t find_run(Char c, std::size_t count, std::size_t from) {
    if (!runs_listed_ || runs_char_ != c) list_runs(c);
    const auto found = runs_.find(count);
    if (found == runs_.end()) return npos;
    const auto at = std::lower_bound(found->second.begin(), found->second.end(), from);
    return at == found->second.end() ? npos : *at;
  }

  // The first `c` at or after `from`, no escapes.
  std::size_t find_char(Char c, std::size_t from) { return find_plain(View(&c, 1), from); }

 private:
  static constexpr std::uint32_t kFailed = 0xFFFFFFFFu;
  // Below this length a search costs less than remembering it.
  static constexpr std::size_t kSmallText = 64;
  struct Matches {
    bool built = false;
    std::vector<bool> visited;
    std::vector<std::size_t> match;
  };
  struct PlainAnswer {
    std::size_t from = 0, result = 0;
    bool known = false;
  };

  // The remembered answers for one delimiter; the last one asked is found without a lookup.
  std::vector<std::uint32_t>& table_for(View delimiter) {
    if (last_table_ != nullptr && last_delimiter_ == delimiter) return *last_table_;
    auto found = memo_.find(delimiter);
    if (found == memo_.end()) found = memo_.emplace(String(delimiter), std::vector<std::uint32_t>(text_.size() + 1, 0)).first;
    last_delimiter_ = found->first;
    last_table_ = &found->second;
    return found->second;
  }

  void build(Matches& m, Char opener, Char closer) {
    m.built = true;
    m.visited.assign(text_.size(), false);
    m.match.assign(text_.size(), npos);
    std::vector<std::size_t> open;
    for (std::size_t at = 0; at < text_.size(); ++at) {
      if (text_[at] == '\\') {
        ++at;
      } else if (text_[at] == opener) {
        m.visited[at] = true;
        open.push_back(at);
      } else if (text_[at] == closer && !open.empty()) {
        m.match[open.back()] = at;
        open.pop_back();
      }
    }
  }

  void list_runs(Char c) {
    runs_listed_ = true;
    runs_char_ = c;
    runs_.clear();
    for (std::size_t at = 0; at < text_.size();) {
      if (text_[at] != c) {
        ++at;
        continue;
      }
      std::size_t end = at;
      while (end < text_.size() && text_[end] == c) ++end;
      runs_[end - at].push_back(at);
      at = end;
    }
  }

  std::size_t find_uncached(View delimiter, std::size_t from) const {
    for (std::size_t at = from; at + delimiter.size() <= text_.size();) {
      if (text_[at] == '\\') {
        at += 2;
        continue;
      }
      if (text_.substr(at, delimiter.size()) == delimiter) return at;
      ++at;
    }
    return npos;
  }

  // No escapes: the first occurrence at or after `from`; a search answers every later one that
  // starts at or before its result.
  std::size_t find_plain(View delimiter, std::size_t from) {
    PlainAnswer& answer = plain_[String(delimiter)];
    if (answer.known && from >= answer.from && (answer.result == npos || from <= answer.result)) return answer.result;
    const std::size_t result = text_.find(delimiter, from);
    answer = {from, result, true};
    return result;
  }

  View text_;
  Char run_char_ = 0;
  std::size_t run_start_ = 0, run_end_ = 0;
  std::map<String, std::vector<std::uint32_t>, std::less<>> memo_;
  View last_delimiter_;  // a key of memo_ (map keys stay where they are)
  std::vector<std::uint32_t>* last_table_ = nullptr;
  std::map<String, std::vector<std::uint32_t>, std::less<>> grouped_memo_;
  std::map<String, PlainAnswer, std::less<>> plain_;
  std::vector<std::size_t> visited_;
  Matches braces_, brackets_, parentheses_;
  bool runs_listed_ = false;
  Char runs_char_ = 0;
  std::map<std::size_t, std::vector<std::size_t>> runs_;  // the starts of the runs of each length
};


}  // namespace corvanel::notebook
