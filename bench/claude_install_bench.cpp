// Installing a 200 MB Claude Code program from a release host on 127.0.0.1. Measured in the
// same run: the whole install (manifest and detached signature fetched and verified, the
// program streamed to disk while it is hashed, flushed, made executable and renamed into
// place) against the same file fetched by `curl`, then hashed by `sha256sum`, then `sync`.
// Goals: faster than the three commands one after the other (the hash costs no second read);
// memory flat: the install's peak resident growth stays a few MiB, far below the file's size.
#include "base/async/runtime.h"
#include "base/crypto.h"
#include "net/client.h"
#include "platform/target.h"
#include "providers/connections/claude_install.h"
#include "support/release_host.h"
#include "support/temp_dir.h"
#include "timing.h"

#include <sys/wait.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace corvanel;
namespace fs = std::filesystem;

constexpr std::size_t kProgramBytes = 200u * 1024 * 1024;
const std::string kBenchPin = "2.1.318";

// A resident-set figure of /proc/self/status ("VmRSS", "VmHWM") in KiB.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Lets the peak resident set start again from the current one.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string bench_program() {
  std::string program = "#!/bin/sh\necho '" + kBenchPin + " (Claude Code)'\nexit 0\n# ";
  program.reserve(kProgramBytes);
  std::uint32_t x = 2463534242u;  // xorshift: bytes that do not compress to nothing on the way
  while (program.size() < kProgramBytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    program.push_back(static_cast<char>('a' + x % 26));
  }
  return program;
}

int run_command(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main() {
  base::Runtime rt(2);
  testing::TestReleaseKey signer;
  testing::ReleaseHost host;
  const std::string program = bench_program();
  providers::connections::ReleasePins pins;
  pins.download_base = host.base();
  pins.version = kBenchPin;
  pins.sha256 = base::sha256_hex(program);
  pins.platform_path = std::string(platform::kClaudeManifestPlatform) + "/" + std::string(platform::kClaudeBinaryName);
  pins.key = signer.key;
  const std::string manifest = R"({"version":")" + kBenchPin + R"(","platforms":{")" +
                               std::string(platform::kClaudeManifestPlatform) + R"(":{"binary":")" +
                               std::string(platform::kClaudeBinaryName) + R"(","size":)" +
                               std::to_string(program.size()) + R"(,"checksum":")" + pins.sha256 + R"("}}})";
  const std::string release = "/claude-code-releases/" + kBenchPin + "/";
  host.put(release + "manifest.json", {.bytes = manifest});
  host.put(release + "manifest.json.sig", {.bytes = testing::release_signature(signer, manifest)});
  // Chunked, so that the host sends the file from its one copy.
  host.put(release + pins.platform_path, {.bytes = program, .chunked = true});
  const std::string program_url = host.base() + "/" + kBenchPin + "/" + pins.platform_path;

  testing::TempDir data;
  long peak_growth_kib = 0;
  bool failed = false;
  const double ours = bench::best_of(3, [&] {
    fs::remove_all(data / "cli");
    auto state = std::make_shared<providers::connections::ConnectClaudeState>(pins, data.path(),
                                                                             *net::HttpClient::create(rt.executor()));
    const long before = status_kib("VmRSS");
    reset_peak_resident();
    auto installed = rt.block_on(providers::connections::install_claude_cli(*state));
    peak_growth_kib = std::max(peak_growth_kib, status_kib("VmHWM") - before);
    if (!installed) {
      std::fprintf(stderr, "install failed: %s\n", installed.error().c_str());
      failed = true;
    }
  });
  if (failed) return 1;

  const fs::path fetched = data / "curl.bin";
  const double commands = bench::best_of(3, [&] {
    fs::remove(fetched);
    failed |= run_command("curl -sf -o '" + fetched.string() + "' '" + program_url + "'") != 0;
    failed |= run_command("sha256sum '" + fetched.string() + "' > /dev/null") != 0;
    failed |= run_command("sync") != 0;
  });
  if (failed) {
    std::fprintf(stderr, "curl, sha256sum or sync failed\n");
    return 1;
  }
  double load = -1;
  (void)::getloadavg(&load, 1);
  std::printf("install of a %zu MiB program from 127.0.0.1 (best of 3, load %.1f):\n", kProgramBytes >> 20, load);
  std::printf("  install_claude_cli            %.3f s\n", ours);
  std::printf("  curl + sha256sum + sync       %.3f s  (ratio %.2f, goal > 1)\n", commands, commands / ours);
  std::printf("  peak resident growth          %.1f MiB (goal: flat, far below the file's %zu MiB)\n",
              peak_growth_kib / 1024.0, kProgramBytes >> 20);
  return 0;
}
