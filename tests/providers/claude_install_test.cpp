#include "providers/connections/claude_install.h"

#include "base/async/runtime.h"
#include "base/crypto.h"
#include "net/client.h"
#include "platform/target.h"
#include "support/release_host.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace corvanel::providers::connections {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvanel::testing::ReleaseHost;
using corvanel::testing::ReleaseHostFile;
using corvanel::testing::TestReleaseKey;

const std::string kPinned = "2.1.318";

// A program that answers "--version" with the pinned version, padded to a few hundred KiB.
std::string install_program(const std::string& version = kPinned) {
  return "#!/bin/sh\necho '" + version + " (Claude Code)'\nexit 0\n# " + std::string(300 * 1024, 'x') + "\n";
}

std::string install_manifest(const std::string& checksum, std::optional<std::size_t> size, const std::string& version = kPinned,
                             const std::string& binary = std::string(platform::kClaudeBinaryName)) {
  return R"({"version":")" + version + R"(","platforms":{")" + std::string(platform::kClaudeManifestPlatform) +
         R"(":{"binary":")" + binary + R"(","size":)" + (size ? std::to_string(*size) : std::string("null")) +
         R"(,"checksum":")" + checksum + R"("}}})";
}

class ClaudeInstall : public ::testing::Test {
 public:  // the table cases of a test arrange through it
  void SetUp() override { reset_pins(); }
  void reset_pins() {
    pins.download_base = host.base() + "//";
    pins.version = kPinned;
    pins.sha256 = base::sha256_hex(program);
    pins.platform_path = std::string(platform::kClaudeManifestPlatform) + "/" + std::string(platform::kClaudeBinaryName);
    pins.key = signer.key;
  }
  std::string release_path(const std::string& file) const { return "/claude-code-releases/" + kPinned + "/" + file; }
  void serve(const std::string& manifest, ReleaseHostFile binary) {
    host.put(release_path("manifest.json"), {.bytes = manifest});
    host.put(release_path("manifest.json.sig"), {.bytes = corvanel::testing::release_signature(signer, manifest)});
    host.put(release_path(pins.platform_path), std::move(binary));
  }
  void serve_good() { serve(install_manifest(pins.sha256, program.size()), {.bytes = program}); }
  std::shared_ptr<ConnectClaudeState> make_state() {
    return std::make_shared<ConnectClaudeState>(pins, data.path(), *net::HttpClient::create(rt.executor()));
  }
  std::expected<fs::path, std::string> install(ConnectClaudeState& state, InstallTimeouts timeouts = {}) {
    return rt.block_on(install_claude_cli(state, {}, timeouts));
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(data.path() / "cli", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(".download-")) out.push_back(it->path().filename());
    }
    return out;
  }

  base::Runtime rt{2};
  corvanel::testing::TempDir data;
  ReleaseHost host;
  TestReleaseKey signer;
  std::string program = install_program();
  ReleasePins pins;
};

