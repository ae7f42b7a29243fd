#pragma once
// Shared objects loaded at run time. Libraries that only some paths of the program need (the
// PDF module, the desktop's Secret Service client) are loaded on first use instead of with the
// program, so that their load and relocation stay out of the start-up. A loaded library is
// never unloaded: code and objects it handed out may be in use anywhere until the process ends.
//
//   auto library = SharedLibrary::open("/opt/x/module.so");  // or a bare name: system search
//   if (!library) ... library.error()                         // the loader's text
//   auto* fn = library->function<int(int)>("entry");          // null when missing
#include <expected>
#include <filesystem>
#include <string>

namespace corvanel::platform {

class SharedLibrary {
 public:
  // Loads `file` with every symbol bound at once (a library that cannot be bound fails here,
  // not at a later call) and kept private to it, so that its symbols never stand in for the
  // program's. A name without a slash is looked up along the system's library search order.
  static std::expected<SharedLibrary, std::string> open(const std::filesystem::path& file);

  // The address of the symbol `name`, or null when the library has none.
  void* symbol(const char* name) const;
  template <class Function>
  Function* function(const char* name) const {
    return reinterpret_cast<Function*>(symbol(name));
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace corvanel::platform
