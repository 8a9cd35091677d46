// dv-test-service: runs the local test service until SIGINT or SIGTERM and
// logs what it receives on stdout, one JSON object a line. The first line is
// {"event":"listening",...} with the port, the URLs and the CA path.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <utility>
#include <mutex>
#include <string>
#include <vector>

#include "json.hpp"
#include "testkit/service.hpp"
#include "testkit/service_api.hpp"
#include "testkit/service_registry.hpp"

namespace json = reda_vovu_zira::json;

namespace {

// Parses the flags into service, API and registry options, and exits with status 2 and the usage
// text on any bad flag or unreadable file. It then blocks SIGINT and SIGTERM, builds the Service,
// and attaches the pairing API and the registry handlers to it. It prints a listening line, then
// sends each observed event through one mutex-guarded printer so lines written from different
// threads never interleave. The main thread waits in sigwait, and on a signal it clears the
// observer, stops the service and prints a stopped line with the signal number. An exception
// thrown while building or running the service gives exit status 1.
constexpr const char* kUsage =
    "usage: dv-test-service [options]\n"
    "  --port N           listen on 127.0.0.1:N (default: an ephemeral port)\n"
    "  --tls              serve wss/https with a generated test CA\n"
    "  --cert-dir DIR     write the CA certificate to DIR/ca.pem (default: a temporary directory)\n"
    "  --token T          accept token T (repeatable; default: test-token)\n"
    "  --script FILE      send each JSON line of FILE to every new connection\n"
    "  --no-pong          do not answer {\"action\":\"ping\"}\n"
    "  --no-subprotocol   accept handshakes without selecting the subprotocol\n"
    "  --refuse STATUS    refuse every handshake with this HTTP status\n"
    "  --unknown-token-status STATUS  status for unknown tokens (default 401)\n"
    "  --approve-after MS approve every pairing MS milliseconds after it began\n"
    "  --key API_KEY      accept this API key (repeatable) on the agents API and the socket\n"
    "  --registry FILE    serve FILE as the ACP registry's document\n"
    "  --npm PKG=VERSION  answer npm's latest version of PKG (repeatable)\n"
    "  --pypi PKG=VERSION answer PyPI's latest version of PKG (repeatable)\n";

// Exits with status 2, so callers such as parse_int need no return value after calling it.
[[noreturn]] void usage_error(const std::string& text) {
  std::cerr << "dv-test-service: " << text << "\n" << kUsage;
  std::exit(2);
}

// The check that `used` covers the whole string rejects trailing text: "80x" makes stoi return 80
// with used 2, and 2 is not 3, so it is refused. Text that is not a number, or is outside int,
// throws and reaches the same usage error.
int parse_int(const std::string& flag, const std::string& value, int lo, int hi) {
  try {
    std::size_t used = 0;
    const int v = std::stoi(value, &used);
    if (used == value.size() && v >= lo && v <= hi) return v;
  } catch (const std::exception&) {
  }
  usage_error(flag + ": not a number in " + std::to_string(lo) + ".." + std::to_string(hi) + ": '" + value + "'");
}

// Each non-blank line must parse as JSON, but the step keeps the line's own text rather than a
// reformatted copy. `number` also counts skipped blank lines, so an error names the real line in
// the file.
std::vector<testkit::Step> read_script(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage_error("cannot read script '" + path + "'");
  std::vector<testkit::Step> steps;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Removes the carriage return of CRLF files, so Windows line endings still parse and are not
    // sent to connections.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    auto parsed = json::parse(line);
    if (!parsed.ok()) usage_error(path + ":" + std::to_string(number) + ": " + parsed.error());
    steps.push_back(testkit::Step::text(line));
  }
  return steps;
}

}  // namespace

