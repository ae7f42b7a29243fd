/*
 * Follows a command line from the raw program arguments to the decision what to run.
 * program_arguments drops the program name, with_serve_flag adds the flag for the console program,
 * parse_serve_args turns the words into one of four results, and decide_serve_mode maps that
 * result to a desktop, server, device, usage or refusal choice. serve_data_dir then picks the
 * folder from the parsed options. The parser tests are mostly tables run through one checking
 * function, where a row states just the fields that differ from default options.
 */
#include "shell/serve_options.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvanel::shell {
namespace {

using Args = std::vector<std::string>;
using Kind = DeviceAction::Kind;

// Turns a parse result into text for failure messages. The alternatives are tried in turn, and the
// final std::get throws if the value is none of those tested before it and not ServeOptions
// either.
std::string describe(const ServeArgs& parsed) {
  if (std::holds_alternative<NotServeMode>(parsed)) return "not serve mode";
  if (auto* refusal = std::get_if<CommandLineRefusal>(&parsed)) return "refusal: " + refusal->text;
  if (std::holds_alternative<UsageAsked>(parsed)) return "usage asked";
  const auto& o = std::get<ServeOptions>(parsed);
  // Quotes a path that is set and prints a bare - for one that is not, so a folder really called
  // "-" can be told from no folder.
  auto path = [](const auto& p) { return p ? "\"" + p->string() + "\"" : std::string("-"); };
  return fmt::format("options: action={} name=\"{}\" host=\"{}\" port={} data-dir={} cert={} key={}",
                     static_cast<int>(o.device_action.kind), o.device_action.name, o.host, o.port, path(o.data_dir),
                     path(o.tls_cert), path(o.tls_key));
}

// The bars show where one argument ends: {"--port", " 80"} prints as [--port| 80], which differs
// from a single word.
std::string joined(const Args& args) { return fmt::format("[{}]", fmt::join(args, "|")); }

// Applies a change to default options and returns them. The parameter is a template in disguise,
// so each lambda can be passed without naming its type.
ServeOptions with(auto change) {
  ServeOptions options;
  change(options);
  return options;
}

// Some refusals end with the usage and others are one sentence alone. Cases of the second kind
// build CommandLineRefusal directly, so the choice between the two is part of what a row checks.
CommandLineRefusal with_usage(const std::string& text) { return {text + "\n" + std::string(kServeUsage)}; }

struct ParseCase {
  Args args;
  ServeArgs expected;
};

// EXPECT lets the remaining rows run after a failure, and the message names the arguments of the
// row that failed.
void check(const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    auto parsed = parse_serve_args(c.args);
    EXPECT_EQ(parsed, c.expected) << joined(c.args) << "\n  got      " << describe(parsed) << "\n  expected "
                                  << describe(c.expected);
  }
}

TEST(ServeUsage, IsTwoLinesWithoutAFinalLineFeed) {
  // The second line is indented by seven spaces, the width of "usage: ", so that both command
  // forms line up.
  EXPECT_EQ(kServeUsage,
            "usage: corvanel --serve [--port 8700] [--host 0.0.0.0] [--data-dir <path>] [--tls-cert <pem> --tls-key "
            "<pem>]\n       corvanel --serve --add-device <name> | --list-devices | --revoke-device <name>");
}

TEST(ParseServeArgs, WithoutServeOptionsTheDesktopRuns) {
  // A word counts as a serve option only if its whole key matches, so "x--port" and "-p" do not.
  // The parser does not refuse such lines: it reports that they are not for the server and leaves
  // the verdict to decide_serve_mode.
  check({
      {{}, NotServeMode{}},
      {{"foo"}, NotServeMode{}},
      {{"-p", "80"}, NotServeMode{}},
      {{"--verbose=1"}, NotServeMode{}},
      {{"--SERVE"}, NotServeMode{}},  // keys are case-sensitive
      {{"x--port"}, NotServeMode{}},
  });
}

