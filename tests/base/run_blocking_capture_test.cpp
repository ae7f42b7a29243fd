#include "base/async/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace corvanel::base {
namespace {

// Captures with owned memory survive the hop to the blocking pool and back exactly once.
TEST(RunBlocking, CapturesWithOwnedMemory) {
  Runtime rt(2);
  for (int i = 0; i < 50; ++i) {
    std::filesystem::path folder = "/some/folder/with/a/long/enough/name/" + std::to_string(i);
    std::string text(100, 'x');
    auto result = rt.block_on(run_blocking([folder, text] { return folder.string() + text; }));
    EXPECT_EQ(result, folder.string() + text);
  }
}

}  // namespace
}  // namespace corvanel::base
