#include "agents/turn/prose_filters.h"
#include "agents/turn/step_preparation.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvanel::agents::turn {
namespace {

using engine::EnginePart;
using engine::TextPart;
using engine::ThinkingPart;
using engine::ToolCallPart;

StepMessage step_with_parts(std::vector<EnginePart> parts) {
  StepMessage step;
  step.parts = std::move(parts);
  return step;
}

class NamedTool final : public corvanel::tools::AgentTool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return ""; }
  Json input_schema() const override { return Json::object(); }
  boost::asio::awaitable<corvanel::tools::ToolReply> call(Json, base::CancelSignal) const override {
    co_return corvanel::tools::text_reply("");
  }

 private:
  std::string name_;
};

corvanel::tools::ToolRegistry registry_of(std::initializer_list<std::string> names) {
  corvanel::tools::ToolRegistry registry;
  for (const auto& name : names) register_tool(registry, std::make_shared<NamedTool>(name));
  return registry;
}

TEST(StepPreparation, ArgumentRepairUsesEachToolsSchemaAndLeavesUnknownToolsAlone) {
  class SchemaTool final : public corvanel::tools::AgentTool {
   public:
    std::string name() const override { return "quiz"; }
    std::string description() const override { return ""; }
    Json input_schema() const override {
      return Json{{"type", "object"}, {"properties", {{"options", {{"type", "array"}}}}}};
    }
    boost::asio::awaitable<corvanel::tools::ToolReply> call(Json, base::CancelSignal) const override {
      co_return corvanel::tools::text_reply("");
    }
  };
  corvanel::tools::ToolRegistry registry;
  register_tool(registry, std::make_shared<SchemaTool>());
  auto step = step_with_parts({ToolCallPart{"c1", "quiz", Json(R"({"options":"[\"a\",\"b\"]"})")},
                               ToolCallPart{"c2", "missing", Json(R"({"x":1})")}});
  repair_step_tool_arguments(step, registry);
  EXPECT_EQ(std::get<ToolCallPart>(step.parts[0]).arguments, (Json{{"options", Json::array({"a", "b"})}}));
  EXPECT_EQ(std::get<ToolCallPart>(step.parts[1]).arguments, Json(R"({"x":1})"));
}

TEST(StepPreparation, ProseRepairSeesEveryToolCallByName) {
  auto step = step_with_parts({TextPart{"a\\nb"}, ToolCallPart{"c1", "send_to_user", Json{{"message", "x\\ny"}}},
                       ToolCallPart{"c2", "quiz", Json{{"question", "q"}}}});
  std::vector<std::string> seen;
  normalise_step_tool_prose(step, [&](std::string_view name, Json& arguments) {
    seen.emplace_back(name);
    arguments["seen"] = true;
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"send_to_user", "quiz"}));
  EXPECT_EQ(std::get<TextPart>(step.parts[0]).text, "a\\nb");  // prose outside calls is not touched
  EXPECT_EQ(std::get<ToolCallPart>(step.parts[2]).arguments.at("seen"), true);
}

TEST(StepPreparation, OpenResponseDefaultsOnlyWithTheToolAndWithTheTurnsFamily) {
  auto make_step = [] {
    return step_with_parts({ToolCallPart{"c1", "open_response", Json{{"prompt", "p"}}}, ToolCallPart{"c2", "quiz", Json::object()},
                    ToolCallPart{"c3", "open_response", Json{{"prompt", "q"}}}});
  };
  auto fill = [](Json& arguments, std::uint8_t family) {
    arguments["family"] = family;
    return true;
  };
  struct Case {
    std::uint8_t stored;
    int passed;
  };
  for (Case c : {Case{plan::kRubricFamilyUnset, 2}, Case{0, 0}, Case{1, 1}, Case{2, 2}}) {
    plan::TurnToolState state;
    state.rubric_family = c.stored;
    plan::TurnToolContext context(state);
    auto step = make_step();
    fill_open_response_defaults(step, registry_of({"quiz", "open_response"}), context, fill);
    EXPECT_EQ(std::get<ToolCallPart>(step.parts[0]).arguments.at("family"), c.passed);
    EXPECT_EQ(std::get<ToolCallPart>(step.parts[2]).arguments.at("family"), c.passed);
    EXPECT_FALSE(std::get<ToolCallPart>(step.parts[1]).arguments.contains("family"));
  }

  plan::TurnToolContext context(plan::TurnToolState{});
  auto step = make_step();
  const auto before = step.parts;
  fill_open_response_defaults(step, registry_of({"quiz", "open_response_x"}), context, fill);
  EXPECT_EQ(std::get<ToolCallPart>(step.parts[0]).arguments, std::get<ToolCallPart>(before[0]).arguments);
}

