#include "store/cram.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvanel::store {
namespace {

TEST(CramSheetRecord, DefaultsNullsOrderAndRefusals) {
  auto minimal = base::read_json<CramSheet>(R"({"id":"s1","zz":1,"examId":null})");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_EQ(base::encode_json_compact(*minimal),
            R"({"id":"s1","examId":null,"title":"","minutes":0,"createdAt":"","sheetMarkdown":"","sections":[],)"
            R"("drill":[],"usage":{"inputTokens":0,"outputTokens":0,"costUsd":null},"sourceNodeIds":[],"drillResults":{}})");
  auto full = base::read_json<CramSheet>(
      R"({"id":"s","minutes":255,"drillResults":{"b":true,"a":false},"usage":{"costUsd":0.25,"subscription":"ChatGPT"},)"
      R"("sections":[{"nodeIds":["n"]}],"drill":[{"id":"d","x":1}]})");
  ASSERT_TRUE(full) << full.error().message;
  const std::string text = base::encode_json_compact(*full);
  EXPECT_NE(text.find(R"("drillResults":{"a":false,"b":true})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("usage":{"inputTokens":0,"outputTokens":0,"costUsd":0.25,"subscription":"ChatGPT"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("sections":[{"heading":"","nodeIds":["n"]}])"), std::string::npos);
  for (const char* bad : {R"({"title":"x"})", R"({"id":"s","minutes":300})", R"({"id":"s","minutes":-5})",
                          R"({"id":"s","minutes":7.5})", R"({"id":"s","title":null})", R"({"id":"s","id":"t"})"}) {
    EXPECT_FALSE(base::read_json<CramSheet>(bad)) << bad;
  }
  CramSheet infinite;
  infinite.id = "s";
  infinite.usage.cost_usd = std::numeric_limits<double>::infinity();
  EXPECT_NE(base::encode_json_compact(infinite).find(R"("costUsd":null)"), std::string::npos);
}

}  // namespace
}  // namespace corvanel::store