TEST(ParseServeArgs, ServeOptionsNeedAStandaloneServeFlag) {
  const auto refusal = with_usage("these options need --serve");
  // "--serve=1" is recognised as a serve option but does not switch serving on; only the bare word
  // does. The missing flag is also reported ahead of an unknown word such as "foo".
  check({
      {{"--port", "80"}, refusal},
      {{"--serve=1"}, refusal},
      {{"--list-devices"}, refusal},
      {{"--data-dir=/x", "foo"}, refusal},
      {{"--tls-cert", "--serve=yes"}, refusal},
  });
}

TEST(ParseServeArgs, ReadsEveryOption) {
  // The flag may stand anywhere, and a repeated option keeps its last value. A joined option is
  // split at its first equals sign, so "--host=a=b" gives "a=b". That form is also the way to pass
  // a value that begins with two dashes, while "-x" works as a separate word. The host is trimmed,
  // even of the wide space U+3000, but folders and device names keep their spaces. A port may have
  // one plus sign and leading zeros: "0009000" is 9000.
  check({
      {{"--serve"}, ServeOptions{}},
      {{"--serve=1", "--serve"}, ServeOptions{}},
      {{"--port", "9000", "--serve"}, with([](auto& o) { o.port = 9000; })},
      {{"--serve", "--port=+443"}, with([](auto& o) { o.port = 443; })},
      {{"--serve", "--port", "0009000"}, with([](auto& o) { o.port = 9000; })},
      {{"--serve", "--port", "1"}, with([](auto& o) { o.port = 1; })},
      {{"--serve", "--port", "65535"}, with([](auto& o) { o.port = 65535; })},
      {{"--serve", "--host", " \texample.org\u3000 "}, with([](auto& o) { o.host = "example.org"; })},
      {{"--serve", "--host", "a", "--host", "b"}, with([](auto& o) { o.host = "b"; })},
      {{"--serve", "--host=--weird"}, with([](auto& o) { o.host = "--weird"; })},
      {{"--serve", "--host=a=b"}, with([](auto& o) { o.host = "a=b"; })},
      {{"--serve", "--data-dir", " /x y "}, with([](auto& o) { o.data_dir = " /x y "; })},
      {{"--serve", "--data-dir="}, with([](auto& o) { o.data_dir = ""; })},
      {{"--serve", "--data-dir", "-"}, with([](auto& o) { o.data_dir = "-"; })},
      {{"--serve", "--data-dir", "-x"}, with([](auto& o) { o.data_dir = "-x"; })},
      {{"--serve", "--data-dir", "a", "--data-dir=b"}, with([](auto& o) { o.data_dir = "b"; })},
      {{"--serve", "--tls-cert", "c.pem", "--tls-key=k.pem"}, with([](auto& o) {
         // Certificate and key are accepted here because both are present; one without the other
         // is refused once all words are read.
         o.tls_cert = "c.pem";
         o.tls_key = "k.pem";
       })},
      {{"--serve", "--add-device", " Laptop "}, with([](auto& o) { o.device_action = {Kind::add, " Laptop "}; })},
      {{"--serve", "--add-device="}, with([](auto& o) { o.device_action = {Kind::add, ""}; })},
      {{"--revoke-device", "phone", "--serve"}, with([](auto& o) { o.device_action = {Kind::revoke, "phone"}; })},
      {{"--serve", "--list-devices=ignored"}, with([](auto& o) { o.device_action = {Kind::list, ""}; })},
      {{"--serve", "--list-devices", "--port", "1234", "--host", "::1"}, with([](auto& o) {
         // A device action does not exclude the server's own options: they are parsed and kept
         // beside it.
         o.device_action = {Kind::list, ""};
         o.port = 1234;
         o.host = "::1";
       })},
  });
}

