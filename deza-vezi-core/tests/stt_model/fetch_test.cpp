// Installing speech models from the test service: file by file, from one
// .tar.bz2 archive (made by Debian tar and bzip2), and the archive faults.
#include <gtest/gtest.h>

#include "download/verify.hpp"
#include "speech_support.hpp"
#include "stt_model/fetch.hpp"
#include "stt_model/installed.hpp"

namespace stt_model_fetch_test {

namespace {
namespace stt_fetch_test {

namespace fs = std::filesystem;
namespace catalog = reda_vovu_zira::stt_model::catalog;
namespace stt = reda_vovu_zira::stt_model;
using reda_vovu_zira::host::Paths;
using Reports = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The exact stderr text a successful fetch of one list is expected to leave: a carriage return,
// two spaces, "done", 30 spaces and a newline. Tests expect it once per list, not once per file:
// the five-file install below leaves it once, and an archive install leaves it twice.
const std::string kDone = "\r  done" + std::string(30, ' ') + "\n";

// Install limits whose download part is the test server's own limits; every other InstallLimits
// field keeps its default.
stt::InstallLimits limits_of(const fetch_support::Server& server) {
  stt::InstallLimits l;
  l.download = server.limits();
  return l;
}

TEST(SttFetch, FileByFileWithTheVoiceActivityModelLast) {
  fetch_support::Server server;
  speech_support::TestSpeech speech(&server);
  const auto& rows = speech.rows();
  testkit::TempDir profile;
  Paths paths(profile.path());
  const std::string id = "parakeet-tdt-0.6b-v3";

  // The stderr capture has to start before install so the progress line can be compared with
  // kDone.
  testing::internal::CaptureStderr();
  auto done = stt::install(paths, id, {}, rows, limits_of(server));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kDone);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(stt::is_downloaded(paths, id, rows));
  // Five requests are expected for this id: the encoder is fetched first and the shared
  // voice-activity model last.
  const auto requests = server.service().http_requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests.back().path, "/file/__silero_vad.onnx");
  EXPECT_EQ(requests.front().path, "/file/parakeet-tdt-0.6b-v3-int8__encoder.int8.onnx");

  // A diarization set comes without the voice-activity model.
  done = stt::install(paths, "speaker-diarization", {}, rows, limits_of(server));
  ASSERT_TRUE(done.ok()) << done.error();
  // The count goes from 5 to 7, so the diarization set costs two requests and the voice-activity
  // model is not asked for again.
  EXPECT_EQ(server.requests(), 7u);
  EXPECT_TRUE(stt::is_downloaded(paths, "speaker-diarization", rows));

  // An id missing from the rows is refused with a message that names it.
  auto unknown = stt::install(paths, "whisper", {}, rows, limits_of(server));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "unknown transcription model id: whisper");
}

TEST(SttFetch, ProgressRunsOverTheWholeList) {
  fetch_support::Server server;
  testkit::TempDir dir;
  constexpr std::uint64_t kMiB = 1u << 20;
  const std::uint64_t a = 6 * kMiB, b = 7 * kMiB;
  // These are the digests and addresses of the server's generated bodies of a and b bytes, so both
  // files pass verification.
  const std::string da = fetch_support::generated_digest(a, 1), db = fetch_support::generated_digest(b, 1);
  const std::string ua = server.url("/gen/" + std::to_string(a) + "/1"), ub = server.url("/gen/" + std::to_string(b) + "/1");
  std::vector<std::pair<catalog::Artifact, fs::path>> files{{catalog::Artifact{"a", ua, da, a}, dir / "a"},
                                                            {catalog::Artifact{"b", ub, db, b}, dir / "b"}};
  Reports reports;
  testing::internal::CaptureStderr();
  // The callback records each (done, total) pair it is given.
  auto done = stt::fetch_all(files, [&](auto d, auto t) { reports.emplace_back(d, t); }, server.limits());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kDone);
  ASSERT_TRUE(done.ok()) << done.error();
  // One report is expected, at 8 MiB of 13 MiB (6 + 7). The count runs across both files instead
  // of starting again for each one.
  EXPECT_EQ(reports, (Reports{{8 * kMiB, a + b}}));

  // The first failure ends the list; files already fetched stay.
  fs::remove(dir / "b");
  const std::string missing = server.url("/missing");
  // x goes between a and b and points at a missing path, so the list stops at x before it reaches
  // b.
  files.insert(files.begin() + 1, {catalog::Artifact{"x", missing, da, a}, dir / "x"});
  testing::internal::CaptureStderr();
  // Passing no progress callback is allowed.
  done = stt::fetch_all(files, {}, server.limits());
  // A failed list leaves nothing on stderr, not even the done line.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "download HTTP 404");
  EXPECT_TRUE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "b"));
}

