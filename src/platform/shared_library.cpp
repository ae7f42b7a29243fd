#include "platform/shared_library.h"

#include <dlfcn.h>

namespace corvanel::platform {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::filesystem::path& file) {
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(why != nullptr ? why : "the library could not be loaded"));
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace corvanel::platform