TEST(ParseServeArgs, RefusesAPortOutsideOneTo65535) {
  // The refused value follows this text exactly as typed, and no usage is added.
  const std::string prefix = "--port must be a number from 1 to 65535, not ";
  // 0 and 65536 lie one step outside the range. The long row of nines does not fit a 64-bit
  // integer and must be refused, not wrapped into range. Spaces are not trimmed as they are for
  // the host, and a plus sign needs a digit right after it. "-1" has a single dash, so it is taken
  // as a value and fails on its number.
  check({
      {{"--serve", "--port", "0"}, CommandLineRefusal{prefix + "0"}},
      {{"--serve", "--port", "65536"}, CommandLineRefusal{prefix + "65536"}},
      {{"--serve", "--port", "99999999999999999999999"}, CommandLineRefusal{prefix + "99999999999999999999999"}},
      {{"--serve", "--port", "-1"}, CommandLineRefusal{prefix + "-1"}},
      {{"--serve", "--port="}, CommandLineRefusal{prefix}},
      {{"--serve", "--port", " 80"}, CommandLineRefusal{prefix + " 80"}},
      {{"--serve", "--port=80 "}, CommandLineRefusal{prefix + "80 "}},
      {{"--serve", "--port", "+"}, CommandLineRefusal{prefix + "+"}},
      {{"--serve", "--port", "++1"}, CommandLineRefusal{prefix + "++1"}},
      {{"--serve", "--port", "8o"}, CommandLineRefusal{prefix + "8o"}},
      {{"--serve", "--port", "\u0661\u0662"}, CommandLineRefusal{prefix + "\u0661\u0662"}},  // non-ASCII digits
  });
}

TEST(ParseServeArgs, RefusesAMissingValue) {
  // A following word that starts with two dashes is the next option, not a value; this holds for a
  // lone "--" too. In "--tls-key --serve" the flag still counts, otherwise the refusal would say
  // that the options need --serve.
  check({
      {{"--serve", "--host"}, with_usage("--host needs a value")},
      {{"--serve", "--host", "--port", "9000"}, with_usage("--host needs a value")},
      {{"--serve", "--port", "--"}, with_usage("--port needs a value")},
      {{"--serve", "--add-device"}, with_usage("--add-device needs a value")},
      {{"--serve", "--revoke-device", "--serve"}, with_usage("--revoke-device needs a value")},
      {{"--serve", "--data-dir"}, with_usage("--data-dir needs a value")},
      {{"--serve", "--tls-cert"}, with_usage("--tls-cert needs a value")},
      {{"--tls-key", "--serve"}, with_usage("--tls-key needs a value")},
      // A host that is only white space is refused without the usage text.
      {{"--serve", "--host=   "}, CommandLineRefusal{"--host needs a value"}},
      {{"--serve", "--host", "\u3000"}, CommandLineRefusal{"--host needs a value"}},
  });
}

TEST(ParseServeArgs, RefusesUnknownOptions) {
  // Only a word with two leading dashes is cut at the equals sign for the message: "--bogus=1" is
  // named "--bogus", but "-x=1" and "x=1" are named whole. --list-devices takes no following
  // value, so "phone" after it is a stray word.
  check({
      {{"--serve", "extra"}, with_usage("unknown option extra for --serve")},
      {{"--serve", "--bogus=1"}, with_usage("unknown option --bogus for --serve")},
      {{"--serve", "-p"}, with_usage("unknown option -p for --serve")},
      {{"--serve", "-x=1"}, with_usage("unknown option -x=1 for --serve")},
      {{"--serve", "x=1"}, with_usage("unknown option x=1 for --serve")},
      {{"--serve", "--PORT", "1"}, with_usage("unknown option --PORT for --serve")},
      {{"--serve", "--list-devices", "phone"}, with_usage("unknown option phone for --serve")},
  });
}

