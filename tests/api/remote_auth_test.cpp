/*
 * Drives the bearer-token check in front of the API: a path, an Authorization header and a peer
 * address go in, and a decision to pass, admit or refuse comes out. Launch tokens admit the local
 * page and device tokens admit registered devices, while wrong tokens are counted against the
 * peer's address until it is locked out. Calls within one test share a device registry, a failure
 * record and a log capture, so their order matters. Time is handed in as an argument, which lets
 * the tests cross the 60-second window without waiting. The closing tests drive the failure record
 * on its own.
 */
#include "api/remote/auth.h"
#include "support/launch_token.h"

#include "base/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace corvanel::api::remote {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

using corvanel::testing::kLaunch;

using testing::LogCapture;

class AuthTest : public ::testing::Test {
 protected:
  // Runs one decision against the shared devices and failures. Passing nullopt for the peer models
  // a request whose address is not known.
  AuthDecision call(std::string_view path, std::optional<std::string> authorization,
                    std::optional<std::string> peer = "10.0.0.1", AuthClock::time_point at = {}) {
    AuthRequest request{path, std::nullopt, std::nullopt};
    if (authorization) request.authorization = *authorization;
    if (peer) request.peer = make_address(*peer);
    // A default time point means "not given" and is replaced by now_, so a test cannot ask for the
    // clock's zero itself.
    return authenticate_request(request, AuthContext{kLaunch, *devices_, failures_}, at == AuthClock::time_point{} ? now_ : at);
  }
  static std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }
  // Has the form of a device token but belongs to no registered device, so each use counts as a
  // failed sign-in.
  std::string unknown_device_token() const { return "cvd_" + std::string(64, 'e'); }

  // The order matters: members are initialised as declared, and devices_ is opened from the path
  // of dir_, which must exist by then.
  LogCapture logs_;
  testing::TempDir dir_;
  std::shared_ptr<RemoteDevices> devices_ = open_remote_devices(dir_.path());
  SignInFailures failures_;
  // Well away from the clock's zero, which call() reads as "no time given".
  AuthClock::time_point now_ = AuthClock::time_point(1000h);
};

struct PathCase {
  const char* path;
  bool passes_without_token;
};

class AuthPaths : public AuthTest, public ::testing::WithParamInterface<PathCase> {};

// A pass carries no caller: the request goes on without anyone having been identified, which is
// different from being admitted.
TEST_P(AuthPaths, OnlyApiPathsNeedAToken) {
  auto decision = call(GetParam().path, std::nullopt);
  if (GetParam().passes_without_token) {
    EXPECT_EQ(decision.kind, AuthDecision::Kind::pass);
    EXPECT_FALSE(decision.caller);
  } else {
    ASSERT_EQ(decision.kind, AuthDecision::Kind::refuse);
    EXPECT_EQ(decision.reply->status, 401u);
  }
}

