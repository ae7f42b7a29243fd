// End-to-end: what a power loss leaves of the real server's acknowledged changes. The data
// folder lives on an ext4 file system (mkfs.ext4's defaults: ordered data, delayed allocation,
// commits every 5 s) on a loop device. A cut is a copy of the loop device's backing file taken
// the moment an answer came: what the loop driver has written into it is what the file system
// sent to its disk, while what the file system holds only in its own cache is not in it. The
// copy is attached to a loop device of its own and mounted (its journal replays), and a server
// started on it must show the change it acknowledged: a settings save, a paired device, a chat's
// deletion, a cram sheet's deletion, an upload, a notes import (its facts beside the entry that says it finished) and,
// cut while a reply streams, the turn told as crashed. And a device's revocation from the
// command line while the folder's flushes fail (the flush fault library): not told as done, and
// told as done only once a cut no longer brings the token back.
//
// Needs root, loop devices, losetup, mkfs.ext4, mount and umount; skipped without them, failed
// in CI.
#include "e2e/chat_fixture.h"
#include "support/files.h"
#include "support/flush_faults.h"
#include "support/scripted_provider.h"
#include "support/skip_unless_ci.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

namespace corvanel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kCrashUnsaved =
    "the turn failed unexpectedly before it could finish — its latest step may not have been saved; send your "
    "message again";

std::optional<fs::path> system_tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    fs::path path = fs::path(dir) / name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

Outcome run_tool(const std::string& name, const std::vector<std::string>& args) {
  auto tool = system_tool(name);
  if (!tool) return Outcome{std::nullopt, "", name + " is not installed"};
  return run(*tool, args, {}, 60s);
}

// A file system image attached to a loop device and mounted; unmounted and detached when it
// goes, whatever happened meanwhile.
class LoopMount {
 public:
  LoopMount() = default;
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;
  ~LoopMount() { release(); }

  // Empty when mounted; else what failed.
  std::string attach(const fs::path& image, const fs::path& at) {
    fs::create_directories(at);
    Outcome attached = run_tool("losetup", {"--find", "--show", image.string()});
    if (attached.code != 0) return "losetup: " + attached.err;
    device_ = attached.out.substr(0, attached.out.find('\n'));
    Outcome mounted = run_tool("mount", {"-t", "ext4", device_, at.string()});
    if (mounted.code != 0) return "mount: " + mounted.err;
    at_ = at;
    return {};
  }

  void release() {
    if (!at_.empty()) {
      // A lazy unmount when something still holds it, so that the device is freed all the same.
      if (run_tool("umount", {at_.string()}).code != 0) (void)run_tool("umount", {"-l", at_.string()});
      at_.clear();
    }
    if (!device_.empty()) {
      (void)run_tool("losetup", {"-d", device_});
      device_.clear();
    }
  }

 private:
  std::string device_;
  fs::path at_;
};

// The backing file's data as the host holds it, holes kept as holes.
bool copy_written_blocks(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  const off_t size = ::lseek(in, 0, SEEK_END);
  bool ok = size >= 0 && ::ftruncate(out, size) == 0;
  std::vector<char> buffer(1 << 20);
  for (off_t at = 0; ok && at < size;) {
    const off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) break;  // only a hole is left
    const off_t hole = ::lseek(in, data, SEEK_HOLE);
    for (off_t from_at = data; ok && from_at < hole;) {
      const ssize_t n = ::pread(in, buffer.data(), std::min<off_t>(buffer.size(), hole - from_at), from_at);
      ok = n > 0 && ::pwrite(out, buffer.data(), static_cast<std::size_t>(n), from_at) == n;
      from_at += n;
    }
    at = hole;
  }
  ::close(in);
  return ::close(out) == 0 && ok;
}

HttpResponse ask(std::uint16_t port, const std::string& token, std::string method, std::string target,
                 std::optional<Json> body = std::nullopt) {
  HttpRequest request{std::move(method), std::move(target), {}, body ? body->dump() : ""};
  request.headers.emplace_back("Authorization", "Bearer " + token);
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  auto response = http_request(port, request, 20s);
  EXPECT_TRUE(response) << request.target;
  return response.value_or(HttpResponse{});
}

HttpResponse post_file(std::uint16_t port, const std::string& token, const std::string& target,
                       const std::string& field, const std::string& name, const std::string& content) {
  auto response = http_request(port, device_file_upload(target, token, field, name, content), 60s);
  EXPECT_TRUE(response) << target;
  return response.value_or(HttpResponse{});
}

// The extractor's submission of two propositions.
FakeAnswer two_facts() {
  const Json propositions = Json::array(
      {{{"id", "p1"}, {"name", "Mitochondria"}, {"statement", "Mitochondria make most of the cell's ATP."},
        {"aliases", Json::array()}},
       {{"id", "p2"}, {"name", "Ribosomes"}, {"statement", "Ribosomes build proteins."}, {"aliases", Json::array()}}});
  return submit_call(Json{{"propositions", propositions}, {"chains", Json::array()}});
}