TEST(ParseServeArgs, RefusesConflictsAfterThePass) {
  const auto one_action = with_usage("give at most one of --add-device, --list-devices, --revoke-device");
  const CommandLineRefusal tls{"--tls-cert and --tls-key go together"};
  // A second device action is a conflict even when it repeats the first. The row with two actions
  // and a lone certificate shows the order of the later checks: actions first, then the TLS pair.
  check({
      {{"--serve", "--list-devices", "--list-devices"}, one_action},
      {{"--serve", "--add-device", "a", "--revoke-device", "a"}, one_action},
      {{"--serve", "--add-device=a", "--add-device=b"}, one_action},
      {{"--serve", "--tls-cert", "a.pem"}, tls},
      {{"--serve", "--tls-key=k.pem"}, tls},
      {{"--serve", "--list-devices", "--add-device", "a", "--tls-cert", "c"}, one_action},
      // Refusals met during the pass come first, and the first one wins.
      {{"--serve", "--tls-cert", "a.pem", "extra"}, with_usage("unknown option extra for --serve")},
      {{"--serve", "--list-devices", "--list-devices", "--bogus"}, with_usage("unknown option --bogus for --serve")},
      {{"--serve", "--port", "0", "--bogus"}, CommandLineRefusal{"--port must be a number from 1 to 65535, not 0"}},
  });
}

TEST(DecideServeMode, ChoosesDesktopServerDeviceActionOrRefusal) {
  // Both this line and the loop below parse as "not serve mode". Only the number of arguments
  // separates running the desktop from refusing.
  EXPECT_TRUE(std::holds_alternative<RunDesktop>(decide_serve_mode({})));
  // The desktop program takes no argument: one it does not know is refused, not ignored.
  for (const Args& args : {Args{"notes.md"}, Args{"--verbose", "x"}, Args{"-"}}) {
    auto refused = decide_serve_mode(args);
    // ASSERT is needed here, since std::get in the next lines throws if another alternative is
    // held.
    ASSERT_TRUE(std::holds_alternative<Refuse>(refused)) << joined(args);
    EXPECT_EQ(std::get<Refuse>(refused).exit_code, 2);
    // The first argument is the one named: for "--verbose x" the text starts with "unknown
    // argument --verbose".
    EXPECT_EQ(std::get<Refuse>(refused).text, "unknown argument " + args.front() + "\n" + desktop_usage());
  }

  auto server = decide_serve_mode({"--serve", "--port", "9000"});
  ASSERT_TRUE(std::holds_alternative<RunServer>(server));
  EXPECT_EQ(std::get<RunServer>(server).options, with([](auto& o) { o.port = 9000; }));

  auto admin = decide_serve_mode({"--serve", "--data-dir", "/d", "--add-device", "tablet"});
  ASSERT_TRUE(std::holds_alternative<RunDeviceAdmin>(admin));
  EXPECT_EQ(std::get<RunDeviceAdmin>(admin).options, with([](auto& o) {
              o.data_dir = "/d";
              o.device_action = {Kind::add, "tablet"};
            }));

  // One line for each kind of refusal: the flag missing, a bad value, an unknown word. The
  // comparison inside the loop shows that the parser's text is passed on unchanged, with exit code
  // 2.
  for (const Args& args : {Args{"--port", "80"}, Args{"--serve", "--port", "0"}, Args{"--serve", "extra"}}) {
    auto refused = decide_serve_mode(args);
    ASSERT_TRUE(std::holds_alternative<Refuse>(refused)) << joined(args);
    EXPECT_EQ(std::get<Refuse>(refused).exit_code, 2);
    EXPECT_EQ(CommandLineRefusal{std::get<Refuse>(refused).text}, std::get<CommandLineRefusal>(parse_serve_args(args)));
  }
}

