// A chat message end to end over real sockets: the real corvanel_serve on a data folder of
// stored chats of 40 and 500 messages, the learner's OpenAI-compatible endpoint played by a
// scripted model on 127.0.0.1 whose first text comes 5 ms after the request (then three more
// pieces 10 ms apart), and a Node client (serve_chat_latency.mjs) that posts POST /api/chat and
// then reads GET /api/chats/{id}/stream with the `eventsource` package. Prints, per chat size,
// the medians of the POST's answer time and of the time from the POST to the first
// "message-update" carrying the reply's text; then the server's processor time while idle.
// Goals at 500 messages: POST under 5 ms, first text under 12 ms, at most 1.3x the 40-message
// figures.
//   serve_chat_latency_bench [server program ...]   (default: this tree's corvanel_serve)
// Several programs are measured one after the other in the same run (before/after).
// BENCH_ROUNDS: turns per chat size and program (default 25). BENCH_VERBOSE: the model's
// requests by kind and the server's log. BENCH_STAGES: the model and the client print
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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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
const std::vector<std::size_t> kSizes = {40, 500};

asio::awaitable<void> wait_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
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
  const std::string& body = ex.request().body;
  const bool background = body.find("You name learning sessions") != std::string::npos ||
                          body.find("You sort learning sessions") != std::string::npos ||
                          body.find("You are compacting a long learning conversation") != std::string::npos;
  if (background) {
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> programs;
  for (int i = 1; i < argc; ++i) programs.emplace_back(argv[i]);
  if (programs.empty()) programs.emplace_back(std::filesystem::path(CORVANEL_BINARY_DIR) / "src" / "corvanel_serve");
  if (!std::filesystem::exists(std::filesystem::path(CORVANEL_SOURCE_DIR) / "tests/peers/node_modules/eventsource")) {
    std::printf("skipped: the Node peers are not installed (cd tests/peers && npm ci)\n");
    return 0;
  }
  const int rounds = std::getenv("BENCH_ROUNDS") != nullptr ? std::atoi(std::getenv("BENCH_ROUNDS")) : 25;

  testing::FakeHttpServer model([](testing::FakeExchange& ex) -> asio::awaitable<void> { co_await serve_model(ex); });
  testing::TempDir dir;

  std::printf("load average at the start: %s\n", load_average().c_str());
  for (std::size_t p = 0; p < programs.size(); ++p) {
    const auto data = dir.path() / ("data" + std::to_string(p));
    {
      std::filesystem::create_directories(data);
      store::session::ChatStore chats(data);
      // No knowledge-map extraction after the turns: its model calls would run beside the next
      // message's; the models are set through the routes below.
      std::ofstream(data / "settings.json") << R"({"graph":{"enabled":false}})";
      std::mt19937 rng(7);
      for (std::size_t size : kSizes) {
        auto sample = bench::sample_teaching_chat(size, rng);
        sample.title = "Light and waves";
        sample.title_source = store::session::TitleSource::generated;
        // Every reply counts its call, as the model reported it: the context stays under the
        // compaction limit, so no admission here waits for a summary.
        for (auto& message : sample.messages) {
          auto* reply = std::get_if<store::session::AssistantMessage>(&message);
          if (reply != nullptr && !reply->usage) reply->usage = Json{{"inputTokens", 1300u}, {"outputTokens", 40u}};
        }
        for (int round = 0; round < rounds; ++round) {
          sample.id = chat_id(size, p, round);
          if (!chats.save_session(sample)) {
            std::fprintf(stderr, "could not store %s\n", sample.id.c_str());
            return 1;
          }
        }
      }
    }
    auto added = e2e::run(programs[p], {"--data-dir", data.string(), "--add-device", "bench"});
    std::smatch match;
    if (added.code != 0 || !std::regex_search(added.out, match, std::regex("cvd_[0-9a-f]{64}"))) {
      std::fprintf(stderr, "%s --add-device failed: %s%s\n", programs[p].c_str(), added.out.c_str(), added.err.c_str());
      return 1;
    }
    const std::string token = match.str();
    std::optional<e2e::Child> server;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 3 && !server; ++attempt) {
      port = testing::free_loopback_port();
      server.emplace(e2e::Child::start(programs[p], {"--data-dir", data.string(), "--host", "127.0.0.1", "--port",
                                                     std::to_string(port)},
                                       {{"NO_COLOR", "1"}}));
      if (!server->wait_for_stdout(std::string(e2e::kBannerEnd), 20s)) server.reset();
    }
    if (!server) {
      std::fprintf(stderr, "%s did not start\n", programs[p].c_str());
      return 1;
    }

    std::string sets;
    for (std::size_t size : kSizes) {
      std::string ids;
      for (int round = 0; round < rounds; ++round) ids += (ids.empty() ? "" : ",") + chat_id(size, p, round);
      sets += std::to_string(size) + ":" + ids + " ";
    }
    const auto script = std::filesystem::path(CORVANEL_SOURCE_DIR) / "bench" / "serve_chat_latency.mjs";
    auto client = e2e::run("/usr/bin/env", {"node", script.string(), std::to_string(port), token,
                                            model.url("/v1"), kModel, sets},
                           {}, std::chrono::minutes(10));
    std::printf("== %s (load average %s)\n%s", programs[p].c_str(), load_average().c_str(), client.out.c_str());
    if (client.code != 0) {
      std::fprintf(stderr, "client failed: %s\nserver: %s\n", client.err.c_str(), server->stderr_text().c_str());
      return 1;
    }
    // Every turn's background work (titles, post-turn compaction) has ended by now.
    std::this_thread::sleep_for(2s);
    const auto before = process_cpu_ns(server->pid());
    std::this_thread::sleep_for(3s);
    const auto idle_ns = process_cpu_ns(server->pid()) - before;
    std::printf("idle server: %.3f ms of processor time in 3 s\n", static_cast<double>(idle_ns) / 1e6);
    if (std::getenv("BENCH_VERBOSE") != nullptr) {
      std::map<std::string, int> kinds;
      for (const auto& request : model.requests()) { const auto at = request.body.find("\"content\":"); ++kinds[request.body.substr(at == std::string::npos ? 0 : at, 100)]; }
      for (const auto& [kind, n] : kinds) std::printf("model request x%d: %s\n", n, kind.c_str());
      std::printf("server log:\n%s\n", server->stderr_text().c_str());
    }
    server->signal(SIGINT);
    (void)server->wait_exit(20s);
  }
  return 0;
}
