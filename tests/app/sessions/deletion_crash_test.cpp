// A session deletion stores its intent (the record's removal mark, naming the mode) before it
// removes anything, so that a crash anywhere leaves one of two states after the start: the
// session whole, or the session gone with its traces in the map as the mode asked.
#include "app/attachments/start_tidy.h"
#include "app/sessions/deletion.h"
#include "app/sessions/records.h"

#include "api/state.h"
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "store/attachments/store.h"
#include "store/graph/files.h"
#include "store/graph/removal.h"
#include "store/graph/store.h"
#include "store/job_store.h"
#include "store/session/store.h"
#include "support/files.h"
#include "support/launch_token.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

namespace corvanel::app {
namespace {

namespace fs = std::filesystem;
namespace graph = store::graph;

constexpr const char* kGone = "c1";   // the session deleted
constexpr const char* kStays = "c2";  // another session, whose traces stay

// The stores of a data folder, opened afresh (as a start opens them).
struct DataStores {
  explicit DataStores(const fs::path& dir) : chats(dir), attachments(dir), jobs(dir), map(dir) {}
  store::session::ChatStore chats;
  store::attachments::AttachmentStore attachments;
  store::JobStore jobs;
  graph::GraphStore map;

  // What the start runs before its first request.
  void tidy_at_start() {
    finish_session_deletions_at_start(chats, attachments, jobs, map);
    tidy_attachments_at_start(chats, attachments);
  }
};

// c1 with two job records, an attachment and `own_nodes` propositions of its own; c2 with a
// job and one proposition. "shared" is drawn from both; chain k_own (n0 -> other) from c1,
// chain k_shared (shared -> other) from c2.
void seed_sessions(const fs::path& dir, std::size_t own_nodes) {
  DataStores stores(dir);
  for (const char* id : {kGone, kStays}) {
    auto record = new_session_record(id, "T", "2026-01-01T00:00:00.000Z");
    record.attachments_bytes = 5;
    if (std::string_view(id) == kGone) {
      // Named by its record, so that the start's sweep of unnamed copies keeps it.
      store::attachments::AttachmentRecord copy;
      copy.id = "att_1";
      copy.name = "a.txt";
      copy.path = "att_1/a.txt";
      copy.size = 5;
      copy.created_at = "2026-01-01T00:00:00.000Z";
      record.attachments.items.push_back(std::move(copy));
    }
    ASSERT_TRUE(stores.chats.save_session(record));
  }
  const std::pair<const char*, const char*> jobs[] = {{"job_a", kGone}, {"job_b", kGone}, {"job_c", kStays}};
  for (const auto& [id, chat] : jobs) {
    store::JobRecord job;
    job.id = id;
    job.kind = "research";
    job.chat_id = chat;
    job.tool_call_id = "call";
    job.status = store::JobStatus::done;
    ASSERT_TRUE(stores.jobs.save_job(job));
  }
  testing::write_file(dir / "attachments" / kGone / "att_1" / "a.txt", "abcde");
  auto node = [](std::string id, std::vector<std::string> chats) {
    graph::NodeLine line{.id = std::move(id), .name = "n", .statement = "s"};
    for (auto& chat : chats) line.provenance.push_back({chat, "m1"});
    return line;
  };
  std::vector<graph::NodeLine> nodes;
  for (std::size_t i = 0; i < own_nodes; ++i) nodes.push_back(node("n" + std::to_string(i), {kGone}));
  nodes.push_back(node("shared", {kGone, kStays}));
  nodes.push_back(node("other", {kStays}));
  ASSERT_TRUE(graph::write_node_lines(stores.map, nodes));
  graph::ChainLine own{.id = "k_own", .premises = {"n0"}, .conclusion = "other", .provenance = {{kGone, "m1"}}};
  graph::ChainLine shared{.id = "k_shared", .premises = {"shared"}, .conclusion = "other", .provenance = {{kStays, "m1"}}};
  ASSERT_TRUE(graph::write_chain_lines(stores.map, {own, shared}));
  ASSERT_TRUE(graph::write_coverage_rows(stores.map, {{.chat_id = kGone, .fp = "f1", .tokens = 1, .folded_at = "t"},
                                                      {.chat_id = kGone, .fp = "f2", .tokens = 1, .folded_at = "t"},
                                                      {.chat_id = kStays, .fp = "f3", .tokens = 1, .folded_at = "t"}}));
  ASSERT_TRUE(graph::write_checkpoint_rows(stores.map,
                                           {{.chat_id = kGone, .folded_at = "t"}, {.chat_id = kStays, .folded_at = "t"}}));
}

std::vector<std::string> node_ids(const graph::GraphStore& map) {
  std::vector<std::string> ids;
  auto nodes = graph::read_node_lines(map);
  EXPECT_TRUE(nodes);
  if (nodes) {
    for (const auto& n : nodes->records) ids.push_back(n.id);
  }
  std::ranges::sort(ids);
  return ids;
}

std::vector<std::string> chain_ids(const graph::GraphStore& map) {
  std::vector<std::string> ids;
  auto chains = graph::read_chain_lines_file(map);
  EXPECT_TRUE(chains);
  if (chains) {
    for (const auto& c : chains->records) ids.push_back(c.id);
  }
  std::ranges::sort(ids);
  return ids;
}

std::vector<std::string> coverage_chats(const graph::GraphStore& map) {
  std::vector<std::string> chats;
  const auto coverage = graph::read_coverage_rows(map);
  const auto checkpoints = graph::read_checkpoint_rows(map);
  EXPECT_TRUE(coverage && checkpoints);
  if (!coverage || !checkpoints) return chats;
  for (const auto& row : coverage->records) chats.push_back(row.chat_id);
  for (const auto& row : checkpoints->records) chats.push_back(row.chat_id);
  std::ranges::sort(chats);
  return chats;
}

std::vector<std::string> all_node_ids(std::size_t own_nodes) {
  std::vector<std::string> ids{"other", "shared"};
  for (std::size_t i = 0; i < own_nodes; ++i) ids.push_back("n" + std::to_string(i));
  std::ranges::sort(ids);
  return ids;
}

// Nothing of c1 was removed.
void expect_whole(DataStores& stores, const fs::path& dir, std::size_t own_nodes) {
  EXPECT_TRUE(stores.chats.session_exists(kGone));
  EXPECT_EQ(stores.jobs.list_jobs_for_chat(kGone)->size(), 2u);
  EXPECT_TRUE(fs::exists(dir / "attachments" / kGone / "att_1" / "a.txt"));
  EXPECT_EQ(node_ids(stores.map), all_node_ids(own_nodes));
  EXPECT_EQ(chain_ids(stores.map), (std::vector<std::string>{"k_own", "k_shared"}));
  EXPECT_EQ(coverage_chats(stores.map), (std::vector<std::string>{kGone, kGone, kGone, kStays, kStays}));
  EXPECT_TRUE(stores.chats.session_removals_left()->empty());
}

// c1 is gone, with its traces in the map as the mode says; c2 keeps everything of its own.
void expect_gone(DataStores& stores, const fs::path& dir, bool delete_nodes, std::size_t own_nodes) {
  EXPECT_FALSE(stores.chats.session_exists(kGone));
  EXPECT_TRUE(stores.chats.session_removals_left()->empty());
  EXPECT_EQ(*stores.chats.list_session_ids(), std::vector<std::string>{kStays});
  EXPECT_TRUE(stores.jobs.list_jobs_for_chat(kGone)->empty());
  EXPECT_EQ(stores.jobs.list_jobs_for_chat(kStays)->size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "attachments" / kGone));
  EXPECT_EQ(coverage_chats(stores.map), (std::vector<std::string>{kStays, kStays}));
  if (delete_nodes) {
    EXPECT_EQ(node_ids(stores.map), (std::vector<std::string>{"other", "shared"}));
    EXPECT_EQ(chain_ids(stores.map), std::vector<std::string>{"k_shared"});
  } else {
    EXPECT_EQ(node_ids(stores.map), all_node_ids(own_nodes));
    EXPECT_EQ(chain_ids(stores.map), (std::vector<std::string>{"k_own", "k_shared"}));
  }
}

class DeletionCrashAtStart : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

TEST_F(DeletionCrashAtStart, EveryStepAStopLeftIsFinishedInTheModeAsked) {
  // Where the deletion of c1 stopped, as the crash left the disk.
  enum class Stop {
    before,         // nothing done
    renamed,        // the record renamed to its mark, not yet emptied
    marked,         // the mark emptied
    rewritten,      // a record written again after the mark (a writer that raced the deletion)
    attachments,    // the attachment folder removed
    jobs,           // the job records removed
    coverage,       // the coverage and checkpoint rows rewritten, not the nodes
    nodes,          // nodes.jsonl rewritten, not chains.jsonl
    map,            // the map forgotten, the mark still there
    done,
  };
  const Stop stops[] = {Stop::before, Stop::renamed, Stop::marked, Stop::rewritten, Stop::attachments,
                        Stop::jobs,   Stop::coverage, Stop::nodes, Stop::map,       Stop::done};
  constexpr std::size_t kOwn = 3;
  for (const bool delete_nodes : {false, true}) {
    for (const Stop stop : stops) {
      SCOPED_TRACE(::testing::Message() << "delete_nodes " << delete_nodes << " stop " << static_cast<int>(stop));
      fs::remove_all(dir.path());
      seed_sessions(dir.path(), kOwn);
      {
        DataStores stores(dir.path());
        const std::string mode = delete_nodes ? "delete-nodes" : "preserve-graph";
        if (stop == Stop::renamed) fs::rename(dir / "chats" / "c1.json", dir / "chats" / (".removing-" + mode + "-c1"));
        if (stop >= Stop::marked) {
          ASSERT_TRUE(stores.chats.begin_session_removal(kGone, delete_nodes).value());
        }
        if (stop == Stop::rewritten) {
          ASSERT_TRUE(stores.chats.save_session(new_session_record(kGone, "T", "2026-01-02T00:00:00.000Z")));
        }
        if (stop >= Stop::attachments) {
          ASSERT_TRUE(stores.attachments.remove_attachment_dir(kGone));
        }
        if (stop >= Stop::jobs) {
          ASSERT_TRUE(stores.jobs.delete_jobs_for_chat(kGone));
        }
        if (stop == Stop::coverage) {
          ASSERT_TRUE(graph::forget_chat_in_graph(stores.map, kGone, false));
        }
        if (stop == Stop::nodes) {
          const std::string chains = testing::read_file(dir / "graph" / "chains.jsonl");
          ASSERT_TRUE(graph::forget_chat_in_graph(stores.map, kGone, delete_nodes));
          testing::write_file(dir / "graph" / "chains.jsonl", chains);
        }
        if (stop >= Stop::map) {
          ASSERT_TRUE(graph::forget_chat_in_graph(stores.map, kGone, delete_nodes));
        }
        if (stop == Stop::done) stores.chats.end_session_removal(kGone);
      }
      DataStores started(dir.path());
      started.tidy_at_start();
      if (stop == Stop::before) {
        expect_whole(started, dir.path(), kOwn);
      } else {
        expect_gone(started, dir.path(), delete_nodes, kOwn);
      }
    }
  }
}

TEST_F(DeletionCrashAtStart, AMarkedSessionIsNeitherListedNorRead) {
  seed_sessions(dir.path(), 1);
  DataStores stores(dir.path());
  ASSERT_TRUE(stores.chats.load_session(kGone).value());  // kept by the store from here
  ASSERT_TRUE(stores.chats.begin_session_removal(kGone, true).value());
  EXPECT_EQ(*stores.chats.list_session_ids(), std::vector<std::string>{kStays});
  EXPECT_FALSE(stores.chats.load_session(kGone).value());
  EXPECT_FALSE(stores.chats.session_exists(kGone));
  EXPECT_EQ(fs::file_size(dir / "chats" / ".removing-delete-nodes-c1"), 0u);  // its room is freed
  // A repeated deletion asking the other mode takes the mark over.
  ASSERT_TRUE(stores.chats.begin_session_removal(kGone, false).value());
  auto left = stores.chats.session_removals_left();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().chat_id, kGone);
  EXPECT_FALSE(left->front().delete_nodes);
  stores.chats.end_session_removal(kGone);
  EXPECT_FALSE(stores.chats.begin_session_removal(kGone, false).value());  // nothing left to mark
}