TEST(SttFetch, FromOneArchive) {
  fetch_support::Server server;
  speech_support::TestSpeech speech(&server);
  const auto& rows = speech.rows();
  testkit::TempDir profile;
  Paths paths(profile.path());
  const std::string id = "nemotron-3.5-streaming-0.6b";
  // The rows' directory name for this id, under profile/models, is where the archive is expected
  // to be unpacked.
  const fs::path dir = profile / "models" / "nemotron-3.5-streaming-0.6b-1120ms-int8";

  Reports reports;
  testing::internal::CaptureStderr();
  auto done = stt::install(paths, id, [&](auto d, auto t) { reports.emplace_back(d, t); }, rows, limits_of(server));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(err, kDone + kDone) << "the archive, then the voice-activity model";
  EXPECT_TRUE(stt::is_downloaded(paths, id, rows));
  // Generated contents are keyed by directory name, so this checks that tokens.txt came out of the
  // archive unchanged.
  EXPECT_EQ(testkit::read_file(dir / "tokens.txt"), speech.content(std::string(dir.filename()), "tokens.txt"));
  // Neither the downloaded archive nor its marker file is expected to remain after extraction.
  EXPECT_FALSE(fs::exists(dir / ".model.tar.bz2"));
  EXPECT_FALSE(fs::exists(dir / ".model.tar.bz2.verified"));
  ASSERT_FALSE(reports.empty());
  const auto size = catalog::tarball_of(id, rows)->size;
  // The last report has to reach the archive's catalog size for both done and total.
  EXPECT_EQ(reports.back(), std::pair(size, size)) << "every chunk of the archive is reported";

  // Installed: nothing fetched again.
  const auto before = server.requests();
  testing::internal::CaptureStderr();
  done = stt::install(paths, id, {}, rows, limits_of(server));
  // This install's stderr is captured only to keep it out of the test output; nothing checks it.
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(server.requests(), before);
}

// A speech catalog of one archive model whose archive the test makes.
struct OneArchive {
  // Holds the strings the artifacts, tarball and voice-activity row are built from. A deque's
  // emplace_back leaves earlier elements where they are, so views into them stay valid while more
  // are added.
  std::deque<std::string> arena;
  std::vector<catalog::Artifact> files;
  std::vector<catalog::TranscriptionModel> models;
  catalog::Speech rows;

  // Each listed name gets an artifact with no URL, so it can only come out of the archive. Its
  // digest and size are those of "content of <name>". The archive is served as "arch" and the
  // voice-activity model as "silero", with the 3-byte body "vad".
  OneArchive(fetch_support::Server& server, const std::string& archive, const std::vector<std::string>& names) {
    for (const auto& n : names) {
      const std::string content = "content of " + n;
      files.push_back({arena.emplace_back(n), "", arena.emplace_back(fetch_support::sha256_of(content)), content.size()});
    }
    server.serve("arch", archive);
    // m{} value-initialises every field the test does not set.
    catalog::TranscriptionModel m{};
    m.id = "t";
    m.dir = "t-dir";
    m.encoder = "e";
    m.decoder = "d";
    m.tokens = "k";
    m.files = files;
    m.tarball = catalog::Tarball{arena.emplace_back(server.url("/file/arch")),
                                 arena.emplace_back(fetch_support::sha256_of(archive)), archive.size()};
    models.push_back(m);
    server.serve("silero", "vad");
    rows = catalog::Speech{models, {}, {"silero_vad.onnx", arena.emplace_back(server.url("/file/silero")),
                                        arena.emplace_back(fetch_support::sha256_of("vad")), 3}};
  }
};

