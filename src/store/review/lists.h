#pragma once
// The forgiving list forms of the review records. The learner's review history must survive a
// hand-edited or half-written file: one record that does not read is left out on its own and
// never fails the document around it.
//
//   TrimmedTextList  of an array, its text elements trimmed of white space, blank texts and
//                    other elements skipped; anything but an array reads as empty
//   DroppingList<T>  of an array, the elements that read as T; anything but an array is empty
//   DroppingMap<T>   of an object, the members whose value reads as T, in byte order of the key;
//                    anything but an object is empty
//
// Each is the standard container it derives from, so callers use it as one.
#include "base/json_record.h"

#include <map>
#include <set>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace corvanel::store::review {

struct TrimmedTextList : std::vector<std::string> {
  using std::vector<std::string>::vector;
  TrimmedTextList() = default;
  TrimmedTextList(std::vector<std::string> texts) : std::vector<std::string>(std::move(texts)) {}
};

template <class T>
struct DroppingList : std::vector<T> {
  using std::vector<T>::vector;
  DroppingList() = default;
  DroppingList(std::vector<T> items) : std::vector<T>(std::move(items)) {}
};

template <class T>
struct DroppingMap : std::map<std::string, T> {
  using std::map<std::string, T>::map;
  DroppingMap() = default;
  DroppingMap(std::map<std::string, T> items) : std::map<std::string, T>(std::move(items)) {}
};

// The keys a review record does not know, kept in read order and written after its own. Unlike
// the plain map, whose entries have constant keys, it can be copy-assigned, so the records
// holding it can.
struct KeptKeys : base::JsonExtra {
  using base::JsonExtra::JsonExtra;
  KeptKeys() = default;
  KeptKeys(const KeptKeys&) = default;
  KeptKeys(KeptKeys&&) noexcept = default;
  KeptKeys& operator=(KeptKeys&&) noexcept = default;
  KeptKeys& operator=(const KeptKeys& other) {
    KeptKeys copy(other);
    swap(copy);
    return *this;
  }
};

// Reads a TrimmedTextList out of any node (the rule above); never fails.
void read_trimmed_texts(base::JsonNode node, TrimmedTextList& out);

}  // namespace corvanel::store::review

namespace corvanel::base {

// Each of these reads what it keeps through the record reader's codecs and checks what it
// leaves out (an element that is no text, one that does not read, a member of another kind) for
// repeated keys and nesting in place, so that a document read with them needs no whole pass of
// its own.

template <>
struct JsonCodec<store::review::TrimmedTextList> {
  static constexpr bool checks_structure = true;
  template <class W>
  static void write(W& w, const store::review::TrimmedTextList& list) {
    JsonCodec<std::vector<std::string>>::write(w, list);
  }
  static bool read(JsonNode node, store::review::TrimmedTextList& out, JsonReadContext& cx) {
    // A short list of texts: checked whole, whatever of it is skipped.
    cx.check_unread(node);
    store::review::read_trimmed_texts(node, out);
    return true;
  }
};

template <class T>
struct JsonCodec<store::review::DroppingList<T>> {
  static constexpr bool checks_structure = true;
  template <class W>
  static void write(W& w, const store::review::DroppingList<T>& list) {
    JsonCodec<std::vector<T>>::write(w, list);
  }
  static bool read(JsonNode node, store::review::DroppingList<T>& out, JsonReadContext& cx) {
    out.clear();
    if (node.kind() != JsonNode::Kind::array) {
      cx.check_unread(node);
      return true;
    }
    JsonDepthGuard depth(cx);
    if (depth.too_deep()) return cx.structure_fault();
    out.reserve(node.element_count());
    for (JsonNode element : node.elements()) {
      // Read where it is kept: a history of hundreds of thousands of entries moved one by one
      // costs a tenth of its reading.
      if (!detail::read_value(element, out.emplace_back(), cx)) {
        out.pop_back();
        cx.clear();
        // It may have stopped at its first fault: what it did not walk is checked now.
        cx.check_unread(element);
      }
    }
    return true;
  }
};

template <class T>
struct JsonCodec<store::review::DroppingMap<T>> {
  static constexpr bool checks_structure = true;
  template <class W>
  static void write(W& w, const store::review::DroppingMap<T>& map) {
    JsonCodec<std::map<std::string, T>>::write(w, map);
  }
  static bool read(JsonNode node, store::review::DroppingMap<T>& out, JsonReadContext& cx) {
    out.clear();
    if (node.kind() != JsonNode::Kind::object) {
      cx.check_unread(node);
      return true;
    }
    JsonDepthGuard depth(cx);
    if (depth.too_deep()) return cx.structure_fault();
    // The keys of members left out: a later member of the same key is a repeat all the same.
    std::set<std::string_view> dropped;
    for (JsonNode::Member member : node.members()) {
      // The file holds its keys in order, so each lands at the end (constant time), and is read
      // where it is kept.
      const std::size_t before = out.size();
      const auto at = out.try_emplace(out.end(), std::string(member.key));
      const bool repeat = out.size() == before ||
                          (!dropped.empty() && dropped.contains(member.key));
      if (repeat && cx.checks_structure()) {
        if (out.size() != before) out.erase(at);
        return cx.structure_fault();
      }
      if (out.size() == before) {
        // The same key once more, written another way: the later value stands, as with any key.
        T item{};
        if (detail::read_value(member.value, item, cx)) {
          at->second = std::move(item);
        } else {
          cx.clear();
        }
        continue;
      }
      if (!detail::read_value(member.value, at->second, cx)) {
        out.erase(at);
        cx.clear();
        cx.check_unread(member.value);
        if (cx.checks_structure()) dropped.insert(member.key);
      }
    }
    return true;
  }
};

}  // namespace corvanel::base
