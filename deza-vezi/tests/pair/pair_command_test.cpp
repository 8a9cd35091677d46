// `pair` and `unpair` through the test build of the program against the
// local test service: the device-code flow, the pasted key, refusals that
// leave config.toml untouched, faults of the service, and the messages.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/text.hpp"
#include "json.hpp"
#include "pair/support.hpp"
#include "status/live.hpp"
#include "testkit/secret_service.hpp"

namespace pair_command_test {

namespace {

using namespace pair_test;
using reda_vovu_zira::json::Json;

// Binds a loopback socket to port 0 so the kernel picks a free port, reads that port back and
// closes the socket, giving an API URL where nothing should be listening, so requests to it fail
// to connect.
std::string dead_url() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api";
}

// The approver delays its approval so the program, polling every 50 ms under the bench's
// DEZA_VEZI_TEST_PAIR_POLL_MS, claims a few times while the pairing is still pending; the trailing
// "///" and the padded name check that config.toml gets the URL without trailing slashes and the
// name trimmed to "my node".
TEST(Pair, DeviceCodeFlowStoresTokenAndIdentity) {
  Bench b;
  b.write_config();
  std::string token;
  auto approver = b.on_pairing([&](const testkit::Pairing& p) {
    std::this_thread::sleep_for(200ms);  // a few claims while pending
    token = b.api.approve(p.pair_token);
  });
  const auto r = b.run({"pair", "--no-run", "--token-store", "file", "--api-url", b.api_url() + "///", "--name",
                        "  my node "});
  // Joined before the checks so `token` is written by the approver thread before it is read.
  approver.join();
  ASSERT_EQ(r.status, 0) << r.err;
  const auto pairing = b.api.pairings().at(0);
  EXPECT_EQ(r.out, pairing_banner("my node", b.api_url(), pairing) + "Paired. Token stored in " +
                       (b.dir / "token").string() + " (mode 600).\n");
  EXPECT_EQ(r.err, "");
  EXPECT_GE(pairing.claims, 2u);
  EXPECT_EQ(slurp(b.dir / "token"), token + "\n");
  // Masking with perms::all keeps only the permission bits, which must be exactly owner read and
  // write, mode 600.
  EXPECT_EQ(fs::status(b.dir / "token").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The token stamp only has to exist; its content is not checked.
  EXPECT_NE(slurp(b.dir / "token-stamp"), "<missing>");
  const auto cfg = slurp(b.dir / "config.toml");
  EXPECT_NE(cfg.find("api_url = \"" + b.api_url() + "\""), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("device_name = \"my node\""), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("token_store = \"file\""), std::string::npos) << cfg;
  // The pairing request: four members in order; claims carry no credentials.
  const auto id = std::string(reda_vovu_zira::host::trim_space(slurp(b.dir / "device-id")));
  // Compared as compacted JSON text, so member order counts: device_name, os, app_version,
  // device_id, the last read from the device-id file the pairing wrote.
  const std::string want_body =
      R"J({"device_name":"my node","os":"linux (x86_64)","app_version":"0.30.1","device_id":")J" + id + "\"}";
  EXPECT_EQ(reda_vovu_zira::json::compact(pairing.request), want_body);
  // No request of the whole run, init or any claim, may carry an Authorization header.
  for (const auto& req : b.service.http_requests()) EXPECT_FALSE(req.header("Authorization")) << req.target;
}

// Each refusal runs against one profile that holds a key the service issued, so after every case
// config.toml and the token file must still match what they were before.
TEST(Pair, RefusalsLeaveTheProfileUntouched) {
  Bench b;
  b.write_config();
  const std::string key = b.api.issue_key();
  b.store_token(key);
  const auto config_before = slurp(b.dir / "config.toml");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;
    // Only the last case sets it, so every case before it reaches the agents route without the
    // injected 500.
    bool fault = false;
  } cases[] = {
      {"token in the environment, even forced", {"pair", "--force"}, {"DEZA_VEZI_TOKEN=zolt_env"},
       "DEZA_VEZI_TOKEN is set: this node reads its token from the environment, and nothing `pair` stores would be "
       "read. Unset it to pair."},
      {"bad store", {"pair", "--token-store", "vault"}, {}, "token store must be one of keychain | file, got 'vault'"},
      {"other scheme", {"pair", "--api-url", "ftp://x"}, {}, "api url must start with http:// or https:// — got 'ftp://x'"},
      {"bare scheme", {"pair", "--api-url", "http:///"}, {}, "api url must start with http:// or https:// — got 'http:'"},
      {"empty url", {"pair", "--api-url", "  "}, {}, "api url must start with http:// or https:// — got ''"},
      {"blank name", {"pair", "--name", "   "}, {}, "device name can't be empty — it's how this node shows up in Zolt"},
      {"working token", {"pair"}, {},
       "this node is already paired and its token is still valid — re-pairing replaces it and needs a fresh approval "
       "in Zolt. Pass `--force` to re-pair anyway, or leave it as is."},
      // The held token is checked where it was paired, not at the new address.
      {"working token, other address", {"pair", "--api-url", dead_url()}, {},
       "this node is already paired and its token is still valid — re-pairing replaces it and needs a fresh approval "
       "in Zolt. Pass `--force` to re-pair anyway, or leave it as is."},
      {"unverifiable token", {"pair"}, {},
       "couldn't verify the current token (agent request failed (500): boom) — not re-pairing in case it still "
       "works. Pass `--force` to re-pair anyway.",
       true},
  };
  // Cases run in order on the same bench; `extra_env` is reassigned each time, so the environment
  // token of the first case does not reach the later ones.
  for (const auto& c : cases) {
    if (c.fault) b.api.fault(testkit::ApiRoute::agents, testkit::HttpResponse::text(500, "boom"));
    b.extra_env = c.env;
    const auto r = b.run(c.args);
    // Every refusal exits 1, prints nothing on stdout and puts its whole message on stderr after
    // "error: ".
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "error: " + c.error + "\n") << c.name;
    EXPECT_EQ(slurp(b.dir / "config.toml"), config_before) << c.name;
    EXPECT_EQ(slurp(b.dir / "token"), key + "\n") << c.name;
  }
  // No refusal got as far as starting a pairing with the service.
  EXPECT_TRUE(b.api.pairings().empty());
}