// A .tar.bz2 of `tree` (relative paths and contents) made with tar options.
std::string make_archive(const std::vector<std::pair<std::string, std::string>>& tree,
                         const std::vector<std::string>& extra = {}) {
  testkit::TempDir tmp;
  // tar is run with -C src, so only the member named last ("top") is archived. Tree paths outside
  // "top/" end up in no archive.
  std::vector<std::string> argv{"tar", "cjf", (tmp / "a.tar.bz2").string(), "-C", (tmp / "src").string()};
  for (const auto& [path, content] : tree) {
    fs::create_directories((tmp / "src" / path).parent_path());
    testkit::write_file(tmp / "src" / path, content);
  }
  // Extra tar options go after -C and before the member name.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("top");
  auto r = testkit::run(argv);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; a
  // failed tar still returns whatever file is there.
  EXPECT_EQ(r.status, 0) << r.err;
  return testkit::read_file(tmp / "a.tar.bz2");
}

TEST(SttFetch, ArchiveFaults) {
  const std::string kMissing = "tarball is missing 'b.onnx' after extraction";
  {
    SCOPED_TRACE("a listed file is not in the archive");
    fetch_support::Server server;
    // The archive holds a.onnx but the list also names b.onnx, so the install has to fail with
    // kMissing.
    OneArchive one(server, make_archive({{"top/a.onnx", "content of a.onnx"}}), {"a.onnx", "b.onnx"});
    testkit::TempDir profile;
    auto done = stt::install(Paths(profile.path()), "t", {}, one.rows, limits_of(server));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), kMissing);
    EXPECT_FALSE(fs::exists(profile / "models" / "t-dir" / ".model.tar.bz2")) << "the archive is gone";
    EXPECT_TRUE(fs::exists(profile / "models" / "t-dir" / "a.onnx")) << "what was extracted stays";
  }
  {
    SCOPED_TRACE("tar fails");
    fetch_support::Server server;
    // Bytes that are not bzip2 make tar fail; only the start of the error message is fixed.
    OneArchive one(server, "this is not bzip2 data at all", {"a.onnx"});
    testkit::TempDir profile;
    auto done = stt::install(Paths(profile.path()), "t", {}, one.rows, limits_of(server));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().rfind("tar extraction failed: ", 0), 0u) << done.error();
  }
  {
    SCOPED_TRACE("a member that climbs out is refused by tar");
    fetch_support::Server server;
    // The transform renames b.onnx to a member that climbs two levels out of the top directory.
    // Extraction is expected to end with tar's exit status 2, and nothing may appear outside the
    // models directory.
    const std::string archive = make_archive({{"top/a.onnx", "content of a.onnx"}, {"top/b.onnx", "content of b.onnx"}},
                                             {"--transform=s,^top/b.onnx,top/../../escaped,"});
    OneArchive one(server, archive, {"a.onnx"});
    testkit::TempDir profile;
    auto done = stt::install(Paths(profile.path()), "t", {}, one.rows, limits_of(server));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "tar extraction failed: exit status: 2");
    EXPECT_FALSE(fs::exists(profile / "models" / "escaped"));
    EXPECT_FALSE(fs::exists(profile / "escaped"));
  }
  {
    SCOPED_TRACE("absolute members land inside; foreign owners are not kept");
    fetch_support::Server server;
    testkit::TempDir outside;
    const std::string archive = make_archive(
        {{"top/a.onnx", "content of a.onnx"}, {"top/b.onnx", "content of b.onnx"}},
        {"-P", "--owner=4242", "--group=4242", "--transform=s,^top/b.onnx," + (outside / "abs").string() + ","});
    OneArchive one(server, archive, {"a.onnx"});
    testkit::TempDir profile;
    auto done = stt::install(Paths(profile.path()), "t", {}, one.rows, limits_of(server));
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_FALSE(fs::exists(outside / "abs"));
    struct stat st {};
    ASSERT_EQ(::stat((profile / "models" / "t-dir" / "a.onnx").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << "the archive's owner is not kept";
    EXPECT_EQ(st.st_gid, ::getegid());
  }
}

}  // namespace stt_fetch_test
}  // namespace

}  // namespace stt_model_fetch_test