TEST_F(DeletionCrashAtStart, ADeletionKilledAtARandomMomentIsFinishedAtStart) {
  // A child process runs the deletion route's action over a map of some thousands of nodes
  // and is killed at a random moment, as a crash would stop it; after the start the session is
  // whole or gone, never gone with its facts left in the map.
  constexpr std::size_t kOwn = 6000;
  testing::TempDir seeded;
  seed_sessions(seeded.path(), kOwn);
  std::mt19937 random(std::random_device{}());
  int finished = 0;
  int stopped_midway = 0;  // a removal mark was left
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    const bool delete_nodes = round % 5 != 0;
    fs::remove_all(dir.path());
    fs::copy(seeded.path(), dir.path(), fs::copy_options::recursive);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      base::Runtime runtime{1};
      auto state = api::new_app_state(api::core_config(dir.path()), testing::kLaunch);
      const char go = 'g';
      [[maybe_unused]] auto told = ::write(ready[1], &go, 1);
      auto deleted = runtime.block_on(
          delete_session(api::services_handle(state), kGone,
                         delete_nodes ? DeletionMode::delete_nodes : DeletionMode::preserve_graph, base::real_clock()));
      ::_exit(deleted ? 0 : 1);
    }
    ::close(ready[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 60000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      ++finished;
    }

    DataStores started(dir.path());
    const bool marked = !started.chats.session_removals_left()->empty();
    if (marked) ++stopped_midway;
    const bool whole = started.chats.session_exists(kGone);
    started.tidy_at_start();
    if (whole && !marked) {
      expect_whole(started, dir.path(), kOwn);
    } else {
      expect_gone(started, dir.path(), delete_nodes, kOwn);
    }
  }
  RecordProperty("finished", finished);
  RecordProperty("stopped_midway", stopped_midway);
}

}  // namespace
}  // namespace corvanel::app
