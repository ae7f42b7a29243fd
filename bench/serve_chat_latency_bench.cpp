// A chat message end to end over real sockets: the real corvanel_serve on a data folder of
// stored chats of 40, 500 and 2,000 messages, the learner's OpenAI-compatible endpoint played by a
// scripted model on 127.0.0.1 whose first text comes 5 ms after the request (then three more
// pieces 10 ms apart), and a Node client (serve_chat_latency.mjs) that posts POST /api/chat and
// then reads GET /api/chats/{id}/stream with the `eventsource` package until the turn's end,
// several messages one after the other into each chat, as a learner sends them: the chats grow
// by those turns up to 40, 500 and 2,000 messages. The sizes take turns message by message, so
// that a change in the machine's load meanwhile weighs on both alike. Prints, per chat size,
// the medians of the POST's answer time and of the time from the POST to the first
// "message-update" carrying the reply's text, for the messages that follow one into the same
// chat and, apart, for a chat's first message (a chat the server has not read yet); then the
// server's processor time while idle.
// Goals at 500 messages: POST under 5 ms, first text under 12 ms, at most 1.3x the 40-message
// figures; at 2,000, the first text within 1.5x the 500-message figure (what a turn measures of
// its chat grows with the chat at most, so that growth shows here).
//   serve_chat_latency_bench [server program ...]   (default: this tree's corvanel_serve)
// Several programs are measured one after the other in the same run (before/after).
// BENCH_ROUNDS: chats per chat size and program (default 24). BENCH_POSTS: messages into each
// (default 8). BENCH_VERBOSE: the servers' logs. BENCH_STAGES: the model and the client print
// "STAGE <steady-clock microseconds> <what>" lines (the model's to standard error), to line
// up with a server built to print its own.
#include "e2e/process.h"
#include "sample_chat.h"
#include "store/session/store.h"
#include "support/fake_http_server.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace corvanel;
using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr const char* kModel = "bench-model";
const bool kStages = std::getenv("BENCH_STAGES") != nullptr;

// The system-wide steady clock, as the client's process.hrtime reads it.
void stage(const char* what) {
  if (!kStages) return;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
  std::fprintf(stderr, "STAGE %lld %s\n", static_cast<long long>(us.count()), what);
}
const std::vector<std::size_t> kSizes = {40, 500, 2000};

asio::awaitable<void> wait_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The system prompt's text at the head of a chat-completions body, up to its end or the
// body's: the background callers are told apart by how theirs begins, which a model server
// sees without reading a long chat's messages.
std::string_view system_prompt_of(std::string_view body) {
  constexpr std::string_view messages = "\"messages\":[{\"role\":\"system\",\"content\":\"";
  // The model's settings come before the messages: a few hundred bytes.
  const std::size_t at = body.substr(0, 4096).find(messages);
  if (at == std::string_view::npos) return {};
  return body.substr(at + messages.size());
}

bool is_background_call(std::string_view body) {
  const std::string_view system = system_prompt_of(body);
  return system.starts_with("You name learning sessions") || system.starts_with("You sort learning sessions") ||
         system.starts_with("You are compacting a long learning conversation");
}

// The learner's endpoint: one listed model; the turn's answer streams its first text 5 ms
// after the request; the background callers (titles, subjects) get a short answer at once.
asio::awaitable<void> serve_model(testing::FakeExchange& ex) {
  const testing::FakeHeaders json_type{{"Content-Type", "application/json"}};
  const testing::FakeHeaders stream_type{{"Content-Type", "text/event-stream"}};
  if (ex.request().target.ends_with("/models")) {
    std::string models = R"({"data":[{"id":"bench-model"}]})";
    co_await ex.respond(200, std::move(models), json_type);
    co_return;
  }
  if (is_background_call(ex.request().body)) {
    std::string canned = testing::chat_completions_stream(
        {.text = {R"({"kind": "course", "discipline": "physics", "book": null})"}});
    co_await ex.respond(200, std::move(canned), stream_type);
    co_return;
  }
  stage("model.request");
  const std::vector<std::string> pieces = {"Light ", "is ", "a ", "wave."};
  const std::string stream = testing::chat_completions_stream({.text = pieces, .input_tokens = 1300, .output_tokens = 4});
  co_await ex.start_chunks(200, stream_type);
  // Event by event; the first that carries text waits 5 ms from the request, the others 10 ms.
  bool texted = false;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t end = stream.find("\n\n", at) + 2;
    const std::string event = stream.substr(at, end - at);
    at = end;
    if (event.find("\"content\":\"") != std::string::npos && event.find("\"content\":\"\"") == std::string::npos) {
      co_await wait_for(texted ? 10ms : 5ms);
      texted = true;
    }
    co_await ex.chunk(event);
    if (texted && event.find("Light") != std::string::npos) stage("model.first_text_sent");
  }
  co_await ex.end_chunks();
}

