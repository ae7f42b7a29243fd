#include "base/crypto.h"

#include <gtest/gtest.h>

namespace corvanel::base {
namespace {

TEST(Sha256, PiecesGiveTheDigestOfTheWholeAndTheHasherStartsAfresh) {
  const std::string abc_hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_hex("abc"), abc_hex);
  Sha256 hasher;
  hasher.update("a");
  hasher.update("");
  hasher.update("bc");
  EXPECT_EQ(hasher.finish_hex(), abc_hex);
  EXPECT_EQ(hasher.finish_hex(), sha256_hex(""));
}

}  // namespace
}  // namespace corvanel::base
