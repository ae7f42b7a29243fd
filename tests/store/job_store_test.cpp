#include "store/job_store.h"

#include "store/failing_directory_reads.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvanel::store {
namespace {

JobRecord job(std::string id, std::string chat, std::string call) {
  JobRecord record;
  record.id = std::move(id);
  record.kind = "research";
  record.chat_id = std::move(chat);
  record.tool_call_id = std::move(call);
  record.activity = "queued";
  return record;
}

TEST(JobRecordFormat, ReadsAndWritesInKeyOrder) {
  auto minimal = parse_job_record(R"({"status":{"done":null},"id":"j","kind":"k","chatId":"c","toolCallId":"t","x":1,
                                      "input":null,"delivery":{"status":"pending","kind":"abort","y":2}})");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(serialize_job_record(*minimal).dump(),
            R"({"id":"j","kind":"k","chatId":"c","toolCallId":"t","status":"done","activity":"",)"
            R"("delivery":{"kind":"abort","status":"pending","y":2},"x":1})");
  for (const char* bad : {R"({"id":"j","kind":"k","chatId":"c","status":"done"})",
                          R"({"id":"j","kind":"k","chatId":"c","toolCallId":"t","status":"Done"})",
                          R"({"id":"j","kind":"k","chatId":"c","toolCallId":"t","status":"done","activity":null})",
                          R"({"id":"j","kind":"k","chatId":"c","toolCallId":"t","status":"done","delivery":"x"})"}) {
    EXPECT_FALSE(parse_job_record(bad)) << bad;
  }
}

class JobStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  JobStore jobs_{dir_.path()};
};

TEST_F(JobStoreTest, SavesNotifiesListsAndFinds) {
  int notified = 0;
  jobs_.set_notifier([&](const JobRecord&) { ++notified; });
  EXPECT_TRUE(jobs_.list_stored_jobs()->empty());
  ASSERT_TRUE(jobs_.save_job(job("job_b", "c1", "t1")));
  ASSERT_TRUE(jobs_.save_job(job("job_a", "c1", "t2")));
  ASSERT_TRUE(jobs_.save_job(job("job_c", "c2", "t1")));
  EXPECT_TRUE(jobs_.save_job(job("job.d", "c1", "t3")).error().is<StoreError::UnsafeFileId>());
  EXPECT_EQ(notified, 3);
  testing::write_file(dir_ / "jobs" / "job_x.json", "{broken");
  auto listed = jobs_.list_jobs_for_chat("c1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "job_a");
  EXPECT_EQ(jobs_.find_job_for_call("c1", "t1").value()->id, "job_b");
  EXPECT_FALSE(jobs_.find_job_for_call("c3", "t1").value().has_value());
  EXPECT_FALSE(jobs_.load_job("job_zz").value().has_value());
  EXPECT_TRUE(jobs_.load_job("a/b").error().is<StoreError::UnsafeFileId>());
}

// A listing that breaks off part way (a disk error) fails: from a shorter list, a tool call's
// job would not be found and be started twice, and a chat's deletion would leave jobs behind.
TEST_F(JobStoreTest, ListingThatBreaksOffPartWayFails) {
  for (const char* id : {"job_a", "job_b", "job_c"}) ASSERT_TRUE(jobs_.save_job(job(id, "c1", id)));
  const std::string text = "I/O error at " + (dir_ / "jobs").string() + ": Input/output error";
  {
    testing::FailingDirectoryReads failing(3);  // ".", ".." and three files: at least one is never seen
    auto listed = jobs_.list_stored_jobs();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), text);
  }
  {
    testing::FailingDirectoryReads failing(3);
    auto found = jobs_.find_job_for_call("c1", "job_c");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text(), text);
  }
  {
    testing::FailingDirectoryReads failing(3);
    auto deleted = jobs_.delete_jobs_for_chat("c1");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text(), text);
  }
  EXPECT_EQ(jobs_.list_stored_jobs()->size(), 3u);
}

