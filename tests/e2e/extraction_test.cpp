// End-to-end: the knowledge extraction that follows a chat turn. The extractor and the auditor
// run on the learner's fake endpoint beside the turn; once the turn's reply is enough teaching
// prose, its proposition lands in the knowledge graph's files, and the application event stream
// tells the page that background activity changed meanwhile.
#include "e2e/chat_fixture.h"
#include "support/files.h"
#include "support/patterns.h"
#include "support/scripted_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace corvanel::e2e {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kStatement = "Plants turn the energy of light into chemical energy stored in sugar.";

// A reply of about 2,900 bytes: over the smallest extraction budget (500 tokens of 4 bytes).
std::string long_teaching_reply() {
  const std::vector<std::string> paragraphs = {
      "Photosynthesis is how plants make their own food. Inside the leaf, chloroplasts hold a green pigment, "
      "chlorophyll, that absorbs red and blue light and reflects green, which is why leaves look green to us.",
      "The absorbed light drives the light-dependent reactions in the thylakoid membranes. Water molecules are "
      "split there, oxygen is released as a by-product, and the energy is captured in two carrier molecules, ATP "
      "and NADPH, which the rest of the process spends.",
      "In the stroma the Calvin cycle uses that ATP and NADPH to fix carbon dioxide from the air. The enzyme "
      "rubisco attaches each carbon dioxide molecule to a five-carbon sugar, and after several steps the cycle "
      "releases a three-carbon sugar that the plant builds into glucose, sucrose and starch.",
      "So the plant turns the energy of light into chemical energy stored in sugar. It later releases that energy "
      "through cellular respiration, in its own cells and in the cells of every animal that eats it.",
      "Three things limit how fast this happens: the light intensity, the concentration of carbon dioxide and the "
      "temperature. Whichever is in shortest supply sets the pace, which is why greenhouse growers add carbon "
      "dioxide on bright days and why the rate levels off once the light is strong enough.",
      "Some plants of hot, dry places fix carbon in a different way. C4 plants such as maize first capture carbon "
      "dioxide in a four-carbon acid and pass it on to the Calvin cycle in deeper cells, and CAM plants such as "
      "cacti open their pores only at night to save water.",
      "Taken together, photosynthesis is the entrance of almost all the energy that flows through living things "
      "and the source of the oxygen in the air we breathe. A good check of understanding is to trace one carbon "
      "atom from the air into a molecule of starch in a potato.",
      "The oxygen that leaves the leaf comes from the water, not from the carbon dioxide. Experiments with heavy "
      "oxygen isotopes showed this: when the water carried the marked atoms, the released gas carried them too.",
      "Leaves are built for this work. They are thin and broad to catch light, their pores, the stomata, let carbon "
      "dioxide in and water vapour out, and their veins bring water up from the roots and carry sugar away.",
      "Closing the stomata saves water but starves the leaf of carbon dioxide, so on a hot afternoon many plants "
      "trade growth for survival and photosynthesis slows even though the light is at its strongest.",
      "Algae and cyanobacteria photosynthesise too, and in the oceans they fix roughly as much carbon each year as "
      "all the forests and grasslands on land together.",
  };
  std::string text;
  for (const auto& paragraph : paragraphs) {
    if (!text.empty()) text += "\n\n";
    text += paragraph;
  }
  return text;
}

// The first passage id the extractor's request shows ("TEACHER [<id>]" in its opening
// message; the system prompt names the label's form, so it is left out).
std::string passage_id(const Json& request) {
  for (const auto& message : request["messages"]) {
    if (message.value("role", "") == "system") continue;
    const std::string text = message.dump();
    if (const auto label = corvanel::testing::search(text, R"(TEACHER \[([A-Za-z0-9_.:-]+)\])")) return (*label)[1];
  }
  return "none-shown";
}

class PostTurnExtraction : public ServedChat {
 protected:
  void SetUp() override {
    ServedChat::SetUp();
    if (HasFatalFailure()) return;
    auto agent = use_fake_for_extraction();
    ASSERT_EQ(agent.status, 200) << agent.body;
    auto graph = call("PUT", "/api/settings/graph", Json{{"enabled", true}, {"extractionChunkTokens", 500}});
    ASSERT_EQ(graph.status, 200) << graph.body;
  }

  std::string nodes_text() const {
    const auto path = data / "graph" / "nodes.jsonl";
    std::error_code ec;
    return std::filesystem::exists(path, ec) ? testing::read_file(path) : std::string();
  }
  // The server's log files, for failure messages.
  std::string server_log() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(data / "logs", ec)) {
      text += testing::read_file(entry.path());
    }
    return text;
  }
  // Waits until the graph's nodes file holds `text`.
  bool wait_for_node(const std::string& text, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (nodes_text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(PostTurnExtraction, TheTurnsTeachingProseEntersTheKnowledgeGraph) {
  // Subscribed before the message, so that no event of the run is missed.
  auto app_events = open_get_stream("/api/events");
  ASSERT_TRUE(app_events);
  ASSERT_EQ(app_events->head().status, 200);

  FakeAnswer extractor;
  extractor.body_for = [](const Json& request) {
    const Json proposition = {{"id", "p1"},
                              {"name", "Photosynthesis"},
                              {"statement", kStatement},
                              {"aliases", Json::array({"photosynthesis"})},
                              {"messageId", passage_id(request)}};
    return submit_call(Json{{"propositions", Json::array({proposition})}, {"chains", Json::array()}}).body;
  };
  model.push(ModelCaller::extractor, std::move(extractor));
  model.push(ModelCaller::auditor, submit_call(Json{{"links", Json::array()}}));

  const std::string teaching = long_teaching_reply();
  auto events = send_and_follow(text_input("How do plants make their food?"), reply({teaching}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "done");

  const bool merged = wait_for_node(kStatement, 60s);
  if (!merged) app_events->wait_for("never sent", 2s);  // what came meanwhile, for the message below
  ASSERT_TRUE(merged)
      << "extractor requests: " << model.completions(ModelCaller::extractor).size()
      << ", auditor requests: " << model.completions(ModelCaller::auditor).size() << "\nserver log:\n"
      << server_log() << "\napplication events:\n" << app_events->raw_body();
  EXPECT_TRUE(app_events->wait_for("event: activity-changed", kStartLimit)) << app_events->raw_body();

  // The extractor read the reply under its message's label, and the auditor judged the one
  // proposition it submitted.
  const auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 2u);
  const std::string reply_id = messages[1]["id"];
  auto extractions = model.completions(ModelCaller::extractor);
  ASSERT_EQ(extractions.size(), 1u);
  EXPECT_EQ(passage_id(extractions[0]), reply_id);
  EXPECT_THAT(extractions[0]["messages"].dump(), HasSubstr("rubisco attaches each carbon dioxide"));
  auto audits = model.completions(ModelCaller::auditor);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_THAT(audits[0]["messages"].dump(), HasSubstr(kStatement));
  // The node is anchored at the reply.
  EXPECT_THAT(nodes_text(), HasSubstr(reply_id));
}

}  // namespace
}  // namespace corvanel::e2e
