/*
 * Places the positions file inside the graph folder by joining paths.
 */
#include "store/positions.h"

#include "store/paths.h"

namespace corvanel::store {

std::filesystem::path positions_json_path(const std::filesystem::path& data_dir) {
  return graph_dir(data_dir) / "positions.json";
}

}  // namespace corvanel::store
