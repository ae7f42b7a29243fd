#pragma once
// The one rule for a test whose program, session or peer this machine lacks (Xvfb, D-Bus,
// minisign, sqv, chromium, the keyring, a loopback-only network namespace, a pinned npm peer):
// skipped on a machine of one's own, failed in CI, where a missing program must not pass as a
// skipped test. scripts/deps installs every one of them.
//
//   if (!std::filesystem::exists("/usr/bin/minisign")) CORVANEL_SKIP_UNLESS_CI("minisign is not installed");
//
// The macro is GoogleTest's FAIL or GTEST_SKIP: the test file includes <gtest/gtest.h> (this
// header does not, so that the benchmarks can use the npm peers' helpers without it).

namespace corvanel::testing {

// Whether this is a run of the continuous integration (CI set, and not to "false" or "0").
bool running_in_ci();

}  // namespace corvanel::testing

#define CORVANEL_SKIP_UNLESS_CI(reason)                                  \
  do {                                                                   \
    if (::corvanel::testing::running_in_ci()) FAIL() << (reason);        \
    GTEST_SKIP() << (reason);                                            \
  } while (false)