class PowerCut : public ServedChat {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) CORVANEL_SKIP_UNLESS_CI("a power cut on a loop device needs root");
    if (!fs::exists("/dev/loop-control")) CORVANEL_SKIP_UNLESS_CI("this machine has no loop devices");
    for (const char* tool : {"losetup", "mkfs.ext4", "mount", "umount"}) {
      if (!system_tool(tool)) CORVANEL_SKIP_UNLESS_CI(std::string(tool) + " is not installed (util-linux, e2fsprogs)");
    }
    image = dir.path() / "disk.img";
    testing::write_file(image, "");
    std::error_code code;
    fs::resize_file(image, 128 << 20, code);
    ASSERT_FALSE(code) << code.message();
    // The defaults of a disk of any size (4 KiB blocks), and every table written now, so that
    // nothing of the file system's own set-up goes on writing in the background.
    Outcome made = run_tool("mkfs.ext4", {"-q", "-F", "-T", "default", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                                          image.string()});
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string failed = disk.attach(image, dir.path() / "disk");
    ASSERT_TRUE(failed.empty()) << failed;
    data = dir.path() / "disk" / "data";
    ServedChat::SetUp();
  }

  void TearDown() override {
    // The servers go before their file systems.
    if (server) {
      server->child().signal(SIGKILL);
      (void)server->child().wait_exit(kExitLimit);
      server.reset();
    }
    disk.release();
  }

  // Takes a cut now, starts the server on what it left and runs `check` on it (its port and
  // data folder).
  void after_cut(const std::string& what, const std::function<void(std::uint16_t port, const fs::path& data)>& check) {
    SCOPED_TRACE("a power cut after " + what);
    const fs::path cut = dir.path() / ("cut-" + std::to_string(++cuts) + ".img");
    ASSERT_TRUE(copy_written_blocks(image, cut));
    LoopMount replayed;
    const fs::path mounted = dir.path() / ("cut-" + std::to_string(cuts));
    const std::string failed = replayed.attach(cut, mounted);
    ASSERT_TRUE(failed.empty()) << failed;
    {
      Server started(mounted / "data");
      ASSERT_TRUE(started.ready()) << started.child().stderr_text();
      check(started.port(), mounted / "data");
      started.child().signal(SIGKILL);
      (void)started.child().wait_exit(kExitLimit);
    }
    fs::remove(cut);
  }

  fs::path image;
  LoopMount disk;
  int cuts = 0;
};