// A stored token the service does not know counts as rejected, so plain `pair` re-pairs without
// `--force` and says so before the banner.
TEST(Pair, RejectedTokenRePairs) {
  Bench b;
  b.write_config();
  b.store_token("zolt_revoked");
  auto approver = b.on_pairing([&](const testkit::Pairing& p) { b.api.approve(p.pair_token); });
  const auto r = b.run({"pair", "--no-run"});
  approver.join();
  ASSERT_EQ(r.status, 0) << r.err;
  // rfind at position 0 is a starts-with test: the rejection line comes first, then the banner
  // with the name from config.toml.
  EXPECT_EQ(r.out.rfind("Existing token was rejected by Zolt — re-pairing.\nPairing 'test node' with ", 0), 0u)
      << r.out;
  EXPECT_NE(slurp(b.dir / "token"), "zolt_revoked\n");
}

// Each case gets a fresh bench: `before` installs a fault on an API route before the run, and
// `act` answers the pairing once it starts; either may be empty.
TEST(Pair, EndingsAndGarbageFromTheService) {
  using Act = std::function<void(Bench&, const testkit::Pairing&)>;
  struct Case {
    std::string name;
    std::function<void(Bench&)> before;
    Act act;
    std::string error;
  } cases[] = {
      {"denied", {}, [](Bench& b, const testkit::Pairing& p) { b.api.deny(p.pair_token); }, "pairing was denied"},
      {"expired", {}, [](Bench& b, const testkit::Pairing& p) { b.api.expire(p.pair_token); },
       "pairing link expired — rerun `deza-vezi pair`"},
      {"approved without a token", {},
       [](Bench& b, const testkit::Pairing& p) { b.api.approve_with(p.pair_token, std::nullopt); },
       "approved without a token"},
      {"token with a line break", {},
       [](Bench& b, const testkit::Pairing& p) { b.api.approve_with(p.pair_token, "zolt_a\nb"); },
       "pair claim decode: the token is not a usable API key"},
      {"token of 5000 bytes", {},
       [](Bench& b, const testkit::Pairing& p) { b.api.approve_with(p.pair_token, std::string(5000, 'z')); },
       "pair claim decode: the token is not a usable API key"},
      {"claim answered 500",
       [](Bench& b) { b.api.fault(testkit::ApiRoute::claim, testkit::HttpResponse::text(500, "claim broke")); }, {},
       "pair claim: the service answered 500: claim broke"},
      {"claim not JSON", [](Bench& b) { b.api.fault(testkit::ApiRoute::claim, testkit::HttpResponse::text(200, "ok")); },
       {}, "pair claim decode: "},
      {"claim status mistyped",
       [](Bench& b) { b.api.fault(testkit::ApiRoute::claim, testkit::HttpResponse::json(200, {{"status", 1}})); }, {},
       "pair claim decode: `status` is not a string"},
      {"init HTML page",
       [](Bench& b) {
         auto page = testkit::HttpResponse::text(200, "<html><body>Sign in</body></html>");
         page.content_type = "text/html";
         b.api.fault(testkit::ApiRoute::init, page);
       },
       {}, "pair init decode: "},
      {"init member missing",
       [](Bench& b) {
         b.api.fault(testkit::ApiRoute::init, testkit::HttpResponse::json(200, {{"pair_token", "t"}, {"pair_code", "c"}}));
       },
       {}, "pair init decode: missing field `pair_url`"},
      {"init pair_token ..",
       [](Bench& b) {
         b.api.fault(testkit::ApiRoute::init, testkit::HttpResponse::json(
                                                  200, {{"pair_token", ".."}, {"pair_code", "c"}, {"pair_url", "u"}}));
       },
       {}, "pair init decode: pair_token is not a usable path segment"},
      {"init invalid UTF-8",
       [](Bench& b) {
         b.api.fault(testkit::ApiRoute::init,
                     testkit::HttpResponse::text(200, "{\"pair_token\":\"\xff\",\"pair_code\":\"c\",\"pair_url\":\"u\"}"));
       },
       {}, "pair init decode: "},
      {"init past the cap",
       [](Bench& b) {
         b.api.fault(testkit::ApiRoute::init, testkit::HttpResponse::text(200, std::string((16u << 20) + 1, ' ')));
       },
       {}, "pair init: answer exceeds 16 MiB"},
      {"init answered 503",
       [](Bench& b) { b.api.fault(testkit::ApiRoute::init, testkit::HttpResponse::text(503, "")); }, {},
       "pair init: the service answered 503"},
  };
  // A fresh bench per case keeps one case's fault from reaching the next.
  for (const auto& c : cases) {
    Bench b;
    b.write_config();
    if (c.before) c.before(b);
    std::thread actor;
    // The thread is started only for cases with an `act`; the others fail at init or claim before
    // any pairing needs an answer.
    if (c.act) actor = b.on_pairing([&](const testkit::Pairing& p) { c.act(b, p); });
    const auto r = b.run({"pair", "--no-run", "--token-store", "file"});
    // Joined only if started, since joining a default-constructed std::thread throws.
    if (actor.joinable()) actor.join();
    EXPECT_EQ(r.status, 1) << c.name;
    // Only the start of stderr is checked, because decode errors carry parser text after the fixed
    // prefix, such as "pair init decode: ".
    EXPECT_EQ(r.err.rfind("error: " + c.error, 0), 0u) << c.name << ": " << r.err;
    // No failing ending leaves a token file behind.
    EXPECT_FALSE(fs::exists(b.dir / "token")) << c.name;
  }
  // A pair_token with "/" and "?" stays one segment of the claim path.
  Bench b;
  b.write_config();
  // The injected init answer gives a pair_token with "/" and "?", which must be percent-encoded,
  // so "a/b?c" becomes "a%2Fb%3Fc", and the service, knowing no such pairing, answers the claim
  // 404.
  b.api.fault(testkit::ApiRoute::init, testkit::HttpResponse::json(
                                           200, {{"pair_token", "a/b?c"}, {"pair_code", "c"}, {"pair_url", "u"}}));
  const auto r = b.run({"pair", "--no-run", "--token-store", "file"});
  EXPECT_EQ(r.err, "error: pair claim: the service answered 404: {\"error\":\"unknown pairing\"}\n");
  EXPECT_EQ(b.service.http_requests().back().target, "/api/auth/desktop/pair/a%2Fb%3Fc/claim");
}