// Each turn adds the learner's message and the reply.
constexpr std::size_t kMessagesPerTurn = 2;

std::string chat_id(std::size_t size, std::size_t program, int round) {
  return "chat_lat_" + std::to_string(size) + "_" + std::to_string(program) + "_" + std::to_string(round);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Processor time of every thread of the process so far, from the scheduler's nanosecond counts.
std::uint64_t process_cpu_ns(pid_t pid) {
  std::uint64_t ns = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::istringstream fields(read_text(task.path() / "schedstat"));
    std::uint64_t run = 0;
    fields >> run;
    ns += run;
  }
  return ns;
}

std::string load_average() {
  std::istringstream fields(read_text("/proc/loadavg"));
  std::string one, five, fifteen;
  fields >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Samples {
  std::vector<double> post;   // until POST /api/chat answered, ms
  std::vector<double> first;  // until the first reply text, ms
};

void add_numbers(std::vector<double>& out, const std::string& list) {
  std::istringstream items(list);
  for (std::string item; std::getline(items, item, ',');) out.push_back(std::stod(item));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The chats of both sizes, `rounds` of each, stored short of their size by what `posts` turns
// add, and settings without knowledge-map extraction, whose model calls would run beside the
// next message's; the models are set through the routes by the client.
bool store_chats(const std::filesystem::path& data, std::size_t program, int rounds, int posts) {
  std::filesystem::create_directories(data);
  store::session::ChatStore chats(data);
  std::ofstream(data / "settings.json") << R"({"graph":{"enabled":false}})";
  std::mt19937 rng(7);
  for (std::size_t size : kSizes) {
    auto sample = bench::sample_teaching_chat(size - kMessagesPerTurn * static_cast<std::size_t>(posts), rng);
    sample.title = "Light and waves";
    sample.title_source = store::session::TitleSource::generated;
    // Every reply counts its call, as the model reported it: the context stays under the
    // compaction limit, so no admission here waits for a summary.
    for (auto& message : sample.messages) {
      auto* reply = std::get_if<store::session::AssistantMessage>(&message);
      if (reply != nullptr && !reply->usage) reply->usage = Json{{"inputTokens", 1300u}, {"outputTokens", 40u}};
    }
    for (int round = 0; round < rounds; ++round) {
      sample.id = chat_id(size, program, round);
      if (!chats.save_session(sample)) {
        std::fprintf(stderr, "could not store %s\n", sample.id.c_str());
        return false;
      }
    }
  }
  return true;
}

struct Served {
  e2e::Child child;
  std::uint16_t port;
  std::string token;
};

// The program on the folder, with a device token minted for the client.
std::optional<Served> start_server(const std::filesystem::path& program, const std::filesystem::path& data) {
  auto added = e2e::run(program, {"--data-dir", data.string(), "--add-device", "bench"});
  std::smatch match;
  if (added.code != 0 || !std::regex_search(added.out, match, std::regex("cvd_[0-9a-f]{64}"))) {
    std::fprintf(stderr, "%s --add-device failed: %s%s\n", program.c_str(), added.out.c_str(), added.err.c_str());
    return std::nullopt;
  }
  // A port found free may be taken before the server binds it: then another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint16_t port = testing::free_loopback_port();
    auto child = e2e::Child::start(program, {"--data-dir", data.string(), "--host", "127.0.0.1", "--port",
                                             std::to_string(port)},
                                   {{"NO_COLOR", "1"}});
    if (child.wait_for_stdout(std::string(e2e::kBannerEnd), 20s)) return Served{std::move(child), port, match.str()};
  }
  std::fprintf(stderr, "%s did not start\n", program.c_str());
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> programs;
  for (int i = 1; i < argc; ++i) programs.emplace_back(argv[i]);
  if (programs.empty()) programs.emplace_back(std::filesystem::path(CORVANEL_BINARY_DIR) / "src" / "corvanel_serve");
  if (!std::filesystem::exists(std::filesystem::path(CORVANEL_SOURCE_DIR) / "tests/peers/node_modules/eventsource")) {
    std::printf("skipped: the Node peers are not installed (cd tests/peers && npm ci)\n");
    return 0;
  }
  const int rounds = std::getenv("BENCH_ROUNDS") != nullptr ? std::atoi(std::getenv("BENCH_ROUNDS")) : 24;
  const int posts = std::clamp(std::getenv("BENCH_POSTS") != nullptr ? std::atoi(std::getenv("BENCH_POSTS")) : 8, 1,
                               static_cast<int>(kSizes.front() / kMessagesPerTurn));

  testing::FakeHttpServer model([](testing::FakeExchange& ex) -> asio::awaitable<void> { co_await serve_model(ex); });
  testing::TempDir dir;
  std::printf("load average at the start: %s\n", load_average().c_str());

  // Every program's server runs for the whole benchmark on a folder of its own.
  std::vector<Served> servers;
  for (std::size_t p = 0; p < programs.size(); ++p) {
    const auto data = dir.path() / ("data" + std::to_string(p));
    if (!store_chats(data, p, rounds, posts)) return 1;
    auto served = start_server(programs[p], data);
    if (!served) return 1;
    servers.push_back(std::move(*served));
  }

  // In blocks of a few chats, the programs take turns, so that a machine whose load changes
  // meanwhile weighs on each alike.
  constexpr int kBlock = 2;
  const auto script = std::filesystem::path(CORVANEL_SOURCE_DIR) / "bench" / "serve_chat_latency.mjs";
  // By program, chat size and "first" (a chat's first message) or "next" (those after it).
  std::map<std::tuple<std::size_t, std::size_t, std::string>, Samples> samples;
  for (int first = 0; first < rounds; first += kBlock) {
    for (std::size_t turn = 0; turn < servers.size(); ++turn) {
      // Which program goes first alternates from block to block.
      const std::size_t p = (turn + static_cast<std::size_t>(first / kBlock)) % servers.size();
      std::string sets;
      for (std::size_t size : kSizes) {
        std::string ids;
        for (int round = first; round < std::min(rounds, first + kBlock); ++round) {
          ids += (ids.empty() ? "" : ",") + chat_id(size, p, round);
        }
        sets += std::to_string(size) + ":" + std::to_string(posts) + ":" + ids + " ";
      }
      auto client = e2e::run("/usr/bin/env", {"node", script.string(), std::to_string(servers[p].port),
                                              servers[p].token, model.url("/v1"), kModel, sets},
                             {}, std::chrono::minutes(10));
      if (client.code != 0) {
        std::fprintf(stderr, "client failed: %s\nserver: %s\n", client.err.c_str(),
                     servers[p].child.stderr_text().c_str());
        return 1;
      }
      std::istringstream lines(client.out);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("STAGE ")) std::printf("%s\n", line.c_str());
        std::istringstream fields(line);
        std::string word, kind, post_times, first_times;
        std::size_t size = 0;
        if (!(fields >> word >> size >> kind >> post_times >> first_times) || word != "SAMPLES") continue;
        add_numbers(samples[{p, size, kind}].post, post_times);
        add_numbers(samples[{p, size, kind}].first, first_times);
      }
    }
  }
  std::printf("load average at the end: %s\n", load_average().c_str());

  for (std::size_t p = 0; p < servers.size(); ++p) {
    std::printf("== %s\n", programs[p].c_str());
    for (const char* kind : {"next", "first"}) {
      const bool next = std::string_view(kind) == "next";
      std::printf("-- %s\n", next ? "messages after the first into the same chat (the chat grows by each turn)"
                                   : "a chat's first message (one the server has not read yet)");
      if (std::ranges::any_of(kSizes, [&](std::size_t size) { return samples[{p, size, kind}].post.empty(); })) {
        std::printf("no samples\n");
        continue;
      }
      for (std::size_t size : kSizes) {
        const Samples& got = samples[{p, size, kind}];
        std::printf("%zu messages: POST /api/chat answered median %.2f ms (best %.2f); first reply text median %.2f "
                    "ms (best %.2f, worst %.2f); %zu turns\n",
                    size, median(got.post), *std::min_element(got.post.begin(), got.post.end()), median(got.first),
                    *std::min_element(got.first.begin(), got.first.end()),
                    *std::max_element(got.first.begin(), got.first.end()), got.post.size());
      }
      auto ratios = [&](std::size_t large_size, std::size_t small_size, const char* goals) {
        const Samples& small = samples[{p, small_size, kind}];
        const Samples& large = samples[{p, large_size, kind}];
        std::printf("%zu over %zu messages: POST %.2fx, first reply text %.2fx%s\n", large_size, small_size,
                    median(large.post) / median(small.post), median(large.first) / median(small.first),
                    next ? goals : "");
      };
      ratios(500, 40, " (goals at 500: POST under 5 ms, first text under 12 ms, at most 1.3x)");
      ratios(2000, 500, " (goal: first text at most 1.5x)");
    }
    // Every turn's background work (titles, post-turn compaction) has ended by now.
    const auto before = process_cpu_ns(servers[p].child.pid());
    std::this_thread::sleep_for(3s);
    const auto idle_ns = process_cpu_ns(servers[p].child.pid()) - before;
    std::printf("idle server: %.3f ms of processor time in 3 s\n", static_cast<double>(idle_ns) / 1e6);
    if (std::getenv("BENCH_VERBOSE") != nullptr) std::printf("server log:\n%s\n", servers[p].child.stderr_text().c_str());
  }
  for (auto& served : servers) {
    served.child.signal(SIGINT);
    (void)served.child.wait_exit(20s);
  }
  return 0;
}
