/*
 * Checks how one holder claims a data folder and what anyone refused is told. The tests call
 * lock_data_dir on throwaway folders; a refusal carries a DataDirLockError, whose kind separates a
 * folder in use from an I/O failure and whose holder shapes the message, the dialog text and the
 * log line. The wording tests build their errors and holders by hand, so they need neither a
 * folder nor a second process. A lock lasts only as long as the returned object, so tests that
 * need it held keep it in a named variable.
 */
#include "shell/data_dir_lock.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>

namespace corvanel::shell {
namespace {

namespace fs = std::filesystem;

TEST(LockDataDir, CreatesAMissingPrivateFolderAndHoldsTheLock) {
  testing::TempDir tmp;
  // Neither level exists yet, so taking the lock has to create the parent folder as well as the
  // data folder.
  auto data = tmp / "a" / "data";
  auto lock = lock_data_dir(data);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_TRUE(lock->held());
  EXPECT_TRUE(fs::is_regular_file(data / ".serve.lock"));
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits: a folder's
  // 040700 becomes 0700, access for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(LockDataDir, ASecondTakerIsRefusedWhileTheFirstHoldsIt) {
  testing::TempDir tmp;
  auto first = lock_data_dir(tmp.path());
  ASSERT_TRUE(first.has_value());
  // Both takers live in this one process, so the lock has to conflict within a process too. A
  // classic fcntl record lock belongs to the whole process and would let this second call through.
  auto second = lock_data_dir(tmp.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, DataDirLockError::Kind::in_use);
  EXPECT_EQ(second.error().message(), "another Corvanel (a running server or the app, process " +
                                          std::to_string(::getpid()) + ") is already using " + tmp.path().string());
  // The system's lock table names the holder: this test program, which is neither program.
  EXPECT_EQ(second.error().holder, (LockHolder{LockHolder::Kind::unknown, "", ::getpid()}));
}

// What holds the folder comes from its holder's command line.
TEST(LockDataDir, TheHolderIsNamedFromItsArguments) {
  using Kind = LockHolder::Kind;
  // The process id, 7 in every row, is passed in by the caller and comes back unchanged in the
  // holder; only the kind and the program name depend on the arguments.
  struct Case {
    std::vector<std::string> args;
    LockHolder holder;
  };
  // The program is known by the last part of its path, so a full path and a bare name give the
  // same answer. For corvanel, "--serve" turns the app into a server, and it counts even where it
  // stands right after "--data-dir". The same flag on vim changes nothing, and an empty command
  // line gives an unknown holder instead of a failure.
  const Case cases[] = {
      {{"/usr/bin/corvanel_serve", "--port", "9000"}, {Kind::server, "corvanel_serve", 7}},
      {{"corvanel_serve"}, {Kind::server, "corvanel_serve", 7}},
      {{"/opt/corvanel/bin/corvanel", "--serve", "--data-dir", "/d"}, {Kind::server, "corvanel --serve", 7}},
      {{"/opt/corvanel/bin/corvanel"}, {Kind::app, "", 7}},
      {{"corvanel", "--data-dir", "--serve"}, {Kind::server, "corvanel --serve", 7}},
      {{"/usr/bin/vim", "--serve"}, {Kind::unknown, "", 7}},
      {{}, {Kind::unknown, "", 7}},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_holder_from_arguments(7, c.args), c.holder) << fmt::format("{}", fmt::join(c.args, " "));
}

// The refusal both programs give names the holder as far as it is known.
TEST(LockDataDir, TheRefusalNamesTheHolderAndItsProcess) {
  using Kind = LockHolder::Kind;
  // A process id of 0 stands for one that is not known, and then the ", process N" part is left
  // out. The program name appears only for a server, where it tells corvanel_serve from corvanel
  // --serve.
  const std::pair<LockHolder, std::string> cases[] = {
      {{Kind::server, "corvanel_serve", 41}, "another Corvanel (a running server: corvanel_serve, process 41)"},
      {{Kind::server, "corvanel --serve", 41}, "another Corvanel (a running server: corvanel --serve, process 41)"},
      {{Kind::app, "", 41}, "another Corvanel (the app, process 41)"},
      {{Kind::unknown, "", 41}, "another Corvanel (a running server or the app, process 41)"},
      {{Kind::unknown, "", 0}, "another Corvanel (a running server or the app)"},
  };
  for (const auto& [holder, who] : cases)
    EXPECT_EQ((DataDirLockError{DataDirLockError::Kind::in_use, "/d", holder}.message()), who + " is already using /d");
}

// The dialog names what holds the folder and how to free it; the log line says the same.
TEST(LockDataDir, TheDialogAndTheLogSayWhatHoldsTheFolder) {
  using Kind = LockHolder::Kind;
  // This folder is only quoted in the texts; nothing here opens or creates it.
  const std::string folder = "/home/learner/.local/share/corvanel";
  struct Case {
    LockHolder holder;
    std::string text;
    std::string log;
    // Rows that leave this out run as a start with a session bus. Just one row, with the app as
    // holder, sets it to false, and it changes both the advice in the dialog and the reason in the
    // log.
    bool session_bus = true;
  };
  // With process id 0 the log line ends after the path, with no pid field, while the rows with
  // process 41 end in " pid=41".
  const Case cases[] = {
      {{Kind::server, "corvanel_serve", 41},
       "This data folder is in use by a running Corvanel server:\n\n" + folder +
           "\n\nStop the server (Ctrl-C in its console, or end corvanel_serve), then open Corvanel again. "
           "To use that server from here instead, connect to it in Settings \u2192 Advanced \u2192 Remote server.",
       "corvanel_shell::serve error data folder in use by a running Corvanel server; not starting path=" + folder +
           " pid=41\n"},
      {{Kind::server, "corvanel --serve", 41},
       "This data folder is in use by a running Corvanel server:\n\n" + folder +
           "\n\nStop the server (Ctrl-C in its console, or end corvanel --serve), then open Corvanel again. "
           "To use that server from here instead, connect to it in Settings \u2192 Advanced \u2192 Remote server.",
       "corvanel_shell::serve error data folder in use by a running Corvanel server; not starting path=" + folder +
           " pid=41\n"},
      {{Kind::app, "", 41},
       "This data folder is in use by Corvanel, open in another session on this computer:\n\n" + folder +
           "\n\nClose Corvanel there, then open it here again.",
       "corvanel_shell::serve error data folder in use by the Corvanel app in another session; not starting path=" +
           folder + " pid=41\n"},
      // Without a session bus the start could not hand over, wherever the open one runs.
      {{Kind::app, "", 41},
       "This data folder is in use by Corvanel, already open on this computer:\n\n" + folder +
           "\n\nThis start has no session bus, so it cannot hand over to the open one. Use that Corvanel, or close "
           "it and then open Corvanel again.",
       "corvanel_shell::serve error data folder in use by the Corvanel app, which a start without a session bus "
       "cannot hand over to; not starting path=" +
           folder + " pid=41\n",
       false},
      {{Kind::unknown, "", 0},
       "This data folder is in use by another Corvanel (a running server or the app):\n\n" + folder +
           "\n\nStop the server (Ctrl-C in its console, or end corvanel_serve) or close the other Corvanel, then "
           "open Corvanel again. To use a server from here instead, connect to it in Settings \u2192 Advanced \u2192 "
           "Remote server.",
       "corvanel_shell::serve error data folder in use by another Corvanel; not starting path=" + folder + "\n"},
  };
  for (const auto& c : cases) {
    const DataDirLockError error{DataDirLockError::Kind::in_use, folder, c.holder};
    EXPECT_EQ(data_folder_in_use_text(error, c.session_bus), c.text);
    // A new capture for each case keeps earlier lines out, so comparing the whole text also proves
    // that the call logs exactly one line.
    testing::LogCapture logs;
    log_data_folder_in_use(folder, c.holder, c.session_bus);
    EXPECT_EQ(logs.text(), c.log);
  }
}

// The inner block ends the first lock's life before the folder is taken again.
TEST(LockDataDir, TheLockEndsWithItsHolderAndTheLeftFileIsNoObstacle) {
  testing::TempDir tmp;
  { auto first = lock_data_dir(tmp.path()); }
  // Release leaves the file on disk. This has to hold for the next check to mean anything: it
  // shows that a leftover file does not count as a lock, so a folder is not blocked by an earlier
  // run.
  ASSERT_TRUE(fs::exists(tmp / ".serve.lock"));
  EXPECT_TRUE(lock_data_dir(tmp.path()).has_value());
}

TEST(LockDataDir, AnUnopenableLockFileIsAnIoError) {
  testing::TempDir tmp;
  fs::create_directories(tmp / ".serve.lock");  // a folder where the file should be
  auto lock = lock_data_dir(tmp.path());
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, DataDirLockError::Kind::io);
  // The part after this prefix is the cause of the failure. Its wording is not fixed here; the
  // size check below only asks that there is some.
  auto expected_prefix = "could not open the data-dir lock " + (tmp / ".serve.lock").string() + ": ";
  EXPECT_TRUE(lock.error().message().starts_with(expected_prefix)) << lock.error().message();
  EXPECT_GT(lock.error().message().size(), expected_prefix.size());
  // For an I/O failure the dialog has no holder to name, so it shows the plain error message
  // instead of the in-use advice.
  EXPECT_EQ(data_folder_in_use_text(lock.error()), lock.error().message());
}

TEST(LockDataDir, AFolderThatCannotBeCreatedIsAnIoError) {
  testing::TempDir tmp;
  { std::ofstream(tmp / "file") << "x"; }
  // A regular file stands where the parent folder should be, so "data" cannot be created beneath
  // it. The caller sees the same message as for a lock file that won't open, naming the full path
  // of the lock file and not the folder that failed.
  auto lock = lock_data_dir(tmp / "file" / "data");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, DataDirLockError::Kind::io);
  EXPECT_TRUE(lock.error().message().starts_with("could not open the data-dir lock " +
                                                 (tmp / "file" / "data" / ".serve.lock").string() + ": "));
}

}  // namespace
}  // namespace corvanel::shell
