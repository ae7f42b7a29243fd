/*
 * Runs a render program as a child process and checks the PNG or the error text that comes back.
 * Tests of real drawing use the program of this build and decode its output; others put a small
 * shell script or a missing file in its place to provoke one chosen failure. For time limits and
 * cancellation, start() leaves the render running on the runtime while the test thread waits for a
 * pid file, and only then advances the clock or cancels. Scripts and data files live in the
 * fixture's own temporary directory.
 */
#include "base/image/svg_render.h"

#include "base/async/runtime.h"
#include "base/png_pixels.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace corvanel::base::image {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using corvanel::testing::decode_png;
using corvanel::testing::read_binary_file;
using corvanel::testing::pngcheck_complaint;
using corvanel::testing::TempDir;

void write_file(const stdfs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// A shell script standing in for the render program, made executable.
stdfs::path script(const TempDir& dir, std::string_view name, std::string_view body) {
  const stdfs::path file = dir / name;
  // write_file has closed its stream by the time it returns; Linux refuses to execute a file that
  // is still open for writing.
  write_file(file, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(file.c_str(), 0755);
  return file;
}

// Whether the process is gone: no such process, or a zombie that nobody has reaped yet.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the last
  // `)` is the one that ends it. In `4242 (sleep) Z 1` the state letter follows two characters
  // after it.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool eventually(const std::function<bool()>& condition) {
  // The condition is tried at once and then every 10 ms, for about ten seconds in all.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class SvgRenderTest : public ::testing::Test {
 protected:
  std::expected<std::string, std::string> render(std::string svg, SvgRenderLimits limits = {}) {
    // Blocks until the render is over, with a signal that nobody cancels.
    return rt.block_on(render_svg_png(program(), std::move(svg), CancelSignal(), limits));
  }

  // The render program of this build, found the way the product finds it.
  static stdfs::path program() {
    auto found = find_svg_render_program();
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value. The
    // fallback path lets the caller go on to an ordinary render error.
    EXPECT_TRUE(found) << found.error();
    return found.value_or(stdfs::path("/nonexistent"));
  }

  std::future<std::expected<std::string, std::string>> start(stdfs::path fake, std::string svg, CancelSignal cancel,
                                                             const Clock& clock) {
    // Returns at once with a future, so the test thread stays free to advance the clock or cancel
    // while the render runs on the runtime's threads. The clock comes by reference and must stay
    // alive until the future is ready.
    return boost::asio::co_spawn(new_strand(rt.executor()),
                                 render_svg_png(std::move(fake), std::move(svg), std::move(cancel), {}, clock),
                                 boost::asio::use_future);
  }

  TempDir dir;
  // Declared after `dir` and so destroyed before it: the runtime is gone by the time the directory
  // is.
  Runtime rt{2};
};

TEST_F(SvgRenderTest, SizesComeFromTheDocumentAndNeverExceed4096PixelsASide) {
  struct Case {
    const char* svg;
    int width;
    int height;
  };
  // One inch and 72 points are both 96 pixels. A percentage size falls back to the viewBox, and no
  // size at all gives 800 by 600; a width of 500 alone keeps that shape, 500 * 600 / 800 = 375.
  // 10000 by 5000 shrinks by 0.4096 to 4096 by 2048, and a height of 3 shrunk to about 0.41 is
  // held at 1.
  const Case cases[] = {
      {R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50"/>)", 100, 50},
      {R"(<svg xmlns="http://www.w3.org/2000/svg" width="1in" height="72pt"/>)", 96, 96},
      {R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 320 200"/>)", 320, 200},
      {R"(<svg xmlns="http://www.w3.org/2000/svg" width="100%" height="100%" viewBox="0,0,40,30"/>)", 40, 30},
      {R"(<svg xmlns="http://www.w3.org/2000/svg"/>)", 800, 600},
      {R"(<svg xmlns="http://www.w3.org/2000/svg" width="500"/>)", 500, 375},
      // Too large: scaled down whole, so the figure keeps its proportions.
      {R"(<svg xmlns="http://www.w3.org/2000/svg" width="10000" height="5000"/>)", 4096, 2048},
      {R"(<svg xmlns="http://www.w3.org/2000/svg" width="30000" height="3"/>)", 4096, 1},
  };
  for (const Case& c : cases) {
    auto png = render(c.svg);
    ASSERT_TRUE(png) << c.svg << ": " << png.error();
    auto pixels = decode_png(*png);
    ASSERT_TRUE(pixels) << c.svg;
    EXPECT_EQ(pixels->width, c.width) << c.svg;
    EXPECT_EQ(pixels->height, c.height) << c.svg;
    EXPECT_EQ(pngcheck_complaint(*png, dir.path()), "") << c.svg;
  }
}

TEST_F(SvgRenderTest, DrawsOnWhite) {
  // The rectangle covers only columns 10 to 19, so the pixel at x = 2 shows the background and the
  // one at x = 15 the fill. The background must be opaque white, not transparent.
  auto png = render(R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10">
    <rect x="10" width="10" height="10" fill="#ff0000"/></svg>)");
  ASSERT_TRUE(png) << png.error();
  auto pixels = decode_png(*png);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->at(2, 5), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(pixels->at(15, 5), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
}

// The document is read from memory with no base location: nothing outside it is loaded,
// whether named by an absolute file address, a relative one, a style sheet or an entity.
TEST_F(SvgRenderTest, RefusesEverythingOutsideTheDocument) {
  // The renderer itself makes the red picture, which also shows that red does come out when the
  // drawing is inside the document.
  auto red = render(R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="40" height="40" fill="#ff0000"/></svg>)");
  ASSERT_TRUE(red) << red.error();
  write_file(dir / "red.png", *red);
  write_file(dir / "red.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect id="r" width="40" height="40" fill="#ff0000"/></svg>)");
  write_file(dir / "red.css", "rect { fill: #ff0000; }");
  write_file(dir / "secret.txt", "SECRET");
  const std::string file_url = "file://" + dir.path().string();

  // Each target exists and would turn the middle of the picture red if it were loaded. The last
  // one brings a white rectangle of its own, which the imported rule would recolour, since a style
  // rule wins over a fill attribute.
  const std::string references[] = {
      R"(<image href=")" + file_url + R"(/red.png" width="40" height="40"/>)",
      R"(<image xlink:href="red.png" width="40" height="40"/>)",
      R"(<use href=")" + file_url + R"(/red.svg#r"/>)",
      R"(<style>@import url(")" + file_url + R"(/red.css");</style><rect width="40" height="40" fill="#ffffff"/>)",
  };
  for (const std::string& reference : references) {
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="40" height="40">)" +
                            reference + "</svg>";
    auto png = render(svg);
    ASSERT_TRUE(png) << reference << ": " << png.error();
    auto pixels = decode_png(*png);
    ASSERT_TRUE(pixels);
    // The render still succeeds: an outside reference is left undrawn and is no error.
    EXPECT_EQ(pixels->at(20, 20), (std::array<std::uint8_t, 4>{255, 255, 255, 255})) << reference;
  }

  const std::string entity = R"(<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY secret SYSTEM ")" + file_url +
                             R"(/secret.txt">]><svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><text y="20">&secret;</text></svg>)";
  auto refused = render(entity);
  // Unlike the references above, the external entity makes the whole document fail, and the
  // message must not quote the file's text.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the SVG could not be read: ")) << refused.error();
  EXPECT_EQ(refused.error().find("SECRET"), std::string::npos);
}

TEST_F(SvgRenderTest, RefusalsSayWhy) {
  auto not_svg = render("this is not XML");
  ASSERT_FALSE(not_svg);
  EXPECT_TRUE(not_svg.error().starts_with("the SVG could not be read: ")) << not_svg.error();

  auto empty = render("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "the SVG is empty");

  // The limit is 8 * 1024 * 1024 = 8388608 bytes, so one byte more is the smallest size refused.
  auto huge = render(std::string(kMaxSvgBytes + 1, ' '));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "the SVG is too large: 8388609 bytes (at most 8388608)");

  auto missing = rt.block_on(render_svg_png(dir / "absent", "<svg/>", CancelSignal()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the SVG renderer could not start: " + (dir / "absent").string() + ": No such file or directory");

  // `cat` sends the SVG straight back and exits with 0, so success alone is not enough: the output
  // has to be a PNG.
  auto garbage = rt.block_on(render_svg_png(script(dir, "echo", "cat"), "<svg/>", CancelSignal()));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "the SVG renderer produced no PNG");

  // The script reads its input to the end and prints nothing, which leaves the exit code as the
  // only thing to report.
  auto silent = rt.block_on(render_svg_png(script(dir, "fail", "cat >/dev/null; exit 3"), "<svg/>", CancelSignal()));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "the SVG renderer failed with exit code 3");
}

// The program renders what a model wrote: it sees where the fonts are, not the core's secrets.
TEST_F(SvgRenderTest, TheProgramSeesNoSecretOfTheCore) {
  ::setenv("ANTHROPIC_API_KEY", "sk-test-secret", 1);
  ::setenv("XDG_CACHE_HOME", "/tmp/fonts-cache", 1);
  // `:-none` prints none when the variable is unset or empty. The script writes to standard error
  // and fails, and that text comes back as the render's error, which is how the test sees the
  // child's environment.
  const stdfs::path tell = script(dir, "tell", "echo \"key=${ANTHROPIC_API_KEY:-none} cache=$XDG_CACHE_HOME\" >&2; exit 1");
  auto told = rt.block_on(render_svg_png(tell, "<svg/>", CancelSignal()));
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("XDG_CACHE_HOME");
  // Both variables are unset before this line because a failed ASSERT leaves the test at once and
  // would let them reach later tests.
  ASSERT_FALSE(told);
  EXPECT_EQ(told.error(), "key=none cache=/tmp/fonts-cache");
}

// The address-space limit holds: an image that needs more memory than the limit allows is
// not drawn, and the failure says so instead of returning an image.
TEST_F(SvgRenderTest, AMemoryLimitStopsARenderThatNeedsMore) {
  // One picture of 4096 by 4096 pixels at four bytes each takes 64 MiB, before any buffers of the
  // two blurs and the offset.
  const std::string svg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="4096" height="4096">
    <filter id="f"><feGaussianBlur stdDeviation="40"/><feOffset dx="3"/><feGaussianBlur stdDeviation="40"/></filter>
    <rect width="4096" height="4096" fill="#336699" filter="url(#f)"/></svg>)svg";
  auto bounded = render(svg, SvgRenderLimits{std::chrono::seconds(20), 200});
  ASSERT_FALSE(bounded);
  // The wording is left open; only an empty message would be wrong.
  EXPECT_FALSE(bounded.error().empty());

  // The same limit must let a small picture through, or the failure above could just mean that the
  // program can't start under it.
  auto small = render(R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>)", SvgRenderLimits{std::chrono::seconds(20), 200});
  EXPECT_TRUE(small) << small.error();
}

// A program that never answers (and never reads its input, so the write of a large document
// stalls too) is killed with everything it started once the time limit passes.
TEST_F(SvgRenderTest, TheTimeLimitKillsTheRenderAndWhatItStarted) {
  const stdfs::path pid_file = dir / "pid";
  // The shell starts `sleep` in the background, writes down that process's id and waits. The id
  // belongs to a grandchild of the test, so its end shows that more than the shell was killed.
  const stdfs::path hang = script(dir, "hang", "sleep 600 &\necho $! > '" + pid_file.string() + "'\nwait");
  ManualClock clock;
  // 1 MiB is far more than the 64 KiB a Linux pipe holds by default, so the write can't finish
  // while nobody reads.
  auto rendered = start(hang, std::string(1 << 20, ' '), CancelSignal(), clock);
  ASSERT_TRUE(eventually([&] { return !read_binary_file(pid_file).empty(); }));
  const pid_t sleeper = std::stoi(read_binary_file(pid_file));
  // The render must already be waiting on the clock before time moves. The advance of 20 s then
  // reaches the default limit named in the message, without a real wait.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(20s);
  auto result = rendered.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the render did not finish within 20 s and was stopped");
  // The process may take a moment to disappear after the result is in, so its end is polled.
  EXPECT_TRUE(eventually([&] { return process_gone(sleeper); }));
}

TEST_F(SvgRenderTest, CancellingKillsTheRender) {
  const stdfs::path pid_file = dir / "pid";
  // `exec` replaces the shell, so the id written from `$$` is that of the sleeping program itself.
  const stdfs::path hang = script(dir, "hang", "echo $$ > '" + pid_file.string() + "'\nexec sleep 600");
  // This clock is never advanced, so the time limit can't be what ends the render.
  ManualClock clock;
  CancelSignal cancel;
  auto rendered = start(hang, "<svg/>", cancel, clock);
  ASSERT_TRUE(eventually([&] { return !read_binary_file(pid_file).empty(); }));
  const pid_t child = std::stoi(read_binary_file(pid_file));
  // The render was started with its own copy of the signal, so cancelling this one has to reach
  // that copy.
  cancel.cancel();
  auto result = rendered.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the render was cancelled");
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));

  // Cancelled before it starts: nothing is started.
  auto late = rt.block_on(render_svg_png(dir / "absent", "<svg/>", cancel));
  ASSERT_FALSE(late);
  // The path does not exist, so an attempt to start it would have given the could-not-start
  // message instead.
  EXPECT_EQ(late.error(), "the render was cancelled");
}

}  // namespace
}  // namespace corvanel::base::image