// Deleting a chat's jobs must remove exactly those jobs' files, never another job's.
TEST_F(JobStoreTest, DeleteSkipsFilesThatNameAnotherJob) {
  ASSERT_TRUE(jobs_.save_job(job("job_a", "c1", "t1")));
  ASSERT_TRUE(jobs_.save_job(job("job_other", "c2", "t1")));
  // A copy of job_other's content under another name, claiming chat c1.
  JobRecord impostor = job("job_other", "c1", "t9");
  testing::write_file(dir_ / "jobs" / "job_copy.json", base::encode_json_pretty(impostor));
  EXPECT_EQ(jobs_.delete_jobs_for_chat("c1").value(), 1u);
  EXPECT_TRUE(jobs_.load_job("job_other").value().has_value());
  EXPECT_FALSE(jobs_.load_job("job_a").value().has_value());
}

// A job file whose content names another job (a copy or a renamed file) must not be changed
// by id: saving the changed record would write it over the other job's file.
TEST_F(JobStoreTest, UpdateByIdRefusesAFileThatNamesAnotherJob) {
  ASSERT_TRUE(jobs_.save_job(job("job_other", "c2", "t1")));
  testing::write_file(dir_ / "jobs" / "job_copy.json", base::encode_json_pretty(job("job_other", "c1", "t9")));
  auto updated = jobs_.update_job("job_copy", [](JobRecord& j) { return mark_job_aborted(j, "t1"); });
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().is<StoreError::Corrupt>()) << updated.error().text();
  const JobRecord other = *jobs_.load_job("job_other").value();
  EXPECT_EQ(other.status, JobStatus::running);
  EXPECT_EQ(other.chat_id, "c2");
  EXPECT_TRUE(jobs_.load_job("job_copy").error().is<StoreError::Corrupt>());
}

// A late progress write must not undo an abort; a late abort must not undo a completion.
TEST_F(JobStoreTest, StatusChangesHappenUnderTheJobLockAndOnlyFromRunning) {
  ASSERT_TRUE(jobs_.save_job(job("job_a", "c", "t")));
  ASSERT_TRUE(jobs_.update_job("job_a", [](JobRecord& j) { return mark_job_aborted(j, "t1"); }));
  auto late = jobs_.update_job("job_a", [](JobRecord& j) { return set_job_activity(j, "still working", "t2"); });
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)->status, JobStatus::error);
  EXPECT_FALSE(jobs_.update_job("job_a", [](JobRecord& j) { return mark_job_done(j, Json("r"), "t3"); })
                   .value()
                   ->result.has_value());
  const JobRecord stored = *jobs_.load_job("job_a").value();
  EXPECT_EQ(stored.error_code, "aborted_by_learner");
  EXPECT_EQ(stored.delivery->kind, DeliveryKind::abort);
  EXPECT_EQ(stored.activity, "queued");
  EXPECT_EQ(stored.updated_at, "t1");

  // Many concurrent progress writes and one completion: the completion is never lost.
  ASSERT_TRUE(jobs_.save_job(job("job_b", "c", "t")));
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        (void)jobs_.update_job("job_b", [&](JobRecord& j) { return set_job_activity(j, std::to_string(i), "t"); });
      }
    });
  }
  writers.emplace_back([&] {
    (void)jobs_.update_job("job_b", [](JobRecord& j) { return mark_job_done(j, Json("ok"), "t"); });
  });
  for (auto& w : writers) w.join();
  const JobRecord done = *jobs_.load_job("job_b").value();
  EXPECT_EQ(done.status, JobStatus::done);
  EXPECT_EQ(done.activity, "finished");
  EXPECT_EQ(done.result, Json("ok"));
}

TEST(JobChanges, DeliveryAndKeptMembers) {
  JobRecord j = job("j", "c", "t");
  j.error = "e";
  j.error_code = "x";
  ASSERT_TRUE(mark_job_done(j, Json(1), "n"));
  EXPECT_EQ(j.error, "e");
  EXPECT_EQ(j.delivery->status, DeliveryStatus::pending);
  ASSERT_TRUE(mark_job_delivered(j, "m"));
  EXPECT_EQ(j.delivery->status, DeliveryStatus::delivered);
  JobRecord k = job("k", "c", "t");
  ASSERT_TRUE(mark_job_delivered(k, "m"));
  EXPECT_FALSE(k.delivery.has_value());
  EXPECT_EQ(k.updated_at, "m");
}

}  // namespace
}  // namespace corvanel::store
