#include "store/graph/store.h"

#include "store/paths.h"

namespace corvanel::store::graph {

GraphStore::GraphStore(const std::filesystem::path& data_dir) : dir_(store::graph_dir(data_dir)) {}

}  // namespace corvanel::store::graph
