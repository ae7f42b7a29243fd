/*
 * Checks how tools are registered and looked up by name, and how tool replies of different kinds
 * turn into the content parts, error flag and details of an output. The registry tests fill a
 * registry with small fake tools and read it back through lookup, definitions and names. The
 * output tests build a reply, optionally add images or details to it, and pass it through
 * tool_result_output to see what survives.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>

namespace corvanel::tools {
namespace {

// The name drives lookup, while the description tells apart two tools that share a name.
class NamedTool final : public AgentTool {
 public:
  NamedTool(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  Json input_schema() const override { return Json{{"type", "object"}}; }
  boost::asio::awaitable<ToolReply> call(Json, base::CancelSignal) const override { co_return text_reply(name_); }

 private:
  std::string name_;
  std::string description_;
};

std::string text_of(const ContentPart& part) { return std::get<TextContent>(part).text; }

TEST(ToolRegistry, FindsTheFirstToolOfANameByteForByte) {
  ToolRegistry registry;
  EXPECT_FALSE(find_tool(registry, "find"));
  register_tool(registry, std::make_shared<NamedTool>("find", "first"));
  // A second tool of the same name is accepted without replacing the first. Lookup returns the
  // earlier one.
  register_tool(registry, std::make_shared<NamedTool>("find", "second"));
  register_tool(registry, std::make_shared<NamedTool>("problem", "p"));

  ASSERT_TRUE(find_tool(registry, "find"));
  EXPECT_EQ((*find_tool(registry, "find"))->description(), "first");
  // Neither case nor surrounding spaces are forgiven, and an empty name finds nothing.
  for (const char* miss : {"Problem", " problem", "problem ", ""}) EXPECT_FALSE(find_tool(registry, miss)) << miss;

  auto definitions = tool_definitions(registry);
  // Listing does not merge duplicates: both "find" tools appear, in the order of registration.
  ASSERT_EQ(definitions.size(), 3u);
  EXPECT_EQ(definitions[0].description, "first");
  EXPECT_EQ(definitions[1].name, "find");
  EXPECT_EQ(definitions[2].input_schema, (Json{{"type", "object"}}));
  EXPECT_EQ(tool_names(registry), (std::vector<std::string>{"find", "find", "problem"}));
}

TEST(ToolOutput, RendersEachBody) {
  struct Case {
    Json value;
    std::string text;
  };
  Json object = Json::object();
  object["a"] = 1;
  object["b"] = Json::array({true, nullptr});
  // A JSON string is rendered as its bare text, without quotes or escapes, while the other values
  // are rendered as compact JSON.
  for (const auto& [value, text] : std::vector<Case>{
           {"a\"b", "a\"b"}, {object, R"({"a":1,"b":[true,null]})"}, {nullptr, "null"}, {true, "true"}, {-2.5, "-2.5"}}) {
    auto output = tool_result_output(json_reply(value));
    ASSERT_EQ(output.content.size(), 1u);
    EXPECT_EQ(text_of(output.content[0]), text);
    EXPECT_FALSE(output.is_error);
    EXPECT_TRUE(output.details.is_null());
  }
}

TEST(ToolOutput, ImagesFollowTheTextAndReplaceEarlierOnes) {
  // One text part comes first, then the images in the order given, which makes three parts. The
  // error flag and details of the wrapped reply are kept.
  auto reply = with_images(error_reply("look", Json{{"k", 1}}), {{"image/png", "AA=="}, {"image/jpeg", "BB=="}});
  auto output = tool_result_output(reply);
  ASSERT_EQ(output.content.size(), 3u);
  EXPECT_EQ(text_of(output.content[0]), "look");
  EXPECT_EQ(std::get<ImagePart>(output.content[2]).media_type, "image/jpeg");
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(output.details, (Json{{"k", 1}}));

  // The new list replaces the two earlier images instead of adding to them, so the text and one
  // GIF remain.
  auto twice = tool_result_output(with_images(reply, {{"image/gif", "CC=="}}));
  ASSERT_EQ(twice.content.size(), 2u);
  EXPECT_EQ(text_of(twice.content[0]), "look");
  EXPECT_EQ(std::get<ImagePart>(twice.content[1]).data_base64, "CC==");

  // An empty image list leaves the JSON body rendered as text.
  auto from_json = tool_result_output(with_images(json_reply(Json{{"x", "y"}}), {}));
  EXPECT_EQ(text_of(from_json.content[0]), R"({"x":"y"})");
}

TEST(ToolOutput, ErrorOutputAndDetails) {
  // An empty message still yields one text part, so content is not empty.
  auto output = tool_error_output("");
  ASSERT_EQ(output.content.size(), 1u);
  EXPECT_EQ(text_of(output.content[0]), "");
  EXPECT_TRUE(output.details.is_null());
  EXPECT_TRUE(output.is_error);
  // Details are replaced as a whole, not merged: the key "old" is gone.
  EXPECT_EQ(with_details(text_reply("t", Json{{"old", 1}}), Json{{"new", 2}}).details, (Json{{"new", 2}}));
}

}  // namespace
}  // namespace corvanel::tools