// Asking for the usage is no mistake: it goes to standard output and the program exits 0,
// whatever else the line holds; the desktop program's own "--help" is not a serve option.
TEST(DecideServeMode, HelpShowsTheUsage) {
  // "--port 0" and "--bogus" are refused when they stand without a help option, so these rows show
  // that help outranks a refusal met earlier in the line. The last row is the line the console
  // program makes out of a lone "--help".
  for (const Args& args : {Args{"--serve", "--help"}, Args{"--serve", "-h"}, Args{"--serve", "--port", "0", "--help"},
                           Args{"--serve", "--bogus", "--help"}, with_serve_flag({"--help"})}) {
    EXPECT_EQ(parse_serve_args(args), ServeArgs{UsageAsked{}}) << joined(args);
    EXPECT_TRUE(std::holds_alternative<ShowUsage>(decide_serve_mode(args))) << joined(args);
  }
  // The desktop program's own "--help" shows its usage, which names the serve lines too.
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"notes.md", "--help"}}) {
    auto usage = decide_serve_mode(args);
    ASSERT_TRUE(std::holds_alternative<ShowUsage>(usage)) << joined(args);
    EXPECT_EQ(std::get<ShowUsage>(usage).text, desktop_usage());
  }
  // The serve lines are those of kServeUsage, with its leading "usage: " replaced by spaces of the
  // same width.
  EXPECT_EQ(desktop_usage(), "usage: corvanel\n"
                             "       corvanel --serve [--port 8700] [--host 0.0.0.0] [--data-dir <path>] "
                             "[--tls-cert <pem> --tls-key <pem>]\n"
                             "       corvanel --serve --add-device <name> | --list-devices | --revoke-device <name>");
  EXPECT_EQ(std::get<ShowUsage>(decide_serve_mode({"--serve", "--help"})).text, kServeUsage);
  // A value that reads "--help" is the option's value.
  EXPECT_EQ(parse_serve_args({"--serve", "--host=--help"}), ServeArgs{with([](auto& o) { o.host = "--help"; })});
}

TEST(ProgramArguments, DropTheProgramNameEvenWhenThereIsNone) {
  // Arguments are arrays because argv holds pointers to writable characters, to which a string
  // literal does not convert.
  char name[] = "corvanel";
  char serve[] = "--serve";
  char port[] = "--port=9000";
  char* full[] = {name, serve, port, nullptr};
  EXPECT_EQ(program_arguments(3, full), (Args{"--serve", "--port=9000"}));
  char* only_name[] = {name, nullptr};
  EXPECT_EQ(program_arguments(1, only_name), Args{});
  // A program may be started with no arguments at all, not even its name.
  char* nothing[] = {nullptr};
  // With a count of zero there is no name to skip; starting at index 1 regardless would step past
  // the end of the range.
  EXPECT_EQ(program_arguments(0, nothing), Args{});
}

TEST(WithServeFlag, TheConsoleProgramAlwaysAsksForTheServer) {
  // The flag is put in front only if no bare "--serve" is there yet; "--serve=1" does not count as
  // one. The other words keep their order, so what follows an option as its value stays next to
  // it.
  const std::pair<Args, Args> cases[] = {
      {{}, {"--serve"}},
      {{"--list-devices"}, {"--serve", "--list-devices"}},
      {{"--port", "9000", "--serve"}, {"--port", "9000", "--serve"}},
      {{"--serve=1"}, {"--serve", "--serve=1"}},
      {{"extra"}, {"--serve", "extra"}},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(with_serve_flag(args), expected) << joined(args);

  // The same empty line makes decide_serve_mode choose the desktop when the flag is not added
  // first.
  auto server = decide_serve_mode(with_serve_flag({}));
  ASSERT_TRUE(std::holds_alternative<RunServer>(server));
  EXPECT_EQ(std::get<RunServer>(server).options, ServeOptions{});
  EXPECT_TRUE(std::holds_alternative<RunDeviceAdmin>(decide_serve_mode(with_serve_flag({"--list-devices"}))));
}

TEST(ServeDataDir, IsTheGivenFolderElseTheRoamingFolder) {
  const std::filesystem::path roaming = "/home/u/.local/share";
  // A given folder is used as it stands, relative or not, with no "corvanel" appended and no need
  // for a roaming folder.
  EXPECT_EQ(serve_data_dir(with([](auto& o) { o.data_dir = "rel/data"; }), roaming), std::filesystem::path("rel/data"));
  EXPECT_EQ(serve_data_dir(with([](auto& o) { o.data_dir = "x"; }), std::nullopt), std::filesystem::path("x"));
  EXPECT_EQ(serve_data_dir(ServeOptions{}, roaming), std::filesystem::path("/home/u/.local/share/corvanel"));
  auto none = serve_data_dir(ServeOptions{}, std::nullopt);
  // Stops the test if a folder was returned, since error() may only be read when there is no
  // value.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no data directory: pass --data-dir");
}

}  // namespace
}  // namespace corvanel::shell