// The rule is a case-sensitive prefix, not a path segment: "/apix" needs a token, while "/ap" and
// "/API/chats" do not. The two exempt paths match exactly, so a trailing slash puts them back
// under the rule. Cases are named by index because GoogleTest names cannot hold slashes or be
// empty.
INSTANTIATE_TEST_SUITE_P(Table, AuthPaths,
                         ::testing::Values(PathCase{"/", true}, PathCase{"", true}, PathCase{"/assets/app.js", true},
                                           PathCase{"/ap", true}, PathCase{"/api", false}, PathCase{"/apix", false},
                                           PathCase{"/apiary", false}, PathCase{"/api/chats", false},
                                           PathCase{"/api/remote/hello", true},
                                           PathCase{"/api/remote/hello/", false},
                                           PathCase{"/api/subscriptions/browser", true},
                                           PathCase{"/api/subscriptions/browser/", false},
                                           PathCase{"/API/chats", true}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// Covers a missing and an empty header, a scheme without a token, a tab as separator, another
// scheme, a control character and non-ASCII bytes. These get a 401 but are not sign-in attempts,
// so they cannot lock an address out and leave nothing in the log.
TEST_F(AuthTest, UnusableHeadersAreRefusedWithoutCounting) {
  for (std::optional<std::string> header :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("Bearer"),
        std::optional<std::string>("Bearer\t" + kLaunch), std::optional<std::string>("Basic " + kLaunch),
        std::optional<std::string>("Bearer " + kLaunch + "\x01"),
        std::optional<std::string>("Bearer " + kLaunch + "\xc3\xa9")}) {
    auto decision = call("/api/chats", header);
    ASSERT_EQ(decision.kind, AuthDecision::Kind::refuse);
    EXPECT_EQ(decision.reply->status, 401u);
    EXPECT_EQ(decision.reply->body, R"({"error":"missing or invalid bearer token"})");
    EXPECT_FALSE(decision.reply->header("WWW-Authenticate"));
  }
  EXPECT_EQ(failures_.tracked_addresses(), 0u);
  EXPECT_EQ(logs_.text(), "");
}

TEST_F(AuthTest, LaunchTokenAdmitsTheLocalPage) {
  auto decision = call("/api/remote/devices", bearer(kLaunch));
  ASSERT_EQ(decision.kind, AuthDecision::Kind::admit);
  ASSERT_TRUE(decision.caller);
  EXPECT_TRUE(decision.caller->is_local());
  EXPECT_TRUE(is_local_caller(decision.caller));
  // Unlike a device, the launch token's caller gets no stream signal.
  EXPECT_FALSE(decision.stream_signal);

  // One more space belongs to the token: a wrong, malformed token, and counted.
  auto spaced = call("/api/chats", "Bearer  " + kLaunch);
  ASSERT_EQ(spaced.kind, AuthDecision::Kind::refuse);
  EXPECT_EQ(spaced.reply->status, 401u);
  EXPECT_EQ(failures_.tracked_addresses(), 1u);
  EXPECT_NE(logs_.text().find("corvanel_api::auth warning remote auth failed peer=10.0.0.1 reason=\"malformed token\""),
            std::string::npos);
}

// HTTP reads the scheme's name without regard to case: a client that writes "bearer" is let in
// with its token, and nothing counts against its address.
TEST_F(AuthTest, TheSchemeNameIsReadInAnyCase) {
  auto laptop = devices_->register_device("Laptop");
  ASSERT_TRUE(laptop);
  // Each literal ends with the single space that separates scheme and token. The device is tried
  // on another path because device tokens are refused under /api/remote/devices.
  for (std::string scheme : {"bearer ", "BEARER ", "bEaReR "}) {
    SCOPED_TRACE(scheme);
    auto local = call("/api/remote/devices", scheme + kLaunch);
    ASSERT_EQ(local.kind, AuthDecision::Kind::admit);
    EXPECT_TRUE(is_local_caller(local.caller));
    auto device = call("/api/chats", scheme + laptop->token);
    ASSERT_EQ(device.kind, AuthDecision::Kind::admit);
    EXPECT_EQ(device.caller->device, "Laptop");
  }
  EXPECT_EQ(failures_.tracked_addresses(), 0u);
  EXPECT_EQ(logs_.text(), "");
}

TEST_F(AuthTest, RequestsWithoutACallerAreNeverLocal) {
  EXPECT_FALSE(is_local_caller(std::nullopt));
  EXPECT_FALSE(is_local_caller(Caller::for_device("Laptop")));
  // An exempt path gives no caller even when it passes, so code that asks for a local caller there
  // gets no for an answer.
  EXPECT_FALSE(call("/api/remote/hello", std::nullopt).caller);
}

TEST_F(AuthTest, DeviceTokensAdmitDevicesOutsideRemoteAdministration) {
  auto laptop = devices_->register_device("Laptop");
  ASSERT_TRUE(laptop);

  auto admitted = call("/api/chats", bearer(laptop->token));
  ASSERT_EQ(admitted.kind, AuthDecision::Kind::admit);
  EXPECT_EQ(admitted.caller->device, "Laptop");
  EXPECT_FALSE(is_local_caller(admitted.caller));
  // The signal ties a long-lived response to the device's token; it is kept here to be checked
  // again after the token is revoked.
  ASSERT_TRUE(admitted.stream_signal);
  EXPECT_FALSE(admitted.stream_signal->is_cancelled());

  // The token is good but the path is reserved for the local page, so the answer is 403 rather
  // than 401 and the address gets no failure counted.
  auto admin = call("/api/remote/devices", bearer(laptop->token));
  ASSERT_EQ(admin.kind, AuthDecision::Kind::refuse);
  EXPECT_EQ(admin.reply->status, 403u);
  EXPECT_EQ(admin.reply->body,
            R"({"error":"this setting can only be changed on the server machine itself","code":"local_only"})");
  EXPECT_EQ(call("/api/remote/hello", bearer(laptop->token)).kind, AuthDecision::Kind::pass);
  EXPECT_EQ(failures_.tracked_addresses(), 0u);

  // Revoking works both ways: the signal handed out earlier is cancelled, so streams already open
  // can end, and the next request with the same token gets a 401 and counts as a failure.
  ASSERT_TRUE(devices_->revoke_device_token("Laptop"));
  EXPECT_TRUE(admitted.stream_signal->is_cancelled());
  auto revoked = call("/api/chats", bearer(laptop->token));
  ASSERT_EQ(revoked.kind, AuthDecision::Kind::refuse);
  EXPECT_EQ(revoked.reply->status, 401u);
  EXPECT_EQ(failures_.tracked_addresses(), 1u);
  EXPECT_NE(logs_.text().find("remote auth failed peer=10.0.0.1 reason=\"unknown or revoked device token\""),
            std::string::npos);
  // The first four characters are the common prefix; the rest is the secret part, which must not
  // show up in the log.
  EXPECT_EQ(logs_.text().find(laptop->token.substr(4)), std::string::npos);
}

TEST_F(AuthTest, TenFailuresLockTheAddressOutForTheRestOfTheWindow) {
  auto laptop = devices_->register_device("Laptop");
  ASSERT_TRUE(laptop);
  // One failure per second, at +0 s to +9 s. The tenth is still answered with 401; the lockout
  // shows from the next request on.
  for (int i = 0; i < 10; ++i) {
    auto decision = call("/api/chats", bearer(unknown_device_token()), "10.0.0.1", now_ + std::chrono::seconds(i));
    ASSERT_EQ(decision.reply->status, 401u) << i;
  }
  // Even a registered token is refused now, so the lockout is decided ahead of the device lookup.
  auto locked = call("/api/chats", bearer(laptop->token), "10.0.0.1", now_ + 10s);
  ASSERT_EQ(locked.kind, AuthDecision::Kind::refuse);
  EXPECT_EQ(locked.reply->status, 429u);
  // The oldest failure, at +0 s, leaves the window at +60 s, and it is now +10 s.
  EXPECT_EQ(locked.reply->header("Retry-After"), "50");
  EXPECT_EQ(locked.reply->body,
            "{\"error\":\"too many failed sign-in attempts from this address \u2014 try again later\","
            "\"code\":\"rate_limited\"}");
  EXPECT_NE(logs_.text().find("remote auth refused peer=10.0.0.1 reason=\"locked out\""), std::string::npos);

  // The launch token and other addresses are not affected.
  EXPECT_EQ(call("/api/chats", bearer(kLaunch), "10.0.0.1", now_ + 10s).kind, AuthDecision::Kind::admit);
  EXPECT_EQ(call("/api/chats", bearer(laptop->token), "10.0.0.2", now_ + 10s).kind, AuthDecision::Kind::admit);

  // Refusals while locked out are not counted: the wait still runs from the oldest failure.
  auto late = call("/api/chats", bearer(laptop->token), "10.0.0.1", now_ + 59'500ms);
  // Half a second remains and is rounded up; rounding down would tell the client to retry at once.
  EXPECT_EQ(late.reply->header("Retry-After"), "1");

  // Once the oldest failure is 60 seconds old the address may try again...
  EXPECT_EQ(call("/api/chats", bearer(laptop->token), "10.0.0.1", now_ + 60s).kind, AuthDecision::Kind::admit);
  // ...and one more failure brings ten failures back inside the window.
  EXPECT_EQ(call("/api/chats", bearer(unknown_device_token()), "10.0.0.1", now_ + 60s).reply->status, 401u);
  // The failures at +1 s to +9 s are nine, and the one just made is the tenth, so the registered
  // token is locked out again.
  EXPECT_EQ(call("/api/chats", bearer(laptop->token), "10.0.0.1", now_ + 60s).reply->status, 429u);
}

// A flood of tokens from a locked-out address is refused every time but logged once per
// window, with the number of refusals the line stands for.
TEST_F(AuthTest, ALockedOutAddressIsLoggedOncePerWindow) {
  for (int i = 0; i < 10; ++i) call("/api/chats", bearer(unknown_device_token()), "10.0.0.1", now_);
  // Spans just under two seconds, so all these refusals fall into one logging window.
  for (int i = 0; i < 2000; ++i) {
    auto decision = call("/api/chats", bearer(unknown_device_token()), "10.0.0.1", now_ + std::chrono::milliseconds(i));
    ASSERT_EQ(decision.reply->status, 429u) << i;
  }
  call("/api/chats", bearer("x"), "10.0.0.2", now_);
  // With the call above, this makes eleven attempts: ten counted failures and one refusal, which
  // gives this address a log line of its own.
  for (int i = 0; i < 10; ++i) call("/api/chats", bearer("x"), "10.0.0.2", now_);
  auto text = logs_.text();
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("remote auth failed peer=10.0.0.1"), 10u);
  // The line is written at the first refusal, so it stands for one; the other 1999 stay unlogged
  // here. The newline in the needle keeps "refused=1" from also matching a longer number.
  EXPECT_EQ(count("remote auth refused peer=10.0.0.1 reason=\"locked out\" refused=1\n"), 1u) << text;
  EXPECT_EQ(count("remote auth refused peer=10.0.0.1"), 1u);
  EXPECT_EQ(count("remote auth refused peer=10.0.0.2"), 1u);
  // The lockout itself runs as before: it ends when the oldest failure leaves the window.
  EXPECT_EQ(call("/api/chats", bearer(unknown_device_token()), "10.0.0.1", now_ + 59s).reply->status, 429u);
  // All ten failures were made at the same moment and expire together, so the token is judged
  // again and gets a plain 401.
  EXPECT_EQ(call("/api/chats", bearer(unknown_device_token()), "10.0.0.1", now_ + 60s).reply->status, 401u);
}

TEST_F(AuthTest, RequestsWithoutPeerShareTheUnspecifiedAddress) {
  for (int i = 0; i < 10; ++i) call("/api/chats", bearer("x"), std::nullopt);
  auto locked = call("/api/chats", bearer("x"), std::nullopt);
  EXPECT_EQ(locked.reply->status, 429u);
  EXPECT_EQ(call("/api/chats", bearer("x"), "0.0.0.0").reply->status, 429u);
  EXPECT_NE(logs_.text().find("peer=0.0.0.0"), std::string::npos);
}

// Failures at t0 to t0 + 14 s leave those from t0 + 5 s on. That one expires at t0 + 65 s, so at
// t0 + 20 s the wait is 45 s, and at t0 + 65 s nine remain, too few for a lockout.
TEST(SignInFailures, KeepsTheTenNewestFailuresPerAddress) {
  SignInFailures failures;
  auto ip = make_address("fd00::1");
  AuthClock::time_point t0(100h);
  for (int i = 0; i < 15; ++i) failures.record_failure(ip, t0 + std::chrono::seconds(i));
  // The oldest kept failure is the sixth (t0 + 5 s).
  auto wait = failures.lockout(ip, t0 + 20s);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 45s);
  EXPECT_FALSE(failures.lockout(ip, t0 + 65s));
  EXPECT_FALSE(failures.lockout(make_address("fd00::2"), t0));
}