TEST_F(PowerCut, EveryAcknowledgedChangeIsOnTheDiskWhenItsAnswerGoesOut) {
  // A settings save.
  ASSERT_EQ(use_fake_for_extraction().status, 200);
  const Json settings = Json::parse(call("GET", "/api/settings").body);
  after_cut("a settings save", [&](std::uint16_t port, const fs::path&) {
    EXPECT_EQ(Json::parse(ask(port, token, "GET", "/api/settings").body), settings);
  });

  // A device paired from the command line beside the running server: its token was printed.
  const std::string second = pair_device(data, "second");
  ASSERT_FALSE(second.empty());
  after_cut("a device pairing", [&](std::uint16_t port, const fs::path&) {
    EXPECT_EQ(ask(port, second, "GET", "/api/chats/" + chat_id).status, 200);
  });

  // A chat deleted: it does not come back.
  auto other = call("POST", "/api/chats", Json::object());
  ASSERT_EQ(other.status, 200) << other.body;
  const std::string gone = Json::parse(other.body)["id"].get<std::string>();
  ASSERT_EQ(call("DELETE", "/api/chats/" + gone + "?mode=preserve-graph").status, 200);
  after_cut("a chat's deletion", [&](std::uint16_t port, const fs::path&) {
    EXPECT_EQ(ask(port, token, "GET", "/api/chats/" + gone).status, 404);
  });

  // A cram sheet deleted: it does not come back. The sheet is put in place (and on the disk)
  // by the test, so that only the deletion's own flush decides what the cut shows.
  const std::string sheet = "cram_powercut";
  testing::write_file(data / "cram" / (sheet + ".json"), Json{{"id", sheet}, {"title", "Cells"}}.dump());
  ::sync();
  ASSERT_EQ(call("GET", "/api/review/cram/" + sheet).status, 200);
  ASSERT_EQ(call("DELETE", "/api/review/cram/" + sheet).status, 204);
  after_cut("a cram sheet's deletion", [&](std::uint16_t port, const fs::path&) {
    EXPECT_EQ(ask(port, token, "GET", "/api/review/cram/" + sheet).status, 404);
  });

  // An upload answered.
  const std::string content = "# Cells\n\nThe cell is the unit of life.\n";
  auto uploaded = post_file(server->port(), token, "/api/chats/" + chat_id + "/attachments", "file", "cells.md", content);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const std::string attachment = Json::parse(uploaded.body)["attachments"][0]["id"].get<std::string>();
  after_cut("an upload", [&](std::uint16_t port, const fs::path&) {
    auto read = ask(port, token, "GET", "/api/chats/" + chat_id + "/attachments/" + attachment);
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.body, content);
  });

  // A notes import answered complete: its facts are in the map, and its entry says it finished.
  model.push(ModelCaller::extractor, two_facts());
  model.push(ModelCaller::auditor, empty_audit());
  auto imported = post_file(server->port(), token, "/api/graph/import", "files", "cells.md",
                            "# Cells\n\nMitochondria make most of the cell's ATP. Ribosomes build proteins.\n");
  ASSERT_EQ(imported.status, 200) << imported.body;
  const Json row = Json::parse(imported.body)["results"][0];
  ASSERT_EQ(row["outcome"], "completed") << imported.body;
  ASSERT_EQ(row["stats"]["nodesAppended"], 2) << imported.body;
  after_cut("a notes import", [&](std::uint16_t port, const fs::path& replayed) {
    auto map = ask(port, token, "GET", "/api/graph");
    ASSERT_EQ(map.status, 200) << map.body;
    EXPECT_EQ(Json::parse(map.body)["nodes"].size(), 2u) << map.body;
    const fs::path sources = replayed / "graph" / "sources.json";
    ASSERT_TRUE(fs::exists(sources));
    const Json entries = Json::parse(testing::read_file(sources));
    ASSERT_EQ(entries.size(), 1u) << entries.dump();
    EXPECT_FALSE(entries.begin()->contains("unfinished")) << entries.dump();
  });

  // Cut while a reply streams: the learner's message is there, and the turn is told as crashed.
  FakeAnswer hanging{200, unfinished_stream("Entropy is")};
  hanging.hang = true;
  model.push(std::move(hanging));
  ASSERT_EQ(send_text("Explain entropy").status, 200);
  ASSERT_TRUE(model.wait_for_completions(1, kStartLimit));
  auto stream = open_stream();
  ASSERT_TRUE(stream && stream->wait_for("Entropy is", kStartLimit));
  after_cut("the start of a streamed reply", [&](std::uint16_t port, const fs::path& replayed) {
    const Json stored = Json::parse(testing::read_file(replayed / "chats" / (chat_id + ".json")));
    ASSERT_FALSE(stored["messages"].empty()) << stored.dump();
    EXPECT_EQ(stored["messages"].back()["content"], "Explain entropy") << stored.dump();
    auto view = ask(port, token, "GET", "/api/chats/" + chat_id);
    ASSERT_EQ(view.status, 200) << view.body;
    EXPECT_EQ(Json::parse(view.body).value("turnError", std::string()), kCrashUnsaved) << view.body;
  });
}

TEST_F(PowerCut, ARevocationToldAsDoneNeverComesBackAndOneOfUnknownDurabilityIsNotToldAsDone) {
  using ::testing::HasSubstr;
  ASSERT_TRUE(fs::exists(testing::flush_faults_library())) << testing::flush_faults_library();
  const std::string victim = pair_device(data, "victim");
  ASSERT_FALSE(victim.empty());
  // The pairing is on the disk: only the revocation's own flush decides what a cut shows.
  ::sync();
  const std::string target = "/api/chats/" + chat_id;
  ASSERT_EQ(ask(server->port(), victim, "GET", target).status, 200);
  auto refused_after_the_cut = [&](std::uint16_t port, const fs::path&) {
    EXPECT_EQ(ask(port, victim, "GET", target).status, 401) << "the revoked token works again";
  };
  const std::vector<std::string> revoke = {"--data-dir", data.string(), "--revoke-device", "victim"};

  // The folder's flushes fail: the revocation is in effect, yet a cut may take it back.
  Outcome unknown = run(program("corvanel_serve"), revoke,
                        testing::flush_fault_env({.fail = "folders", .under = fs::weakly_canonical(data)}));
  EXPECT_EQ(unknown.code, 1) << unknown.out;
  EXPECT_THAT(unknown.out, ::testing::Not(HasSubstr("Revoked device")));
  EXPECT_THAT(unknown.out, HasSubstr("a power loss may bring its token back"));
  EXPECT_EQ(ask(server->port(), victim, "GET", target).status, 401);
  if (unknown.code == 0) after_cut("a revocation told as done while the folder's flushes failed", refused_after_the_cut);

  // Again on a working disk: the device is gone from the list, which is now on the disk.
  Outcome again = run(program("corvanel_serve"), revoke);
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_THAT(again.out, HasSubstr("Device victim was revoked already; that is now on the disk."));
  after_cut("a revocation retried on a working disk", refused_after_the_cut);
}

}  // namespace
}  // namespace corvanel::e2e
