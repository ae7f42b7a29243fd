#include "providers/connections/armor_text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvanel::providers::connections {
namespace {

TEST(ArmorText, OnlyBlanksAfterTheBlockAreNoText) {
  for (std::string rest : {std::string(), std::string("\n\n"), std::string(" \t\r\n  \r\n"), std::string("\t")}) {
    EXPECT_FALSE(rest_has_text(rest)) << rest;
  }
  for (std::string rest : {std::string("\n\f\n"), std::string("\xC2\xA0"), std::string("  x"), std::string("\n\n-----")}) {
    EXPECT_TRUE(rest_has_text(rest)) << rest;
  }
}

}  // namespace
}  // namespace corvanel::providers::connections
