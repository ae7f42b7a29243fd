#include "store/cram.h"

#include "store/paths.h"

namespace corvanel::store {

CramStore::CramStore(const std::filesystem::path& data_dir) : dir_(cram_dir(data_dir)) {}

}  // namespace corvanel::store
