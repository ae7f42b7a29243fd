#pragma once
// The knowledge map's folder, "graph" in the data folder. Opening reads nothing.
#include <filesystem>

namespace corvanel::store::graph {

class GraphStore {
 public:
  explicit GraphStore(const std::filesystem::path& data_dir);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace corvanel::store::graph