TEST_F(ClaudeInstall, DownloadsVerifiesAndPlacesAnExecutableProgram) {
  serve_good();
  // A temporary file of an install that ended with the program goes before the next one.
  fs::create_directories(data.path() / "cli");
  std::ofstream(data.path() / "cli" / ".download-tmp_old_00000000") << "partial";
  auto state = make_state();
  auto installed = install(*state);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, data.path() / "cli" / kPinned / std::string(platform::kClaudeBinaryName));
  std::ifstream in(*installed, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), program);
  struct stat info {};
  ASSERT_EQ(::stat(installed->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(leftovers().empty());
  const ClaudeStatus status = state->snapshot();
  EXPECT_TRUE(status.install_ok);
  EXPECT_FALSE(status.phase.has_value());
  EXPECT_FALSE(status.last_error.has_value());
  EXPECT_FALSE(state->available());  // not signed in yet
  // The base's trailing slashes are dropped.
  EXPECT_EQ(host.requested(), (std::vector<std::string>{release_path("manifest.json"), release_path("manifest.json.sig"),
                                                        release_path(pins.platform_path)}));

  // The pinned version in place: no request at all.
  EXPECT_TRUE(install(*state).has_value());
  EXPECT_EQ(host.requested().size(), 3u);
}

TEST_F(ClaudeInstall, RefusalsBeforeAnyFileIsMade) {
  const std::string wrap = "download failed verification (";
  struct Case {
    std::string name;
    std::function<void(ClaudeInstall&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no key", [](ClaudeInstall& t) { t.pins.key.reset(); }, wrap + "no pinned release-signing key)"},
      {"no checksum", [](ClaudeInstall& t) { t.pins.sha256 = " \t"; }, wrap + "this platform has no pinned checksum)"},
      {"no platform", [](ClaudeInstall& t) { t.pins.platform_path = "claude"; }, wrap + "unknown platform)"},
      {"signature missing", [](ClaudeInstall& t) { t.host.put(t.release_path("manifest.json.sig"), {.bytes = "", .status = 404}); },
       "download failed: HTTP 404"},
      {"signed by another key",
       [](ClaudeInstall& t) {
         TestReleaseKey other;
         t.host.put(t.release_path("manifest.json.sig"),
                    {.bytes = corvanel::testing::release_signature(other, install_manifest(t.pins.sha256, t.program.size()))});
       },
       wrap + "release manifest: signature was not made by the pinned release key)"},
      {"other version", [](ClaudeInstall& t) { t.serve(install_manifest(t.pins.sha256, {}, "2.1.319"), {.bytes = t.program}); },
       wrap + "signed manifest is for 2.1.319, not the pinned " + kPinned + ")"},
      {"other file name",
       [](ClaudeInstall& t) { t.serve(install_manifest(t.pins.sha256, {}, kPinned, "Claude"), {.bytes = t.program}); },
       wrap + "signed manifest names Claude for " + std::string(platform::kClaudeManifestPlatform) + ", not claude)"},
      {"checksum disagrees", [](ClaudeInstall& t) { t.serve(install_manifest(std::string(64, 'a'), {}), {.bytes = t.program}); },
       wrap + "the signed manifest's checksum disagrees with Corvanel's pin)"},
      {"manifest too large",
       [](ClaudeInstall& t) { t.host.put(t.release_path("manifest.json"), {.bytes = std::string(65'537, ' ')}); },
       wrap + "release manifest too large)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_pins();
    serve_good();
    c.arrange(*this);
    auto state = make_state();
    auto installed = install(*state);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), c.error);
    const ClaudeStatus status = state->snapshot();
    EXPECT_EQ(status.last_error, c.error);
    EXPECT_FALSE(status.install_ok);
    EXPECT_FALSE(status.phase.has_value());
    EXPECT_FALSE(fs::exists(state->install_path()));
  }
}

TEST_F(ClaudeInstall, ChecksumCaseAndSpacesAndAManifestOfExactlyTheLimit) {
  std::string upper = base::sha256_hex(program);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string manifest = install_manifest("  " + upper + " ", {});
  manifest += std::string(65'536 - manifest.size(), ' ');
  serve(manifest, {.bytes = program, .chunked = true});
  auto state = make_state();
  auto installed = install(*state);
  EXPECT_TRUE(installed.has_value()) << installed.error();
}

TEST_F(ClaudeInstall, DownloadFailuresLeaveNoTemporaryFileAndNoProgram) {
  struct Case {
    std::string name;
    std::string manifest;
    ReleaseHostFile binary;
    std::string error;
  };
  std::string corrupt = program;
  corrupt[100] ^= 1;
  const std::vector<Case> cases = {
      {"hash mismatch", install_manifest(base::sha256_hex(program), {}), {.bytes = corrupt},
       "download failed verification (sha256 mismatch)"},
      {"short without a size", install_manifest(base::sha256_hex(program), {}), {.bytes = program.substr(0, 1000)},
       "download failed verification (sha256 mismatch)"},
      {"one byte more than the size", install_manifest(base::sha256_hex(program), program.size() - 1),
       {.bytes = program, .chunked = true}, "download failed verification (larger than the signed manifest)"},
      {"program missing", install_manifest(base::sha256_hex(program), {}), {.bytes = "", .status = 404},
       "download failed: HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.manifest, c.binary);
    auto state = make_state();
    auto installed = install(*state);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(state->snapshot().last_error, c.error);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(state->install_path()));
  }
}

TEST_F(ClaudeInstall, AStalledDownloadEndsWithinTheStallTimeOut) {
  serve(install_manifest(pins.sha256, {}), {.bytes = program, .stall_after = 100 * 1024});
  auto state = make_state();
  auto installed = install(*state, {.release_file = 5s, .stall = 300ms});
  ASSERT_FALSE(installed.has_value());
  EXPECT_TRUE(installed.error().starts_with("download failed: no data from ")) << installed.error();
  EXPECT_TRUE(leftovers().empty());
  // A manifest that never comes ends within its own time-out.
  host.put(release_path("manifest.json"), {.bytes = "{}", .stall_after = 0});
  installed = install(*state, {.release_file = 300ms, .stall = 10s});
  ASSERT_FALSE(installed.has_value());
  EXPECT_TRUE(installed.error().starts_with("download failed: ")) << installed.error();
}

TEST_F(ClaudeInstall, ProgressWithoutADeclaredLengthHasNoTotal) {
  serve(install_manifest(pins.sha256, {}), {.bytes = program, .chunked = true});
  auto state = make_state();
  std::vector<PhaseDownloading> seen;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      if (auto phase = state->snapshot().phase) {
        if (auto* d = std::get_if<PhaseDownloading>(&*phase)) seen.push_back(*d);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  auto installed = install(*state);
  done = true;
  watcher.join();
  ASSERT_TRUE(installed.has_value()) << installed.error();
  for (const auto& d : seen) EXPECT_FALSE(d.total.has_value());
}

TEST(ConnectClaudeStatus, InitialAndForgottenStatusObjects) {
  base::Runtime rt{1};
  ReleasePins pins{.download_base = "https://example.test/claude-code-releases", .version = kPinned, .sha256 = {}, .platform_path = "x/y"};
  auto state = new_connect_claude_state(rt.executor(), pins, "/data");
  EXPECT_EQ(claude_subscription_status_json(*state).dump(),
            R"({"id":"claude","available":false,"connected":false,"pending":false,"phase":null,"installOk":false,)"
            R"("installDetail":null,"subscriptionType":null,"loginExpiresAt":null,"lastError":null,"pinnedVersion":"2.1.318"})");
  state->update([](ClaudeStatus& s) {
    s.install_ok = true;
    s.connected = true;
    s.sign_in = ClaudeSignInSummary{true, "max", "2027-01-01T00:00:00Z"};
    s.phase = PhaseDownloading{5, std::nullopt};
  });
  publish_claude_connected(*state);
  EXPECT_TRUE(state->available());
  auto json = claude_subscription_status_json(*state);
  EXPECT_EQ(json["phase"].dump(), R"({"downloading":{"received":5,"total":null}})");
  EXPECT_EQ(json["pending"], true);
  EXPECT_EQ(json["subscriptionType"], "max");
  forget_claude_status(*state);
  json = claude_subscription_status_json(*state);
  EXPECT_FALSE(state->available());
  EXPECT_EQ(json["connected"], false);
  EXPECT_EQ(json["available"], false);
  EXPECT_EQ(json["installOk"], true);
  EXPECT_TRUE(json["subscriptionType"].is_null());
  EXPECT_TRUE(json["loginExpiresAt"].is_null());

  // A new waiting run's handle replaces the old one (cancelling it); a run clears only its own.
  base::CancelSignal first, second;
  state->set_sign_in_handle(first);
  state->set_sign_in_handle(second);
  EXPECT_TRUE(first.is_cancelled());
  state->clear_sign_in_handle(first);
  cancel_claude_sign_in(*state);
  EXPECT_TRUE(second.is_cancelled());
}

}  // namespace
}  // namespace corvanel::providers::connections
