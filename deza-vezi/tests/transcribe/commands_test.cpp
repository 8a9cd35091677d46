// The transcribe commands through the built program in a temporary profile:
// exact output, exit statuses, the stored job and its files' modes, and
// `--wait` against a job that the test itself finishes.
#include "transcribe/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "job.hpp"
#include "store.hpp"
#include "testkit/testkit.hpp"

namespace commands_test {

namespace {
namespace transcribe_commands_test {

namespace fs = std::filesystem;
using deza_vezi_stt::job::Job;
using deza_vezi_stt::job::JobParams;
using deza_vezi_stt::job::JobStatus;
using deza_vezi_stt::result::Segment;
using deza_vezi_stt::store::Store;

// Each Profile owns a private temporary directory: the program's profile lives in its "profile"
// subdirectory and the test's audio files sit beside it, so every case starts with an empty store
// and nothing leaks between tests.
class Profile {
 public:
  const fs::path& dir() const { return dir_; }
  // This is the same directory the program uses under DEZA_VEZI_DIR, because the tests find
  // submitted jobs at dir()/"transcribe"/id, so records written here are the ones the commands
  // read.
  Store store() const { return Store(dir_ / "transcribe"); }

  // Prepends the program and "transcribe", so callers pass the subcommand first. The working
  // directory is the temporary directory, so a relative name such as "notes.txt" resolves to a
  // file made by audio().
  testkit::RunResult run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{testkit::program_path(), "transcribe"};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::RunOptions opts;
    opts.env.push_back("DEZA_VEZI_DIR=" + dir_.string());
    opts.cwd = tmp_.path();
    return testkit::run(argv, opts);
  }

  // Writes the file beside the profile, not inside it, and returns its absolute path. The default
  // bytes are only a short header; submit does not need real audio.
  fs::path audio(const std::string& name, const std::string& bytes = "RIFF....WAVE") const {
    const fs::path p = tmp_.path() / name;
    testkit::write_file(p, bytes);
    return p;
  }

