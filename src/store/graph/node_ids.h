#pragma once
#include "store/graph/files.h"
#include "store/graph/flat_index.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store::graph {

// Node ids to their index in a list of nodes, in one flat table. The ids are copied into one
// block, in the nodes' order: a lookup compares against that block, not against strings spread
// over the node records (most of a model's build was waiting on those).
class NodeIds {
  auto same(std::string_view id) const {
    return [this, id](std::uint32_t entry) {
      return std::string_view(text_.data() + start_[entry], start_[entry + 1] - start_[entry]) == id;
    };
  }

 public:
  // Of a list of records with a text `id`: nodes, or records made of them.
  template <class Records>
  explicit NodeIds(const Records& nodes) : index_(nodes.size()) {
    std::size_t bytes = 0;
    for (const auto& node : nodes) bytes += node.id.size();
    text_.reserve(bytes);
    start_.reserve(nodes.size() + 1);
    start_.push_back(0);
    for (std::uint32_t i = 0; i < nodes.size(); ++i) {
      const std::string_view id = nodes[i].id;
      text_ += id;
      start_.push_back(static_cast<std::uint32_t>(text_.size()));
      // A repeated id (not from a fold) keeps its first node, as a lookup finds it first.
      index_.find_or_insert(detail::hash_text(id), i, same(id));
    }
  }

  std::optional<std::uint32_t> find(std::string_view id) const { return index_.find(detail::hash_text(id), same(id)); }
  std::optional<std::uint32_t> find(std::string_view id, std::uint64_t hash) const { return index_.find(hash, same(id)); }
  void prefetch(std::uint64_t hash) const { index_.prefetch(hash); }

 private:
  std::string text_;
  std::vector<std::uint32_t> start_;
  detail::FlatIndex index_;
};

}  // namespace corvanel::store::graph
