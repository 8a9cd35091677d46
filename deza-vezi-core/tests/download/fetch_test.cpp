// Downloading one file with its digest checked, against the test service
// over TLS: what is left on disk after each way a download can end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "download/fetch.hpp"
#include "download/verify.hpp"
#include "fetch_support.hpp"
#include "testkit/testkit.hpp"

namespace download_fetch_test {

namespace {
namespace download_fetch_test {

namespace fs = std::filesystem;
namespace download = reda_vovu_zira::download;
using fetch_support::generated_digest;
using fetch_support::Server;

// 3 MiB plus 17 bytes, so progress is reported at each 1 MiB mark and then once more at the full
// size.
constexpr std::uint64_t kSize = (3u << 20) + 17;  // three full chunks and a bit

// The partial file's name appends .part to the whole file name, so m.gguf becomes m.gguf.part.
fs::path part_of(const fs::path& p) {
  fs::path out = p;
  out += ".part";
  return out;
}

// On success the size and SHA-256 match, the marker file holds the digest, and no partial file is
// left. The second call's URL would serve a different body, yet it sends no request and reports
// the full size once. The installed file and its marker are therefore enough to skip the download.
TEST(DownloadFetch, StreamsHashesAndPublishesWithItsMarker) {
  Server server;
  testkit::TempDir dir;
  const fs::path dest = dir / "m.gguf";
  const std::string digest = generated_digest(kSize);
  std::vector<std::uint64_t> seen;
  auto done = download::fetch_verified(server.url("/gen/" + std::to_string(kSize) + "/1"), digest, kSize, dest,
                                       [&](std::uint64_t n) { seen.push_back(n); }, server.limits());
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(fs::file_size(dest), kSize);
  EXPECT_EQ(fetch_support::sha256_of(testkit::read_file(dest)), digest);
  EXPECT_EQ(testkit::read_file(download::verified_marker(dest)), digest);
  EXPECT_FALSE(fs::exists(part_of(dest)));
  // One report per chunk of at most 1 MiB, ending at the whole size.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1u << 20, 2u << 20, 3u << 20, kSize}));

  // Installed now: no request, one report of the whole size.
  const auto before = server.requests();
  seen.clear();
  done = download::fetch_verified(server.url("/gen/1/1"), digest, kSize, dest, [&](std::uint64_t n) { seen.push_back(n); },
                                  server.limits());
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(server.requests(), before);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{kSize}));
}

// The server path the test calls five is /hop/4, and /hop/5 is six. The sixth redirect ends as a
// transport error, and neither the destination nor its partial file is created.
TEST(DownloadFetch, FiveRedirectsAreFollowedAndSixAreNot) {
  Server server;
  testkit::TempDir dir;
  const std::string digest = generated_digest(1000);
  auto five = download::fetch_verified(server.url("/hop/4/1000"), digest, 1000, dir / "a", {}, server.limits());
  EXPECT_TRUE(five.ok()) << five.error();
  auto six = download::fetch_verified(server.url("/hop/5/1000"), digest, 1000, dir / "b", {}, server.limits());
  ASSERT_FALSE(six.ok());
  EXPECT_EQ(six.error().rfind("download transport: ", 0), 0u) << six.error();
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "b.part"));
}

// Every failure leaves no partial file and the older installed file as it was.
TEST(DownloadFetch, FailuresLeaveTheInstalledFileUntouched) {
  // Each case starts from an older installed file, and errors are compared by prefix only. A body
  // longer than the expected size is refused with a message naming that size, and a declared
  // length longer than the body fails while the body is being read.
  Server server;
  const std::string digest = generated_digest(kSize);
  const std::string size = std::to_string(kSize);
  struct Case {
    const char* what;
    std::string path;
    std::string digest;
    std::string error_prefix;
  };
  const std::vector<Case> cases{
      {"404", "/nothing-here", digest, "download HTTP 404"},
      {"wrong digest", "/gen/" + size + "/2", digest, "checksum mismatch for "},
      {"body cut short", "/cut/" + size + "/1500000", digest, "read body: "},
      {"a declared length longer than the body", "/lie/" + size + "/" + std::to_string(kSize + 4096), digest,
       "read body: "},
      {"a body longer than the row's size", "/gen/" + std::to_string(kSize + 1) + "/1", digest,
       "read body: the server sent more than the expected " + size + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    const fs::path dest = dir / "m.gguf";
    testkit::write_file(dest, "an older model");
    auto done = download::fetch_verified(server.url(c.path), c.digest, kSize, dest, {}, server.limits());
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().rfind(c.error_prefix, 0), 0u) << done.error();
    EXPECT_EQ(testkit::read_file(dest), "an older model");
    EXPECT_FALSE(fs::exists(part_of(dest)));
    EXPECT_FALSE(fs::exists(download::verified_marker(dest)));
  }
  // The mismatch names the destination and both digests.
  testkit::TempDir dir;
  auto wrong = download::fetch_verified(server.url("/gen/" + size + "/2"), digest, kSize, dir / "x", {}, server.limits());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "checksum mismatch for " + (dir / "x").string() + ": expected " + digest + ", got " +
                               generated_digest(kSize, 2));
}