TEST(StepPreparation, CitationsRewriteTextAndSendToUserMessages) {
  auto step = step_with_parts({TextPart{"References\n1. old"}, ThinkingPart{"References\n1. old"}, TextPart{"plain"},
                       ToolCallPart{"c1", "send_to_user", Json{{"message", "References\n1. old"}}},
                       ToolCallPart{"c2", "send_to_user", Json{{"message", 5}}},
                       ToolCallPart{"c3", "send_to_user", Json("References\n1. old")},
                       ToolCallPart{"c4", "quiz", Json{{"message", "References\n1. old"}}}});
  auto rewrite = [](std::string_view text) -> std::optional<std::string> {
    if (text.find("old") == std::string_view::npos) return std::nullopt;
    return "References\n1. Exact citation.";
  };
  apply_citations_to_step(step, rewrite);
  EXPECT_EQ(std::get<TextPart>(step.parts[0]).text, "References\n1. Exact citation.");
  EXPECT_EQ(std::get<ThinkingPart>(step.parts[1]).text, "References\n1. old");
  EXPECT_EQ(std::get<TextPart>(step.parts[2]).text, "plain");
  EXPECT_EQ(std::get<ToolCallPart>(step.parts[3]).arguments.at("message"), "References\n1. Exact citation.");
  EXPECT_EQ(std::get<ToolCallPart>(step.parts[4]).arguments.at("message"), 5);
  EXPECT_EQ(std::get<ToolCallPart>(step.parts[5]).arguments, Json("References\n1. old"));
  EXPECT_EQ(std::get<ToolCallPart>(step.parts[6]).arguments.at("message"), "References\n1. old");

  auto untouched = step_with_parts({TextPart{"References\n1. old"}});
  apply_citations_to_step(untouched, ReferenceRewrite{});  // no citation entries this turn
  EXPECT_EQ(std::get<TextPart>(untouched.parts[0]).text, "References\n1. old");
}

// Stand-ins for the prose module's tests: a text restates a delivery when equal to it, and
// mentions the learner when it contains "the learner".
std::size_t drop_equal_texts(StepMessage& step, const std::vector<std::string>& delivered) {
  std::vector<std::string> entries = delivered;
  for (const auto& part : step.parts) {
    const auto* call = std::get_if<ToolCallPart>(&part);
    if (call && call->name == "send_to_user") entries.push_back(call->arguments.value("message", ""));
  }
  return std::erase_if(step.parts, [&](const EnginePart& part) {
    const auto* text = std::get_if<TextPart>(&part);
    return text && std::ranges::find(entries, text->text) != entries.end();
  });
}

bool mentions_the_learner(std::string_view text) { return text.find("the learner") != std::string_view::npos; }

std::vector<std::string> texts_of(const StepMessage& step) {
  std::vector<std::string> texts;
  for (const auto& part : step.parts) {
    if (const auto* text = std::get_if<TextPart>(&part)) texts.push_back(text->text);
  }
  return texts;
}

TEST(ProseFilters, RestatedProseGoesAndIsLogged) {
  {
  corvanel::testing::LogCapture log;
  auto step = step_with_parts({TextPart{"Osmosis moves water."}, ThinkingPart{"Osmosis moves water."},
                       ToolCallPart{"c1", "send_to_user", Json{{"message", "Osmosis moves water."}}}});
  drop_restated_prose(step, {}, "chat1", drop_equal_texts);
  EXPECT_EQ(step.parts.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ThinkingPart>(step.parts[0]));
  EXPECT_NE(log.text().find("corvanel_agents::turn debug turn: dropped prose restating a send_to_user delivery "
                            "chat=chat1 dropped=1"),
            std::string::npos);
  }

  corvanel::testing::LogCapture quiet;
  auto plain = step_with_parts({TextPart{"Something new."}});
  drop_restated_prose(plain, {}, "chat1", drop_equal_texts);
  EXPECT_EQ(plain.parts.size(), 1u);
  EXPECT_EQ(quiet.text(), "");
}

TEST(ProseFilters, AfterAConclusion) {
  const std::vector<EnginePart> prose = {TextPart{"Well done, the learner got it."}, TextPart{"You did well."},
                                         ThinkingPart{"the learner is done"}};
  struct Case {
    std::string name;
    std::vector<EnginePart> extra;
    bool concluded;
    bool delivered_after;
    std::vector<std::string> kept;
    int dropped;
  };
  const Case cases[] = {
      {"nothing concluded", {}, false, false, {"Well done, the learner got it.", "You did well."}, 0},
      {"concluded earlier", {}, true, false, {"You did well."}, 1},
      {"concluding now", {ToolCallPart{"c", "conclude", Json::object()}}, false, false, {"You did well."}, 1},
      {"probe concluding now", {ToolCallPart{"c", "probe_done", Json::object()}}, false, false, {"You did well."}, 1},
      {"delivered after, no call", {}, true, true, {}, 2},
      {"delivered after, still calling", {ToolCallPart{"c", "quiz", Json::object()}}, true, true, {"You did well."}, 1},
      {"other call does not conclude", {ToolCallPart{"c", "quiz", Json::object()}}, false, false,
       {"Well done, the learner got it.", "You did well."}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvanel::testing::LogCapture log;
    auto parts = prose;
    parts.insert(parts.end(), c.extra.begin(), c.extra.end());
    auto step = step_with_parts(parts);
    drop_prose_after_conclusion(step, c.concluded, c.delivered_after, "chat9", mentions_the_learner);
    EXPECT_EQ(texts_of(step), c.kept);
    EXPECT_TRUE(std::holds_alternative<ThinkingPart>(step.parts.at(c.kept.size())));  // thinking stays
    EXPECT_EQ(step.parts.size(), c.kept.size() + 1 + c.extra.size());
    const std::string event =
        "turn: dropped prose after the delivered conclusion chat=chat9 dropped=" + std::to_string(c.dropped);
    if (c.dropped > 0) {
      EXPECT_NE(log.text().find(event), std::string::npos) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
}

}  // namespace
}  // namespace corvanel::agents::turn