// No config.toml is written first, so the run reports creating it; the pasted line is trimmed of
// its spaces and everything after the first line break is ignored.
TEST(Pair, PastedKey) {
  Bench b;
  const std::string key = b.api.issue_key();
  const std::string prompt = "Paste your Zolt API key (zolt_…) and press Enter: ";
  auto r = b.run({"pair", "--token", "--token-store", "file", "--api-url", b.api_url()}, "  " + key + " \nignored second line\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string place = "in " + (b.dir / "token").string() + " (mode 600)";
  EXPECT_EQ(r.out, "Created " + (b.dir / "config.toml").string() + ".\nPairing with " + b.api_url() +
                       "\nToken stored " + place + " + verified. Run `deza-vezi run`.\n");
  // The prompt goes to stderr, leaving stdout with the progress lines only.
  EXPECT_EQ(r.err, prompt);
  EXPECT_EQ(slurp(b.dir / "token"), key + "\n");
  // A pasted key starts no device-code pairing.
  EXPECT_TRUE(b.api.pairings().empty());

  // Keys of the wrong form are never stored.
  const std::string form =
      "error: that doesn't look like a Zolt API key (expected `zolt_…`) — generate one in Zolt → Settings → API keys\n";
  // Each bad input is labelled by its size in the failure output; they cover a wrong prefix, a
  // bare "zolt", an empty line, an inner space, a key of 5005 characters before the newline, and
  // no input at all.
  for (const std::string& bad : std::vector<std::string>{std::string("sk_live_123\n"), std::string("zolt\n"), std::string("\n"),
                                std::string("zolt_a b\n"), "zolt_" + std::string(5000, 'k') + "\n", std::string()}) {
    Bench c;
    c.write_config();
    r = c.run({"pair", "--token", "--token-store", "file"}, bad);
    EXPECT_EQ(r.status, 1) << bad.size();
    EXPECT_EQ(r.err, prompt + form) << bad.size();
    EXPECT_FALSE(fs::exists(c.dir / "token"));
  }

  // The service out of reach: stored, not verified, still a success.
  Bench d;
  // With the service out of reach the key is still stored and the run exits 0; only the cause
  // inside the parentheses varies, so the output is matched in two pieces around it.
  r = d.run({"pair", "--token", "--token-store", "file", "--api-url", dead_url()}, "zolt_unverified\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Token stored in " + (d.dir / "token").string() +
                       " (mode 600), but couldn't verify it now (agent request failed: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("). Check with `deza-vezi status`.\n"), std::string::npos);
  EXPECT_EQ(slurp(d.dir / "token"), "zolt_unverified\n");
}

// One profile goes through three unpair cases: a stored token with its stamp, no token but a live
// node, and a token from the environment.
TEST(Unpair, MessagesOfEveryCase) {
  Bench b;
  b.write_config();
  const std::string key = "zolt_0123456789abcdef";
  b.store_token(key);
  testkit::write_file(b.dir / "token-stamp", "s1\n");
  const std::string path = (b.dir / "token").string();
  auto r = b.run({"unpair"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The key is shown cut short: of "zolt_0123456789abcdef" only the first 12 characters,
  // "zolt_0123456", are printed before the ellipsis.
  EXPECT_EQ(r.out, "Forgot this profile's pairing: removed the token file " + path +
                       ", and its token stamp.\nThe key it held (zolt_0123456…) stays valid in Zolt until revoked: "
                       "Settings → API keys.\n");
  EXPECT_FALSE(fs::exists(b.dir / "token"));
  EXPECT_FALSE(fs::exists(b.dir / "token-stamp"));

  // A node that serves this profile keeps going; the message says so.
  deza_vezi::status::Live live;
  live.pid = 4242;
  live.running = true;
  live.updated_at = reda_vovu_zira::json::now_ms();
  live.ws = "open";
  testkit::write_file(b.dir / "status.json", deza_vezi::status::to_text(live));
  // The first unpair already removed the token, so this run has nothing to forget and only adds
  // the note about the running node.
  r = b.run({"unpair"});
  EXPECT_EQ(r.out, "Nothing to forget: " + path +
                       " holds no token (this profile is not paired).\nA node is running for this profile (pid 4242) "
                       "and keeps serving on the token it read at startup until it restarts: `deza-vezi service "
                       "uninstall` (or Ctrl-C on a foreground `run`) takes it off the air.\n");
  // Removed so the running-node note does not reach the environment case below.
  fs::remove(b.dir / "status.json");

  b.extra_env = {"DEZA_VEZI_TOKEN=zolt_env"};
  // The token file is written again to show that unpair with DEZA_VEZI_TOKEN set leaves it in
  // place.
  b.store_token(key);
  r = b.run({"unpair"});
  EXPECT_EQ(r.out,
            "Nothing to forget here: this node reads its token from DEZA_VEZI_TOKEN, not from a store on this machine. "
            "Unset it in the environment that runs the node; the key stays valid in Zolt until revoked: Settings → "
            "API keys.\n");
  EXPECT_TRUE(fs::exists(b.dir / "token"));
}

}  // namespace

namespace {

TEST(Pair, SwitchingToTheFileStoreForgetsTheKeychainToken) {
  // Skipped when the program behind the test Secret Service bus is not installed.
  if (auto missing = testkit::SecretServiceBus::missing_program()) GTEST_SKIP() << *missing;
  testkit::SecretServiceBus bus;
  Bench b;
  // An empty extra leaves config.toml without token_store, so the keychain is used.
  b.write_config("");  // no token_store: the keychain
  b.extra_env = bus.env();
  const std::string old_key = "zolt_oldkey0123456789";
  // The old key was never issued by the service, so verification gets 401, yet the key is still
  // stored in the keychain and the run succeeds.
  auto r = b.run({"pair", "--token"}, old_key + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto id = std::string(reda_vovu_zira::host::trim_space(slurp(b.dir / "device-id")));
  // The keychain account is "zolt_api_token@" followed by the profile's device id.
  const std::string account = "zolt_api_token@" + id;
  EXPECT_NE(r.out.find("Token stored in the OS keychain (deza-vezi / " + account +
                       "), but couldn't verify it now (agent request failed (401): "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(bus.lookup("deza-vezi", account), old_key);

  const std::string key = b.api.issue_key();
  // Switching to the file store with an issued key stores and verifies it there, then removes the
  // keychain entry the profile no longer reads.
  r = b.run({"pair", "--token", "--token-store", "file"}, key + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Pairing with " + b.api_url() + "\nToken stored in " + (b.dir / "token").string() +
                       " (mode 600) + verified. Run `deza-vezi run`.\nRemoved the OS keychain entry deza-vezi / " +
                       account +
                       " this profile no longer reads: the key it held (zolt_oldkey0…) stays valid in Zolt until "
                       "revoked (Settings → API keys).\n");
  // The entry is gone from the bus, not just emptied.
  EXPECT_EQ(bus.count("deza-vezi", account), 0);
  EXPECT_EQ(slurp(b.dir / "token"), key + "\n");
  EXPECT_NE(slurp(b.dir / "config.toml").find("token_store = \"file\""), std::string::npos);
}

}  // namespace

namespace {

// A bench whose program finds no D-Bus session bus, so no keychain.
void without_a_bus(Bench& b) {
  // An XDG_RUNTIME_DIR with no bus socket in it, together with DBUS_SESSION_BUS_ADDRESS unset by
  // run, leaves the program with no session bus.
  fs::create_directories(b.home / "runtime");
  b.extra_env.push_back("XDG_RUNTIME_DIR=" + (b.home / "runtime").string());
}

// The shared start of the no-bus advice; each use appends the profile's token path and the closing
// text.
const std::string kNoBusAdvicePrefix =
    "error: the OS keychain could not be used (Couldn't access platform storage: no D-Bus session bus "
    "(DBUS_SESSION_BUS_ADDRESS is not set)). If this machine has no Secret Service (a container, a headless server) "
    "keep the token in a file instead: `deza-vezi pair --token-store file` (";

// A store that cannot keep the token refuses the pairing before a code is
// asked for, with the text storing it would have given: a fresh profile and
// one with a device id alike, the keychain and the file store.
TEST(Pair, AStoreThatCannotKeepTheTokenRefusesBeforeAnyCode) {
  // Each case prepares a bench with no bus, and must fail before any HTTP request, so no pairing
  // code is asked for and no token file appears.
  struct Case {
    std::string name;
    std::function<void(Bench&)> prepare;
    std::vector<std::string> args;
    std::function<std::string(const Bench&)> error;
  } cases[] = {
      {"keychain, fresh profile", [](Bench&) {}, {"pair"},
       [](const Bench& b) {
         // The advice names the file store path of this profile, mode 600, as the way out.
         return kNoBusAdvicePrefix + (b.dir / "token").string() + ", mode 600), or hand it to the process in "
                "DEZA_VEZI_TOKEN.\n";
       }},
      {"keychain, a device id already", [](Bench& b) { testkit::write_file(b.dir / "device-id", "0f0e0d0c\n"); },
       {"pair", "--no-run"},
       [](const Bench& b) {
         return kNoBusAdvicePrefix + (b.dir / "token").string() + ", mode 600), or hand it to the process in "
                "DEZA_VEZI_TOKEN.\n";
       }},
      // The temporary the token is written through cannot be cleared away.
      {"file store, fresh profile",
       [](Bench& b) {
         // A non-empty directory at token.tmp cannot be removed, so the file store fails its check
         // the way writing the token through that temporary would.
         fs::create_directories(b.dir / "token.tmp");
         testkit::write_file(b.dir / "token.tmp" / "in-the-way", "x");
       },
       {"pair", "--token-store", "file"},
       [](const Bench& b) { return "error: remove " + (b.dir / "token.tmp").string() + ": Is a directory\n"; }},
  };
  for (const auto& c : cases) {
    Bench b;
    without_a_bus(b);
    c.prepare(b);
    auto args = c.args;
    // The URL is added here because it depends on each case's own bench.
    args.insert(args.end(), {"--api-url", b.api_url()});
    const auto r = b.run(args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.error(b)) << c.name;
    EXPECT_EQ(r.out.find("Pairing"), std::string::npos) << c.name << ": " << r.out;
    // Nothing reached the service at all, not even pairing init.
    EXPECT_TRUE(b.service.http_requests().empty()) << c.name;
    EXPECT_TRUE(b.api.pairings().empty()) << c.name;
    EXPECT_FALSE(fs::exists(b.dir / "token")) << c.name;
  }
}

// Points the bench at the default profile directory, whose keychain entry
// is named without a device id.
void at_the_default_profile(Bench& b) {
  // Inside XDG_CONFIG_HOME from the bench's environment, so the program takes this directory as
  // its default profile.
  b.dir = b.home / "xdg" / "deza-vezi";
  fs::create_directories(b.dir);
}

// Pairs the bench's profile into the file store by device code, approved at once.
testkit::RunResult pair_into_the_file(Bench& b) {
  // The approver approves the first pairing as soon as it appears, so the run does not wait.
  auto approver = b.on_pairing([&](const testkit::Pairing& p) { b.api.approve(p.pair_token); });
  auto r = b.run({"pair", "--no-run", "--token-store", "file", "--api-url", b.api_url(), "--name", "test node"});
  approver.join();
  return r;
}

// A profile never paired before leaves the keychain alone when it pairs into
// the file store, without a note or a log line: fresh, or with the device id
// and config.toml that a refused keychain pairing wrote, the default profile
// as well as another.
TEST(Pair, AFirstFileStorePairingLeavesTheKeychainAlone) {
  // All four combinations of default or other profile, fresh or after a refused keychain pairing,
  // must end with no note and an empty stderr.
  for (const bool default_profile : {false, true}) {
    for (const bool refused_first : {false, true}) {
      const std::string name = std::string(default_profile ? "default" : "other") + " profile" +
                               (refused_first ? ", after a refused keychain pairing" : ", fresh");
      Bench b;
      without_a_bus(b);
      if (default_profile) at_the_default_profile(b);
      if (refused_first) {
        // `--force` takes the default profile past its keychain read to the
        // device id, as a plain `pair` does on another profile.
        std::vector<std::string> args{"pair", "--api-url", b.api_url()};
        // Without a bus the default profile's keychain read would fail before a device id is
        // written; `--force` gets past that read.
        if (default_profile) args.push_back("--force");
        const auto refused = b.run(args);
        ASSERT_EQ(refused.status, 1) << name;
        // The refused run must have written the device id, or this case would test a fresh profile
        // twice.
        ASSERT_TRUE(fs::exists(b.dir / "device-id")) << name;
      }
      const auto r = pair_into_the_file(b);
      ASSERT_EQ(r.status, 0) << name << ": " << r.err;
      // ends_with allows earlier output, so only the banner and the stored line are checked at the
      // end.
      EXPECT_TRUE(r.out.ends_with(pairing_banner("test node", b.api_url(), b.api.pairings().at(0)) +
                                  "Paired. Token stored in " + (b.dir / "token").string() + " (mode 600).\n"))
          << name << ": " << r.out;
      EXPECT_EQ(r.err, "") << name;
    }
  }
}

// A profile paired into the keychain before may have left its token there:
// re-paired into the file store with the keychain out of reach, the note says
// so, for the default profile and for another one with its device id.
TEST(Pair, RePairingIntoTheFileNotesAnUnreachableKeychainToken) {
  // A config.toml without token_store and a token stamp mark a profile that paired into the
  // keychain before; the bus is out of reach, so the old entry cannot be read or removed.
  for (const bool default_profile : {false, true}) {
    Bench b;
    without_a_bus(b);
    if (default_profile) at_the_default_profile(b);
    b.write_config("");  // the keychain
    // The default profile's entry is named without a device id, so only the other profile needs
    // one.
    if (!default_profile) testkit::write_file(b.dir / "device-id", "0f0e0d0c\n");
    testkit::write_file(b.dir / "token-stamp", "s1\n");
    const auto r = pair_into_the_file(b);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string stored = "Paired. Token stored in " + (b.dir / "token").string() + " (mode 600).\n";
    const auto at = r.out.find(stored);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Everything after the stored line must be the note, which quotes the no-bus advice without
    // its "error: " prefix.
    EXPECT_EQ(r.out.substr(at + stored.size()),
              "note: the keychain store may still hold a token this profile no longer reads (" +
                  kNoBusAdvicePrefix.substr(std::string("error: ").size()) + (b.dir / "token").string() +
                  ", mode 600), or hand it to the process in DEZA_VEZI_TOKEN.) — remove it by hand, or revoke the "
                  "key in Zolt (Settings → API keys).\n")
        << default_profile;
    // The failed read of the old keychain token is also reported on stderr.
    EXPECT_NE(r.err.find("couldn't read the token before removing it"), std::string::npos) << r.err;
  }
}

// A keychain that works: the check entry written before the code is gone
// again, and the token is in the profile's own entry.
TEST(Pair, DeviceCodeIntoAWorkingKeychainLeavesNoCheckEntry) {
  // Needs the test Secret Service bus; skipped without its program.
  if (auto missing = testkit::SecretServiceBus::missing_program()) GTEST_SKIP() << *missing;
  testkit::SecretServiceBus bus;
  Bench b;
  b.write_config("");  // the keychain
  b.extra_env = bus.env();
  std::string token;
  auto approver = b.on_pairing([&](const testkit::Pairing& p) { token = b.api.approve(p.pair_token); });
  const auto r = b.run({"pair", "--no-run"});
  approver.join();
  ASSERT_EQ(r.status, 0) << r.err;
  const auto id = std::string(reda_vovu_zira::host::trim_space(slurp(b.dir / "device-id")));
  const std::string account = "zolt_api_token@" + id;
  EXPECT_TRUE(r.out.ends_with("Paired. Token stored in the OS keychain (deza-vezi / " + account + ").\n")) << r.out;
  // The token the approval issued is what the bus holds under the profile's own account.
  EXPECT_EQ(bus.lookup("deza-vezi", account), token);
  // The check entry, named after the account with ".pair-check", is removed once the keychain has
  // been tried.
  EXPECT_EQ(bus.count("deza-vezi", account + ".pair-check"), 0);
}

}  // namespace

namespace {

// One pairing over TLS: the test CA reaches the client through SSL_CERT_FILE alone.
TEST(Pair, OverTlsWithTheTestCa) {
  // The local service serves TLS with its test CA.
  testkit::ServiceOptions tls;
  tls.tls = true;
  Bench b(tls);
  b.write_config();
  // Without SSL_CERT_FILE the client does not trust the test CA, so init fails.
  auto untrusted = b.run({"pair", "--no-run"});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_EQ(untrusted.err.rfind("error: pair init: ", 0), 0u) << untrusted.err;
  // Kept in the environment because run drops SSL_CERT_FILE from its unset list when extra_env
  // sets it.
  b.extra_env = {"SSL_CERT_FILE=" + b.service.ca_pem_path().string()};
  auto approver = b.on_pairing([&](const testkit::Pairing& p) { b.api.approve(p.pair_token); });
  const auto r = b.run({"pair", "--no-run"});
  approver.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(b.api_url().rfind("https://", 0), 0u);
  // The stored file holds exactly the token the service issued for the first pairing, followed by
  // a newline.
  EXPECT_EQ(slurp(b.dir / "token"), *b.api.pairings().at(0).token + "\n");
}

}  // namespace

}  // namespace pair_command_test
