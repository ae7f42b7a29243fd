#pragma once
// Where the image helpers built with the programs lie (the image module corvanel_image.so and
// the SVG render program): beside the running program, then <prefix>/lib/corvanel beside
// <prefix>/bin, which in the build folder is lib/corvanel beside src/, tests/ and bench/.
#include <filesystem>
#include <vector>

namespace corvanel::base::image {

// Empty when the running program's folder cannot be found. Nothing is checked for existence.
std::vector<std::filesystem::path> image_helper_dirs();

}  // namespace corvanel::base::image