// The download stops once the 10-second read limit passes, not when the peer resumes. The
// five-minute check makes a download left waiting on the stall fail the test, and the partial file
// is removed.
TEST(DownloadFetch, AStalledReadEndsTheDownload) {
  Server server;
  testkit::TempDir dir;
  auto limits = server.limits();
  // Long enough for the connection and the headers on a loaded machine; the
  // peer's stall outlasts it many times over.
  limits.read = std::chrono::seconds(10);
  const auto t0 = std::chrono::steady_clock::now();
  auto done = download::fetch_verified(server.url("/stall/400000"), generated_digest(400000), 400000, dir / "m", {},
                                       limits);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().rfind("read body: ", 0), 0u) << done.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(5));
  EXPECT_FALSE(fs::exists(dir / "m.part"));
}

// The loop waits until the first download's partial file exists, so the second call surely
// overlaps it. The second is refused with "already in progress" and leaves the first alone, which
// then completes with the right digest.
TEST(DownloadFetch, ASecondDownloadOfTheSameFileIsRefusedMeanwhile) {
  Server server;
  testkit::TempDir dir;
  const fs::path dest = dir / "m.gguf";
  constexpr std::uint64_t size = 640 << 10;  // ten pieces, half a second
  const std::string digest = generated_digest(size);
  std::atomic<bool> started{false};
  reda_vovu_zira::Status first;
  std::thread slow([&] {
    first = download::fetch_verified(server.url("/drip/" + std::to_string(size)), digest, size, dest,
                                     [&](std::uint64_t) {}, server.limits());
  });
  // The first holds its partial file once it exists.
  while (!fs::exists(part_of(dest))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = download::fetch_verified(server.url("/gen/" + std::to_string(size) + "/1"), digest, size, dest, {},
                                         server.limits());
  slow.join();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "download of " + dest.string() + " already in progress");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(fetch_support::sha256_of(testkit::read_file(dest)), digest);
  (void)started;
}

// Three local failures, each named by its verb and path. A directory at the partial file's place
// fails "create". A non-empty directory at the destination fails "publish", but the verified
// partial file stays at full size.
TEST(DownloadFetch, LocalFailuresNameTheFile) {
  Server server;
  const std::string digest = generated_digest(kSize);
  const std::string url = server.url("/gen/" + std::to_string(kSize) + "/1");
  {
    SCOPED_TRACE("the partial file cannot be created");
    testkit::TempDir dir;
    fs::create_directories(dir / "m.part");
    auto done = download::fetch_verified(url, digest, kSize, dir / "m", {}, server.limits());
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().rfind("create " + (dir / "m.part").string() + ": ", 0), 0u) << done.error();
  }
  {
    SCOPED_TRACE("the destination cannot be renamed into");
    testkit::TempDir dir;
    fs::create_directories(dir / "m" / "inside");
    auto done = download::fetch_verified(url, digest, kSize, dir / "m", {}, server.limits());
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().rfind("publish " + (dir / "m").string() + ": ", 0), 0u) << done.error();
    EXPECT_EQ(fs::file_size(dir / "m.part"), kSize) << "the verified partial file stays";
  }
  {
    SCOPED_TRACE("a write fails");
    testkit::TempDir dir;
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // SIGXFSZ is ignored so that going past the 1 MiB file-size limit turns into a failed write
    // instead of ending the process. Both the limit and the handler are restored before any
    // assertion can return early. The failed write leaves neither the partial file nor the
    // destination.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1u << 20;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto done = download::fetch_verified(url, digest, kSize, dir / "m", {}, server.limits());
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().rfind("write " + (dir / "m.part").string() + ": ", 0), 0u) << done.error();
    EXPECT_FALSE(fs::exists(dir / "m.part"));
    EXPECT_FALSE(fs::exists(dir / "m"));
  }
}

// A zero total gives an empty line. Otherwise the line starts with a carriage return and pads the
// percent so 50% and 100% take the same width, with decimal GB to one place, so 1.37e9 shows as
// 1.4. The done line's 30 spaces cover what the progress line left behind.
TEST(DownloadFetch, ProgressLines) {
  EXPECT_EQ(download::progress_line(0, 0), "");
  EXPECT_EQ(download::progress_line(1'370'000'000, 2'740'000'000), "\r   50%  (1.4/2.7 GB)   ");
  EXPECT_EQ(download::progress_line(2'740'000'000, 2'740'000'000), "\r  100%  (2.7/2.7 GB)   ");
  EXPECT_EQ(std::string(download::kDoneLine), "\r  done" + std::string(30, ' ') + "\n");
}

}  // namespace download_fetch_test
}  // namespace

}  // namespace download_fetch_test