  // Submits a file and gives the job id it printed.
  std::string submit(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args{"submit", audio("talk.mp3").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // On success stdout is the id plus one newline, so dropping the last character leaves the id.
    // Empty output yields an empty id; the EXPECT above has already reported the failure.
    return r.out.empty() ? std::string() : r.out.substr(0, r.out.size() - 1);
  }

 private:
  testkit::TempDir tmp_;
  // Initialised from tmp_, which works only because tmp_ is declared first and so is constructed
  // before dir_.
  fs::path dir_ = tmp_.path() / "profile";
};

// lstat reports a link's own mode rather than its target's. Masking with 07777 keeps the
// permission and special bits and drops the file type. ~0u on failure never equals an expected
// mode, so a missing path fails the comparison instead of passing.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

// The job has default params, so the only difference between jobs built here is the status the
// caller picks.
Job stored(const std::string& id, JobStatus status) {
  Job j = Job::create(id, "talk.mp3", JobParams{});
  j.status = status;
  return j;
}

// The segment text and transcript carry an ESC colour sequence. Tests use it to tell raw output
// from output with visible escapes. The matching JSON is kCompletedJson.
Job completed(const std::string& id) {
  Job j = stored(id, JobStatus::Completed);
  deza_vezi_stt::job::Chunk c;
  c.done = true;
  c.end_s = 2.0f;
  Segment s;
  s.start = 0.0f;
  s.end = 1.5f;
  s.text = "Bonjour \x1b[31mtout";
  c.segments.push_back(s);
  j.chunks.push_back(c);
  j.transcript_text = "Bonjour \x1b[31mtout";
  j.detected_language = "fr";
  j.audio_duration_s = 2.0f;
  return j;
}

// A completed job of `hours` of speech as the node records it: 150 words a
// minute, every word timed, sentences of 15 words in chunks of 300 s.
Job long_job(const std::string& id, double hours) {
  static const char* const kWords[] = {"bonjour", "à",      "tous",     "nous", "allons",   "parler",
                                       "de",      "la",     "réunion",  "du",   "semaine",  "prochaine",
                                       "et",      "des",    "résultats", "que", "l'équipe", "présente"};
  Job j = stored(id, JobStatus::Completed);
  // For 4.5 h this gives 4.5 × 60 × 150 = 40500 words, and so 2700 segments of 15 words.
  const auto words = static_cast<std::size_t>(hours * 60 * 150);
  std::vector<Segment> all;
  for (std::size_t w = 0; w < words; w += 15) {
    Segment seg;
    for (std::size_t k = w; k < std::min(words, w + 15); ++k) {
      // Word k starts at 0.4·k plus a jitter of up to 0.078 s, and lasts 0.31 s. Each word ends
      // before the next starts. For example, k = 8 starts at 3.2 + 0.013 = 3.213 and ends at
      // 3.523.
      const float start = static_cast<float>(k) * 0.4f + 0.013f * static_cast<float>(k % 7);
      seg.words.push_back({kWords[k % std::size(kWords)], start, start + 0.31f});
      // Words are joined with single spaces, with no leading space before the first word of a
      // segment.
      seg.text += (k == w ? "" : " ") + seg.words.back().text;
    }
    // A segment's id is its position in all, counting from 0.
    seg.id = all.size();
    seg.start = seg.words.front().start;
    seg.end = seg.words.back().end;
    all.push_back(std::move(seg));
  }
  for (const Segment& seg : all) {
    // A segment's chunk is its start divided by 300 s. A segment starting at 301.2 s goes into
    // chunk 1, and 4.5 h gives chunks 0 to 53.
    const auto index = static_cast<std::uint64_t>(seg.start / 300.0f);
    // Segments start 6 s apart, so the index grows by at most one per segment. A new chunk is
    // therefore pushed exactly when the index first reaches it, and chunks[index] below always
    // exists.
    if (j.chunks.size() <= index) {
      deza_vezi_stt::job::Chunk c;
      c.index = index;
      c.start_s = static_cast<float>(index) * 300.0f;
      c.end_s = c.start_s + 300.0f;
      c.done = true;
      j.chunks.push_back(std::move(c));
    }
    j.chunks[index].segments.push_back(seg);
  }
  std::string text;
  // The transcript is every segment's text joined by one space, which is the same as all the words
  // in order.
  for (const Segment& seg : all) text += (text.empty() ? "" : " ") + seg.text;
  j.transcript_text = text;
  j.detected_language = "fr";
  j.audio_duration_s = static_cast<float>(hours * 3600);
  return j;
}

constexpr const char* kCompletedJson = "{\n"
                                       "  \"text\": \"Bonjour \\u001b[31mtout\",\n"
                                       "  \"language\": \"fr\",\n"
                                       "  \"duration\": 2.0,\n"
                                       "  \"segments\": [\n"
                                       "    {\n"
                                       "      \"id\": 0,\n"
                                       "      \"start\": 0.0,\n"
                                       "      \"end\": 1.5,\n"
                                       "      \"text\": \"Bonjour \\u001b[31mtout\"\n"
                                       "    }\n"
                                       "  ]\n"
                                       "}\n";

TEST(TranscribeSubmit, StoresThePendingJob) {
  Profile p;
  // The length 11 is passed explicitly so the embedded NUL is not taken as the end of the string;
  // the bytes are checked further down to be copied exactly.
  const fs::path file = p.audio("talk.mp3", std::string("ID3\0\x01binary", 11));
  auto r = p.run({"submit", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The id is "job_" plus 24 hex digits, 28 characters, which is why substr takes 28.
  ASSERT_TRUE(std::regex_match(r.out, std::regex("job_[0-9a-f]{24}\n"))) << r.out;
  const std::string id = r.out.substr(0, 28);
  EXPECT_EQ(r.err, "submitted — track with `deza-vezi transcribe status " + id + "` (needs `deza-vezi run`)\n");

  const fs::path dir = p.dir() / "transcribe" / id;
  // The store directory, the job directory and both files are private to the owner.
  EXPECT_EQ(mode_of(p.dir() / "transcribe"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "job.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "talk.mp3"), 0600u);
  EXPECT_EQ(testkit::read_file(dir / "talk.mp3"), std::string("ID3\0\x01binary", 11));
  auto j = p.store().read_job(id);
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_EQ(j->id, id);
  EXPECT_EQ(j->status, JobStatus::Pending);
  EXPECT_EQ(j->audio_file, "talk.mp3");
  EXPECT_FALSE(j->params.diarize);
  EXPECT_FALSE(j->params.num_speakers);
  EXPECT_FALSE(j->params.language);
  EXPECT_EQ(j->created_at, j->updated_at);
  EXPECT_GT(j->created_at, 1700000000000u);
  // A fresh job has no chunks, no diarization, no request id and no error yet.
  EXPECT_TRUE(j->chunks.empty() && j->diarization.empty() && !j->ws_request_id && !j->error);

  // Two submissions never share an id.
  EXPECT_NE(p.submit(), id);
}

TEST(TranscribeSubmit, SpeakerOptions) {
  Profile p;
  // Each case shares one profile, and every submit makes a new job. args[0] labels a failing case.
  struct Case {
    std::vector<std::string> args;
    bool diarize;
    std::optional<std::int32_t> speakers;
  } cases[] = {
      {{"--speakers", "3"}, true, 3},
      {{"--speakers=-2"}, true, -2},  // stored as given
      {{"--speakers", "0"}, true, 0},
      {{"--diarize"}, true, std::nullopt},
      {{"--diarize", "--speakers", "12"}, true, 12},
      {{"--json"}, false, std::nullopt},  // without --wait, changes nothing
  };
  // The rows show that --speakers turns diarization on and is stored without range checks, and
  // that --json alone leaves the params at their defaults.
  for (const Case& c : cases) {
    const std::string id = p.submit(c.args);
    auto j = p.store().read_job(id);
    ASSERT_TRUE(j.ok()) << j.error();
    EXPECT_EQ(j->params.diarize, c.diarize) << c.args[0];
    EXPECT_EQ(j->params.num_speakers, c.speakers) << c.args[0];
  }
}

// Each refused input exits with status 1, prints nothing on stdout and gives one stderr line
// naming the path exactly as it was typed.
TEST(TranscribeSubmit, InputErrors) {
  Profile p;
  const fs::path missing = p.dir().parent_path() / "missing.wav";
  auto r = p.run({"submit", missing.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: read " + missing.string() + ": No such file or directory\n");

  // The ".." is kept in the message rather than resolved, and reading a directory is refused.
  auto dir = p.run({"submit", p.dir().parent_path().string() + "/.."});
  EXPECT_EQ(dir.status, 1);
  EXPECT_EQ(dir.err, "error: read " + p.dir().parent_path().string() + "/..: Is a directory\n");

  // The relative name resolves against the working directory set by run() and is echoed unchanged.
  auto relative = p.run({"submit", "nothing-here.ogg"});
  EXPECT_EQ(relative.err, "error: read nothing-here.ogg: No such file or directory\n");

  // Audio that memory cannot hold (a sparse 1 TiB file), and a FIFO, which
  // is no regular file: refused at once with one line, neither read.
  const fs::path huge = p.audio("huge.wav");
  // Makes a sparse file of 1 << 40 = 1099511627776 bytes, the count the expected message names,
  // without using that much disk.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 40), 0);
  const fs::path fifo = p.dir().parent_path() / "fifo.wav";
  // Opening a FIFO for reading would block with no writer, so this case also shows that the
  // program refuses it before reading.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<fs::path, std::string> refused[] = {{huge, "not enough memory to hold 1099511627776 bytes"},
                                                      {fifo, "not a regular file"}};
  for (const auto& [file, reason] : refused) {
    auto no = p.run({"submit", file.string()});
    EXPECT_EQ(no.status, 1) << file;
    EXPECT_EQ(no.out, "") << file;
    EXPECT_EQ(no.err, "error: read " + file.string() + ": " + reason + "\n");
  }

  // Nothing was stored for any of them.
  EXPECT_TRUE(p.store().list_job_ids().empty());

  // A file that is no audio is accepted; the node fails it later.
  p.audio("notes.txt", "just text");
  // The relative name resolves through run()'s working directory to the file audio() wrote just
  // above.
  auto text = p.run({"submit", "notes.txt"});
  EXPECT_EQ(text.status, 0) << text.err;
}

// audio_name keeps the last path component. A trailing slash or "." falls back to the name before
// it, and "..", "/" or "." alone give "audio". An invalid byte becomes the three UTF-8 bytes of
// U+FFFD.
TEST(TranscribeSubmit, AudioNamesAndIds) {
  namespace t = deza_vezi::transcribe;
  EXPECT_EQ(t::audio_name("talk.mp3"), "talk.mp3");
  EXPECT_EQ(t::audio_name("/a/b/talk.mp3"), "talk.mp3");
  EXPECT_EQ(t::audio_name("a/b/"), "b");
  EXPECT_EQ(t::audio_name("a/b/."), "b");
  EXPECT_EQ(t::audio_name("a/b/.."), "audio");
  EXPECT_EQ(t::audio_name(".."), "audio");
  EXPECT_EQ(t::audio_name("/"), "audio");
  EXPECT_EQ(t::audio_name("."), "audio");
  EXPECT_EQ(t::audio_name("x/\xFFname.wav"), "\xEF\xBF\xBDname.wav");
  // The audio file is stored in the same directory as job.json, so this name gets the "audio_"
  // prefix.
  EXPECT_EQ(t::audio_name("dir/job.json"), "audio_job.json");  // never the record's own name

  auto id = t::new_job_id();
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(std::regex_match(*id, std::regex("job_[0-9a-f]{24}")));
  // The injected source fills byte i with 0xA0 + i. Its 12 bytes print as a0 through ab, the 24
  // hex digits after "job_".
  auto fixed = t::new_job_id([](unsigned char* b, std::size_t n) -> reda_vovu_zira::Status {
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(0xA0 + i);
    return {};
  });
  EXPECT_EQ(*fixed, "job_a0a1a2a3a4a5a6a7a8a9aaab");
  // A failing random source fails id creation, and its message is prefixed with the context.
  auto broken = t::new_job_id(
      [](unsigned char*, std::size_t) -> reda_vovu_zira::Status { return reda_vovu_zira::fail("Function not implemented"); });
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "no random source for a job id: Function not implemented");
}

// Pending and running jobs print their state and exit 0, even with --json. Failed jobs exit 1 with
// the stored error, or "job failed" when none is stored. Ids that look like paths are unknown
// rather than resolved.
TEST(TranscribeStatus, EveryState) {
  Profile p;
  const Store s = p.store();
  ASSERT_TRUE(s.write_job(stored("job_p", JobStatus::Pending)).ok());
  ASSERT_TRUE(s.write_job(stored("job_r", JobStatus::Running)).ok());
  ASSERT_TRUE(s.write_job(stored("job_f", JobStatus::Failed)).ok());
  Job boom = stored("job_b", JobStatus::Failed);
  boom.error = "decode audio: no stream";
  ASSERT_TRUE(s.write_job(boom).ok());
  ASSERT_TRUE(s.write_job(completed("job_c")).ok());

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"job_p"}, 0, "pending\n", ""},
      {{"job_p", "--json"}, 0, "pending\n", ""},
      {{"job_r", "--json"}, 0, "running\n", ""},
      {{"job_f"}, 1, "", "error: job failed\n"},
      {{"job_b", "--json"}, 1, "", "error: decode audio: no stream\n"},
      {{"job_c"}, 0, "Bonjour \x1b[31mtout\n", ""},  // piped output stays raw
      {{"job_c", "--json"}, 0, kCompletedJson, ""},
      {{"job_nope"}, 1, "", "error: unknown job: job_nope\n"},
      {{".."}, 1, "", "error: unknown job: ..\n"},
      {{"../profile"}, 1, "", "error: unknown job: ../profile\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"status"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = p.run(args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }

  // A directory whose record cannot be read gives the store's text.
  fs::create_directories(p.dir() / "transcribe" / "job_empty");
  auto empty = p.run({"status", "job_empty"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err,
            "error: read " + (p.dir() / "transcribe" / "job_empty" / "job.json").string() + ": No such file or directory\n");
}

// With no jobs the command prints "no jobs". Otherwise rows come sorted by id, with the id padded
// to a fixed column; a longer id, such as the ws_ one, is followed by a single space. The status
// column is 11 wide.
TEST(TranscribeJobs, ListsSorted) {
  Profile p;
  auto none = p.run({"jobs"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "no jobs\n");
  EXPECT_EQ(none.err, "");

  const Store s = p.store();
  ASSERT_TRUE(s.write_job(stored("ws_0123456789abcdef0123456789abcdef", JobStatus::Running)).ok());
  ASSERT_TRUE(s.write_job(completed("job_bb")).ok());
  Job named = stored("job_aa", JobStatus::Failed);
  named.audio_file = "my talk.wav";
  ASSERT_TRUE(s.write_job(named).ok());
  ASSERT_TRUE(s.write_job(stored("job_ab", JobStatus::Pending)).ok());
  // A record that fails to parse is left out of the listing with nothing on stderr, unlike the
  // links and oversized records shown as unreadable in the test below.
  testkit::write_file(p.dir() / "transcribe" / "job_ab" / "job.json", "{ broken");  // skipped quietly
  // A directory without job.json is not listed.
  fs::create_directories(p.dir() / "transcribe" / "not_a_job");
  auto r = p.run({"jobs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "job_aa                       failed     my talk.wav\n"
            "job_bb                       completed  talk.mp3\n"
            "ws_0123456789abcdef0123456789abcdef running    talk.mp3\n");
  EXPECT_EQ(r.err, "");
}

// The record of a long job (4.5 h of speech with every word timed, over
// 5 MiB) reads back whole: `status` prints its transcript, `jobs` lists it.
TEST(TranscribeStatus, LongJobReadsBack) {
  Profile p;
  const Job j = long_job("job_long", 4.5);
  ASSERT_TRUE(p.store().write_job(j).ok());
  // 5 << 20 is 5 MiB. The record must exceed it for this test to cover a large read.
  const auto size = fs::file_size(p.store().job_dir("job_long") / "job.json");
  EXPECT_GT(size, std::uintmax_t{5} << 20);

  auto status = p.run({"status", "job_long"});
  EXPECT_EQ(status.status, 0) << status.err;
  // EXPECT_TRUE with == is used so that a mismatch prints only the byte count, not megabytes of
  // transcript.
  EXPECT_TRUE(status.out == *j.transcript_text + "\n") << status.out.size() << " bytes printed";
  EXPECT_EQ(status.err, "");
  auto jobs = p.run({"jobs"});
  EXPECT_EQ(jobs.status, 0) << jobs.err;
  EXPECT_EQ(jobs.out, "job_long                     completed  talk.mp3\n");
}

// A job.json that is a link or larger than a record may be (a sparse file
// claims any size) is never read: `jobs` shows the job as unreadable and
// goes on, `status` fails with the read's reason; neither dies.
TEST(TranscribeJobs, LinkedAndOversizedRecordsAreUnreadable) {
  Profile p;
  const Store s = p.store();
  for (const char* id : {"job_linked", "job_ok", "job_sparse"})
    ASSERT_TRUE(s.write_job(stored(id, JobStatus::Pending)).ok());
  const fs::path linked = s.job_dir("job_linked") / "job.json";
  fs::rename(linked, p.dir() / "elsewhere.json");
  // The record is moved out of the job directory and a symlink to it takes its place, so the
  // record itself is valid and only the link makes it unreadable.
  fs::create_symlink(p.dir() / "elsewhere.json", linked);
  const fs::path sparse = s.job_dir("job_sparse") / "job.json";
  // A sparse file of 64 << 30 bytes claims that size without using disk.
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{64} << 30), 0);

  auto r = p.run({"jobs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "job_linked                   unreadable\n"
            "job_ok                       pending    talk.mp3\n"
            "job_sparse                   unreadable\n");
  EXPECT_EQ(r.err, "");

  const struct {
    const char* id;
    fs::path file;
    const char* reason;
  } cases[] = {{"job_linked", linked, "Too many levels of symbolic links"}, {"job_sparse", sparse, "File too large"}};
  for (const auto& c : cases) {
    auto status = p.run({"status", c.id});
    EXPECT_EQ(status.status, 1) << c.id;
    EXPECT_EQ(status.out, "") << c.id;
    EXPECT_EQ(status.err, "error: read " + c.file.string() + ": " + c.reason + "\n") << c.id;
  }
}

// On a terminal, outside text (transcripts, file names) has its control
// characters made visible; piped, it stays raw (the cases above).
TEST(TranscribeStatus, TerminalShowsControlsVisibly) {
  // The test is skipped rather than failed where script is not installed.
  if (testkit::run({"script", "--version"}).status != 0) GTEST_SKIP() << "script (util-linux) is not installed";
  Profile p;
  const Store s = p.store();
  ASSERT_TRUE(s.write_job(completed("job_c")).ok());
  Job named = stored("job_n", JobStatus::Pending);
  named.audio_file = "evil\x1b]0;title\x07.wav";
  ASSERT_TRUE(s.write_job(named).ok());
  auto on_tty = [&](const std::string& args) {
    testkit::RunOptions opts;
    opts.env.push_back("DEZA_VEZI_DIR=" + p.dir().string());
    // script -qec runs the command on a pseudo-terminal, so the program sees a terminal on stdout.
    // The typescript goes to /dev/null, and the program path is quoted for the shell that script
    // starts.
    return testkit::run({"script", "-qec", "'" + testkit::program_path() + "' transcribe " + args, "/dev/null"}, opts);
  };
  auto status = on_tty("status job_c");
  EXPECT_EQ(status.status, 0) << status.err;
  // The ESC byte appears as the four characters \x1b, and the next check shows that no raw ESC
  // remains.
  EXPECT_NE(status.out.find("Bonjour \\x1b[31mtout"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find('\x1b'), std::string::npos);
  auto jobs = on_tty("jobs");
  // The title sequence in the file name is also shown, with its BEL as \x07.
  EXPECT_NE(jobs.out.find("evil\\x1b]0;title\\x07.wav"), std::string::npos) << jobs.out;
  EXPECT_EQ(jobs.out.find('\x1b'), std::string::npos);
  // --json stays raw JSON even on a terminal (its escapes are JSON's own).
  auto json = on_tty("status job_c --json");
  EXPECT_NE(json.out.find("\"Bonjour \\u001b[31mtout\""), std::string::npos) << json.out;
}

// `submit --wait` polls the job until the test moves it on.
void finish_later(const Store& s, const fs::path& root, const Job& final_state) {
  // Polls every 20 ms, for up to 30 s, until the submit running in the other thread has stored its
  // job.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::string> ids;
  while (ids.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ids = s.list_job_ids();
  }
  // Each case has its own profile, so exactly one job is expected; root only labels a failure.
  ASSERT_EQ(ids.size(), 1u) << root;
  Job running = s.read_job(ids[0]).value();
  running.status = JobStatus::Running;
  ASSERT_TRUE(s.write_job(running).ok());
  // The job stays running for 900 ms, giving the waiting command time to poll while it is not yet
  // finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  Job done = final_state;
  // final_state was built with the placeholder id "x", so it takes the real id before it replaces
  // the record.
  done.id = ids[0];
  ASSERT_TRUE(s.write_job(done).ok());
}

TEST(TranscribeSubmit, WaitPrintsTheResult) {
  struct Case {
    Job final_state;
    std::vector<std::string> flags;
    int status;
    std::string out;
    std::string err_tail;
  } cases[] = {
      {completed("x"), {}, 0, "Bonjour \x1b[31mtout\n", ""},
      {completed("x"), {"--json"}, 0, kCompletedJson, ""},
      {[] {
         Job j = stored("x", JobStatus::Failed);
         j.error = "it broke";
         return j;
       }(),
       {}, 1, "", "error: it broke\n"},
      {stored("x", JobStatus::Failed), {}, 1, "", "error: job failed\n"},
  };
  // Each case runs two threads: the command and the thread that finishes its job. All cases run at
  // once.
  std::vector<std::thread> runs;
  std::vector<testkit::RunResult> results(std::size(cases));
  // Profiles are held by unique_ptr so their addresses stay fixed while threads hold references
  // and the vector grows.
  std::vector<std::unique_ptr<Profile>> profiles;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    profiles.push_back(std::make_unique<Profile>());
    const Profile& p = *profiles.back();
    std::vector<std::string> args{"submit", p.audio("talk.mp3").string(), "--wait"};
    args.insert(args.end(), cases[i].flags.begin(), cases[i].flags.end());
    // args is captured by value because it is rebuilt on each pass. results is sized beforehand,
    // so each thread writes only its own slot.
    runs.emplace_back([&p, &results, i, args] { results[i] = p.run(args); });
    runs.emplace_back([&p, &cases, i] { finish_later(p.store(), p.dir(), cases[i].final_state); });
  }
  // All threads are joined before any result is read.
  for (auto& t : runs) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& r = results[i];
    EXPECT_EQ(r.status, cases[i].status) << i << r.err;
    EXPECT_EQ(r.out, cases[i].out) << i;
    // stderr must be the "submitted … waiting…" line followed by the case's tail. regex_replace
    // backslash-escapes the tail's brackets, parentheses, dots, stars, plus signs and question
    // marks so they match literally.
    EXPECT_TRUE(std::regex_match(r.err, std::regex("submitted job_[0-9a-f]{24} — waiting…\n" +
                                                   std::regex_replace(cases[i].err_tail, std::regex("[\\[\\]().*+?]"), "\\$&"))))
        << i << ": " << r.err;
  }
}

}  // namespace transcribe_commands_test
}  // namespace

}  // namespace commands_test
