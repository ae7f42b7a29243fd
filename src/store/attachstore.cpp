/*
 * Fixes the attachments folder's path at construction, from the data folder.
 */
#include "store/attachstore.h"

#include "store/paths.h"

namespace corvanel::store {

AttachmentStore::AttachmentStore(const std::filesystem::path& data_dir) : dir_(attachments_dir(data_dir)) {}

}  // namespace corvanel::store
