/*
 * Lists candidate folders from the program's own: /usr/bin gives /usr/bin, then /usr/lib/corvanel,
 * the order in which image_module_attempts tries them.
 */
#include "base/image/helper_dirs.h"

#include "platform/folders.h"

namespace corvanel::base::image {

std::vector<std::filesystem::path> image_helper_dirs() {
  std::vector<std::filesystem::path> dirs;
  if (auto program = platform::program_dir()) {
    dirs.push_back(*program);
    if (program->has_parent_path()) dirs.push_back(program->parent_path() / "lib" / "corvanel");
  }
  return dirs;
}

}  // namespace corvanel::base::image
