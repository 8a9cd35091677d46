// A checksum-verified download of a 1 GiB generated body from the loopback
// TLS test service, side by side in one run with the bare operation (libcurl
// writing the same body to a file while OpenSSL hashes it); and the re-hash
// of a 4 GiB installed file beside `sha256sum` of the same file. Counters:
// bytes per second of each.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "download/fetch.hpp"
#include "download/verify.hpp"
#include "scratch.hpp"
#include "testkit/service.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace dl = reda_vovu_zira::download;
namespace fs = std::filesystem;

constexpr std::uint64_t kBody = std::uint64_t{1} << 30;
constexpr std::uint64_t kInstalled = std::uint64_t{4} << 30;

struct Server {
  testkit::Service svc{testkit::ServiceOptions{.tls = true}};
  std::string digest;
  Server() {
    svc.route("GET", "/body", [](const testkit::HttpRequest&) {
      testkit::HttpResponse r;
      r.content_type = "application/octet-stream";
      r.generated = testkit::generated_body(kBody);
      return r;
    });
    // The digest the body has, from a first bare download.
    bench_support::Scratch s;
    digest = bare(s.dir / "first");
  }
  std::string url() const { return svc.base_url() + "/body"; }

  struct Sink {
    FILE* out = nullptr;
    EVP_MD_CTX* md = nullptr;
  };
  static std::size_t on_data(char* p, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t len = size * n;
    EVP_DigestUpdate(sink->md, p, len);
    return std::fwrite(p, 1, len, sink->out);
  }
  // libcurl into a file while OpenSSL hashes: the bare operation.
  std::string bare(const fs::path& dest) const {
    Sink sink;
    sink.out = std::fopen(dest.c_str(), "wb");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    sink.md = md.get();
    CURL* h = curl_easy_init();
    const std::string u = url();
    const std::string ca = svc.ca_pem_path().string();
    curl_easy_setopt(h, CURLOPT_URL, u.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_perform(h);
    curl_easy_cleanup(h);
    std::fclose(sink.out);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.get(), out, &len);
    return dl::to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_FetchVerified1GiB(benchmark::State& state) {
  auto& s = server();
  dl::Limits limits;
  limits.extra_ca_file = s.svc.ca_pem_path().string();
  for (auto _ : state) {
    bench_support::Scratch dir;
    auto done = dl::fetch_verified(s.url(), s.digest, kBody, dir.dir / "m.gguf", {}, limits);
    if (!done.ok()) state.SkipWithError(done.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}

void BM_BareCurlAndSha256_1GiB(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    bench_support::Scratch dir;
    if (s.bare(dir.dir / "m.gguf") != s.digest) state.SkipWithError("digest differs");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}

// A sparse 4 GiB file (no disk space taken; both sides read the same pages).
struct Installed {
  bench_support::Scratch dir;
  fs::path file = dir.dir / "big.gguf";
  std::string digest;
  Installed() {
    { std::ofstream out(file); }
    fs::resize_file(file, kInstalled);
    auto r = testkit::run({"sha256sum", file.string()});
    digest = r.out.substr(0, 64);
  }
};
Installed& installed() {
  static Installed i;
  return i;
}

void BM_VerifyPresentRehash4GiB(benchmark::State& state) {
  auto& i = installed();
  for (auto _ : state) {
    fs::remove(dl::verified_marker(i.file));
    if (!dl::verify_present(i.file, kInstalled, i.digest)) state.SkipWithError("not verified");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstalled));
}

void BM_Sha256sum4GiB(benchmark::State& state) {
  auto& i = installed();
  for (auto _ : state) {
    auto r = testkit::run({"sha256sum", i.file.string()});
    if (r.out.substr(0, 64) != i.digest) state.SkipWithError("sha256sum differs");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstalled));
}

BENCHMARK(BM_FetchVerified1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BareCurlAndSha256_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_VerifyPresentRehash4GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Sha256sum4GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