// A returned number means "write a log line now, standing for this many refusals"; no value means
// the refusal was only added to the count.
TEST(SignInFailures, RefusalsAreCountedIntoOneLinePerWindow) {
  SignInFailures failures;
  AuthClock::time_point t0(100h);
  auto ip = make_address("fd00::1");
  EXPECT_EQ(failures.note_refusal(ip, t0), std::optional<std::uint64_t>(1));
  // Ends at t0 + 49.5 s, inside the window that the first refusal opened.
  for (int i = 1; i < 100; ++i) EXPECT_FALSE(failures.note_refusal(ip, t0 + std::chrono::milliseconds(i * 500)));
  EXPECT_EQ(failures.note_refusal(make_address("fd00::2"), t0 + 1s), std::optional<std::uint64_t>(1));
  // The next window's first line stands for the refusals since the last one.
  EXPECT_EQ(failures.note_refusal(ip, t0 + 60s), std::optional<std::uint64_t>(100));
  EXPECT_FALSE(failures.note_refusal(ip, t0 + 61s));
}

TEST(SignInFailures, ExpiredAddressesLeaveTheRecord) {
  SignInFailures failures;
  AuthClock::time_point t0(100h);
  auto ip = make_address("192.168.1.9");
  failures.record_failure(ip, t0);
  // Asking for the lockout is enough to drop an address whose failures have expired.
  EXPECT_FALSE(failures.lockout(ip, t0 + 60s));
  EXPECT_EQ(failures.tracked_addresses(), 0u);

  // Distinct consecutive addresses, so each adds an entry and the record ends exactly at its prune
  // mark.
  for (std::uint32_t i = 0; i < SignInFailures::kPruneMark; ++i) {
    failures.record_failure(boost::asio::ip::address_v4(0x0A000000 + i), t0);
  }
  EXPECT_EQ(failures.tracked_addresses(), SignInFailures::kPruneMark);
  // Past the mark, but the earlier failures are just 30 seconds old, so nothing can be dropped and
  // the record grows. The mark triggers a clean-up and is not a hard limit.
  failures.record_failure(boost::asio::ip::address_v4(0x0B000000), t0 + 30s);
  EXPECT_EQ(failures.tracked_addresses(), SignInFailures::kPruneMark + 1);
  // The first batch is now 60 seconds old and is cleared, leaving the address from t0 + 30 s and
  // this one.
  failures.record_failure(boost::asio::ip::address_v4(0x0B000001), t0 + 60s);
  EXPECT_EQ(failures.tracked_addresses(), 2u);
}

}  // namespace
}  // namespace corvanel::api::remote
