#pragma once
// A slow or failing disk for a program the test starts (the real server, say): the preloaded
// library tests/support/flush_faults.c stands in for fsync, fdatasync and syncfs. Its
// variables, all optional:
//   CORVANEL_FLUSH_DELAY_MS   wait this long before each flush
//   CORVANEL_FLUSH_DELAY_ON   "folders", "files" or "both" (the default): which flushes wait
//   CORVANEL_FLUSH_FAIL       "folders", "files" or "both": which flushes fail with EIO
//                             (unset: none; the real flush is not made)
//   CORVANEL_FLUSH_UNDER      only flushes of what lies under this path are touched
//   CORVANEL_FLUSH_WHILE      waits and failures only while a file at this path exists, so a
//                             test turns them on and off in a running program
//   CORVANEL_FLUSH_LOG        each flush under CORVANEL_FLUSH_UNDER (touched or not) appends
//                             "<call> folder|file <path>[ failed]\n" to this file
//
//   auto env = corvanel::testing::flush_fault_env({.fail = "folders", .under = data_dir});
//   e2e::Server server(data_dir, "corvanel_serve", {}, env);
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace corvanel::testing {

struct FlushFaults {
  int delay_ms = 0;
  std::string delay_on;  // empty: both
  std::string fail;      // empty: none
  std::filesystem::path under;
  std::filesystem::path while_present;
  std::filesystem::path log;
};

// The library, built with the tests into $CORVANEL_BINARY_DIR/tests (empty when the variable
// is not set, as outside CTest).
inline std::filesystem::path flush_faults_library() {
  const char* dir = std::getenv("CORVANEL_BINARY_DIR");
  if (dir == nullptr || *dir == '\0') return {};
  return std::filesystem::path(dir) / "tests" / "libcorvanel_flush_faults.so";
}

// LD_PRELOAD and the variables above, in the form the end-to-end tests' Child::Env takes.
inline std::map<std::string, std::optional<std::string>> flush_fault_env(const FlushFaults& faults) {
  std::map<std::string, std::optional<std::string>> env;
  env["LD_PRELOAD"] = flush_faults_library().string();
  // Under AddressSanitizer (scripts/sanitize) the preloaded library stands before the
  // sanitizer's runtime, whose check of that order would stop the program at its start.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                        "verify_asan_link_order=0";
  auto set = [&](const char* name, const std::string& value) {
    env[name] = value.empty() ? std::nullopt : std::optional<std::string>(value);
  };
  set("CORVANEL_FLUSH_DELAY_MS", faults.delay_ms > 0 ? std::to_string(faults.delay_ms) : "");
  set("CORVANEL_FLUSH_DELAY_ON", faults.delay_on);
  set("CORVANEL_FLUSH_FAIL", faults.fail);
  set("CORVANEL_FLUSH_UNDER", faults.under.string());
  set("CORVANEL_FLUSH_WHILE", faults.while_present.string());
  set("CORVANEL_FLUSH_LOG", faults.log.string());
  return env;
}

}  // namespace corvanel::testing