int main(int argc, char** argv) {
  testkit::ServiceOptions opts;
  std::vector<std::string> tokens;
  std::optional<int> refuse;
  testkit::ApiOptions api_opts;
  std::vector<std::string> keys;
  std::optional<json::Json> registry_doc;
  std::vector<std::pair<std::string, std::string>> npm_versions, pypi_versions;
  // Splits at the last '=', so "pkg=a=1.0" gives the package "pkg=a" and the version "1.0"; an
  // empty name or version is rejected.
  auto pair_of = [](const std::string& flag, const std::string& v) {
    const auto eq = v.rfind('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) usage_error(flag + ": expected PKG=VERSION, got '" + v + "'");
    return std::pair{v.substr(0, eq), v.substr(eq + 1)};
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument by moving i forward, so the loop does not read the value again as
    // a flag.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(a + " needs a value");
      return argv[++i];
    };
    // The 0..65535 check keeps the cast lossless; 0 is allowed and, per the usage text, asks for
    // an ephemeral port.
    if (a == "--port") opts.port = static_cast<std::uint16_t>(parse_int(a, value(), 0, 65535));
    else if (a == "--tls") opts.tls = true;
    else if (a == "--cert-dir") opts.cert_dir = value();
    else if (a == "--token") tokens.push_back(value());
    else if (a == "--script") opts.on_accept = read_script(value());
    else if (a == "--no-pong") opts.answer_pings = false;
    else if (a == "--no-subprotocol") opts.subprotocol_reply.reset();
    else if (a == "--refuse") refuse = parse_int(a, value(), 100, 599);
    else if (a == "--unknown-token-status") opts.unknown_token_status = parse_int(a, value(), 100, 599);
    else if (a == "--approve-after") api_opts.approve_after = std::chrono::milliseconds(parse_int(a, value(), 0, 3600000));
    else if (a == "--key") keys.push_back(value());
    else if (a == "--registry") {
      const std::string path = value();
      std::ifstream in(path, std::ios::binary);
      if (!in) usage_error("cannot read registry document '" + path + "'");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto parsed = json::parse(text);
      if (!parsed.ok()) usage_error(path + ": " + parsed.error());
      registry_doc = std::move(parsed).value();
    } else if (a == "--npm") npm_versions.push_back(pair_of(a, value()));
    else if (a == "--pypi") pypi_versions.push_back(pair_of(a, value()));
    else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else usage_error("unknown option '" + a + "'");
  }
  // Replaces the service's token list only when at least one --token was given; otherwise opts
  // keeps its own default.
  if (!tokens.empty()) opts.tokens = tokens;

  // The service thread inherits this mask, so the signals reach sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Makes a write to a socket the peer closed return an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  std::mutex out_mu;
  auto print = [&out_mu](const json::Json& event) {
    std::lock_guard lk(out_mu);
    std::fputs((json::compact(event) + "\n").c_str(), stdout);
    std::fflush(stdout);
  };

  try {
    testkit::Service service(opts);
    if (refuse) service.refuse(refuse);
    // The pairing and agents API under /api.
    testkit::ServiceApi api(service, api_opts);
    for (const auto& key : keys) api.accept_token(key);
    // The ACP registry, npm and PyPI on the same base.
    testkit::ServiceRegistry registries(service);
    if (registry_doc) registries.set_document(*registry_doc);
    for (const auto& [pkg, version] : npm_versions) registries.set_npm_version(pkg, version);
    for (const auto& [pkg, version] : pypi_versions) registries.set_pypi_version(pkg, version);
    print({{"event", "listening"},
           {"port", service.port()},
           {"tls", service.tls()},
           {"ws_url", service.ws_url()},
           {"api_url", service.api_url()},
           {"ca_pem", service.tls() ? json::Json(service.ca_pem_path().string()) : json::Json(nullptr)}});
    // Attached only after the listening line, so that line is always first on stdout.
    service.set_observer(print);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    // Cleared before stop, so nothing the service emits while shutting down prints after the
    // stopped line.
    service.set_observer({});
    service.stop();
    print({{"event", "stopped"}, {"signal", sig}});
  } catch (const std::exception& e) {
    std::cerr << "dv-test-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
