/*
 * Reads a positions record and writes it back: ids come out sorted, numbers as doubles, a
 * position's unknown z and the null layout are dropped, and the unknown top-level key is kept
 * after the known ones.
 */
#include "store/graph/map_points.h"

#include <gtest/gtest.h>

namespace corvanel::store::graph {
namespace {

TEST(PositionsRecord, ReadsKeepsAndOrders) {
  auto doc = base::read_json<PositionsDoc>(
      R"({"later":[1],"positions":{"b":{"x":1,"y":2.5,"z":0},"a":{"y":-1,"x":0.5}},"layout":null,"updatedAt":"t"})");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(base::encode_json_compact(*doc),
            R"({"positions":{"a":{"x":0.5,"y":-1.0},"b":{"x":1.0,"y":2.5}},"updatedAt":"t","later":[1]})");
  // Every field may be missing, but a position that is there needs a number for both x and y.
  EXPECT_TRUE(base::read_json<PositionsDoc>("{}"));
  for (const char* bad : {R"({"positions":null})", R"({"positions":{"a":{"x":1}}})", R"({"positions":{"a":{"x":1,"y":null}}})",
                          R"({"layout":5})"}) {
    EXPECT_FALSE(base::read_json<PositionsDoc>(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvanel::store::graph
