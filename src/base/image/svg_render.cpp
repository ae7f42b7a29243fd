#include "base/image/svg_render.h"

#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "base/image/helper_dirs.h"
#include "platform/child_process.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace corvanel::base::image {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// The program's refusal is one line; more is not read.
constexpr std::size_t kMaxRenderErrorBytes = 4096;

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1A\n", 8);

// What came back from the program before its output ended.
struct Exchange {
  std::string png;
  std::string error;
  bool png_too_large = false;
  // Cut short by the time limit or the cancellation: the race keeps a result that its loser
  // still produced, so the exchange says so itself.
  bool interrupted = false;
};

void note_interruption(const boost::system::error_code& error, bool& interrupted) {
  if (error == asio::error::operation_aborted) interrupted = true;
}

// Writes the whole document, then closes the socket so that the program sees the end of
// its input. A program that stopped reading (it refused the document) ends the write early:
// what it says on its standard error tells why.
asio::awaitable<void> feed(asio::local::stream_protocol::socket input, const std::string& svg, bool& interrupted) {
  boost::system::error_code error;
  co_await asio::async_write(input, asio::buffer(svg), asio::redirect_error(asio::use_awaitable, error));
  note_interruption(error, interrupted);
  input.close(error);
}

// Reads to the end, keeping at most `max` bytes; `over` is set when more came. Reading goes
// on past the cap so that the program is never stuck on a full pipe.
asio::awaitable<void> drain(asio::posix::stream_descriptor output, std::string& into, std::size_t max, bool* over,
                            bool& interrupted) {
  char buffer[65536];
  for (;;) {
    boost::system::error_code error;
    const std::size_t got =
        co_await output.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (got > 0) {
      const std::size_t room = max - std::min(max, into.size());
      into.append(buffer, std::min(room, got));
      if (got > room && over != nullptr) *over = true;
    }
    if (error) {
      note_interruption(error, interrupted);
      co_return;
    }
  }
}

asio::awaitable<Exchange> talk_to(platform::ChildProcess& child, const std::string& svg) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // asio owns copies of the descriptors; the child's handle closes its own at once.
  platform::UniqueFd in = child.take_stdin();
  platform::UniqueFd out = child.take_stdout();
  platform::UniqueFd err = child.take_stderr();
  asio::local::stream_protocol::socket input(ex, asio::local::stream_protocol(), platform::dup_close_on_exec(in.get()));
  asio::posix::stream_descriptor output(ex, platform::dup_close_on_exec(out.get()));
  asio::posix::stream_descriptor errors(ex, platform::dup_close_on_exec(err.get()));
  in.reset();
  out.reset();
  err.reset();
  Exchange result;
  bool fed_interrupted = false;
  bool out_interrupted = false;
  bool err_interrupted = false;
  co_await (feed(std::move(input), svg, fed_interrupted) &&
            drain(std::move(output), result.png, kMaxRenderedPngBytes, &result.png_too_large, out_interrupted) &&
            drain(std::move(errors), result.error, kMaxRenderErrorBytes, nullptr, err_interrupted));
  result.interrupted = fed_interrupted || out_interrupted || err_interrupted;
  co_return result;
}

// What the render program may see of the core's environment: where the fonts, their
// configuration and caches are, and the locale; never the keys and tokens the core may hold.
std::vector<std::string> render_environment() {
  static constexpr std::string_view kPassed[] = {
      "HOME",          "PATH",           "LANG",           "LC_ALL",          "LC_CTYPE",
      "TMPDIR",        "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME",
      "XDG_DATA_DIRS", "FONTCONFIG_FILE", "FONTCONFIG_PATH", "FONTCONFIG_SYSROOT"};
  std::vector<std::string> variables;
  for (std::string_view name : kPassed) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) variables.push_back(key + "=" + value);
  }
  return variables;
}

std::string first_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  text = text.substr(0, end);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text);
}

std::string signal_name(int number) {
  const char* name = ::sigabbrev_np(number);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(number);
}

// The answer once the program has ended by itself.
std::expected<std::string, std::string> judge(Exchange exchange, platform::ChildExit exit) {
  const std::string said = first_line(exchange.error);
  if (exit.signal != 0) {
    std::string text = "the SVG renderer ended abnormally (" + signal_name(exit.signal) +
                       "; a render may use at most its memory limit)";
    if (!said.empty()) text += ": " + said;
    return std::unexpected(std::move(text));
  }
  if (exit.code != 0) {
    if (!said.empty()) return std::unexpected(said);
    return std::unexpected("the SVG renderer failed with exit code " + std::to_string(exit.code));
  }
  if (exchange.png_too_large) {
    return std::unexpected("the rendered PNG is larger than " + std::to_string(kMaxRenderedPngBytes) + " bytes");
  }
  if (!exchange.png.starts_with(kPngSignature)) return std::unexpected(std::string("the SVG renderer produced no PNG"));
  return std::move(exchange.png);
}

}  // namespace

std::expected<stdfs::path, std::string> find_svg_render_program() {
  const std::vector<stdfs::path> dirs = image_helper_dirs();
  std::string looked;
  for (const stdfs::path& dir : dirs) {
    const stdfs::path file = dir / kSvgRenderProgram;
    if (::access(file.c_str(), X_OK) == 0) return file;
    if (!looked.empty()) looked += ", ";
    looked += dir.string();
  }
  if (looked.empty()) looked = "the running program's folder is unknown";
  return std::unexpected("the SVG render program " + std::string(kSvgRenderProgram) + " is not installed (looked in " +
                         looked + ")");
}

asio::awaitable<std::expected<std::string, std::string>> render_svg_png(stdfs::path program, std::string svg,
                                                                       CancelSignal cancel, SvgRenderLimits limits,
                                                                       const Clock& clock) {
  if (svg.size() > kMaxSvgBytes) {
    co_return std::unexpected("the SVG is too large: " + std::to_string(svg.size()) + " bytes (at most " +
                              std::to_string(kMaxSvgBytes) + ")");
  }
  if (cancel.is_cancelled()) co_return std::unexpected(std::string("the render was cancelled"));
  auto spawned = platform::ChildProcess::spawn(program, {"--memory-limit-mb", std::to_string(limits.memory_mb)},
                                               render_environment());
  if (!spawned) co_return std::unexpected("the SVG renderer could not start: " + spawned.error());
  std::shared_ptr<platform::ChildProcess> child = std::move(*spawned);

  // A cancellation kills the program at once; its output then ends and the race below sees
  // the signal.
  CancelSignal::Registration kill_on_cancel = cancel.on_cancel([child] { child->kill(); });
  auto talk = talk_to(*child, svg);
  auto timed = until_cancelled(with_timeout(std::move(talk), limits.time, clock), cancel);
  std::expected<std::expected<Exchange, TimedOut>, Cancelled> outcome = co_await std::move(timed);
  kill_on_cancel.reset();

  const bool finished = outcome && *outcome && !(*outcome)->interrupted;
  if (!finished) child->kill();
  // A program whose output has ended is exiting, and a killed one ends at once: the wait is short.
  auto reap = [child] { return child->wait(); };
  const platform::ChildExit exit = co_await run_blocking(std::move(reap));
  // Checked first: the kill of a cancellation may have ended the output before the race saw
  // the signal.
  if (!outcome || cancel.is_cancelled()) co_return std::unexpected(std::string("the render was cancelled"));
  if (!finished) {
    co_return std::unexpected("the render did not finish within " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.time).count()) +
                              " s and was stopped");
  }
  co_return judge(std::move(**outcome), exit);
}

}  // namespace corvanel::base::image
