// The job store on a real file system: layout and modes, listing, reads that
// refuse what is not a regular file, the bound of a record read or written,
// write failures that leave the old record whole, and readers that never see
// half a file while a writer dies.
#include "store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "testkit/testkit.hpp"

namespace store_test {

namespace {
namespace stt_store_test {

namespace fs = std::filesystem;
using deza_vezi_stt::job::Job;
using deza_vezi_stt::job::JobParams;
using deza_vezi_stt::job::JobStatus;
using deza_vezi_stt::store::Store;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

Job sample(const std::string& id, std::string text = "") {
  Job j = Job::create(id, "a.wav", JobParams{});
  if (!text.empty()) j.transcript_text = std::move(text);
  return j;
}

// Runs `write` in a child process whose files cannot grow past `limit`
// bytes (standing in for a full disk); whether it returned true there.
template <typename Write>
bool without_room(rlim_t limit, Write write) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(write() ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SttStore, WriteReadAndModes) {
  testkit::TempDir tmp;
  const fs::path root = tmp / "profile" / "transcribe";
  Store store(root);
  EXPECT_TRUE(store.list_job_ids().empty());  // a missing root lists nothing
  EXPECT_EQ(store.job_dir("job_1"), root / "job_1");

  const mode_t old = ::umask(0);
  auto audio = store.put_audio("job_1", "RIFF", "a.wav");
  ::umask(old);
  ASSERT_TRUE(audio.ok()) << audio.error();
  EXPECT_EQ(*audio, root / "job_1" / "a.wav");
  Job j = sample("job_1");
  ASSERT_TRUE(store.write_job(j).ok());
  ASSERT_TRUE(store.write_job(j).ok());  // twice: one job.json, no temporary

  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "job_1"), 0700u);
  EXPECT_EQ(mode_of(root / "job_1" / "job.json"), 0600u);
  EXPECT_EQ(mode_of(root / "job_1" / "a.wav"), 0600u);
  EXPECT_FALSE(fs::exists(root / "job_1" / "job.json.tmp"));
  EXPECT_EQ(testkit::read_file(root / "job_1" / "job.json"), deza_vezi_stt::job::encode(j));

  auto back = store.read_job("job_1");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(deza_vezi_stt::job::encode(*back), deza_vezi_stt::job::encode(j));
  auto bytes = store.read_audio(*back);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, "RIFF");

  // An existing root that others can read is tightened.
  fs::permissions(root, fs::perms(0755));
  ASSERT_TRUE(store.write_job(sample("job_2")).ok());
  EXPECT_EQ(mode_of(root), 0700u);
}

TEST(SttStore, CopiedRecordIsWrittenUnderItsOwnId) {
  testkit::TempDir tmp;
  Store store(tmp.path());
  ASSERT_TRUE(store.write_job(sample("job_a")).ok());
  fs::create_directory(tmp / "other");
  fs::copy_file(tmp / "job_a" / "job.json", tmp / "other" / "job.json");
  auto j = store.read_job("other");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->id, "job_a");
  j->transcript_text = "changed";
  ASSERT_TRUE(store.write_job(*j).ok());
  EXPECT_NE(testkit::read_file(tmp / "job_a" / "job.json").find("changed"), std::string::npos);
  EXPECT_EQ(testkit::read_file(tmp / "other" / "job.json").find("changed"), std::string::npos);
}

TEST(SttStore, Listing) {
  testkit::TempDir tmp;
  Store store(tmp.path());
  ASSERT_TRUE(store.write_job(sample("job_b")).ok());
  ASSERT_TRUE(store.write_job(sample("ws_a")).ok());
  fs::create_directory(tmp / "empty");
  testkit::write_file(tmp / "plain", "x");
  fs::create_directories(tmp / "dirjob" / "job.json");  // job.json that is a directory
  fs::create_directory(tmp / "bad\xFFname");
  testkit::write_file(tmp / "bad\xFFname" / "job.json", "{}");
  fs::create_directory(tmp / "linked");
  fs::create_symlink(tmp / "job_b" / "job.json", tmp / "linked" / "job.json");
  auto ids = store.list_job_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"job_b", "linked", "ws_a"}));
}

TEST(SttStore, ReadErrors) {
  testkit::TempDir tmp;
  Store store(tmp.path());
  const std::string path = (tmp / "j" / "job.json").string();
  auto missing = store.read_job("j");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "read " + path + ": No such file or directory");

  fs::create_directory(tmp / "j");
  testkit::write_file(tmp / "j" / "job.json", "");
  auto empty = store.read_job("j");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().rfind("decode " + path + ": EOF while parsing a value", 0), 0u) << empty.error();

  fs::remove(tmp / "j" / "job.json");
  fs::create_directory(tmp / "j" / "job.json");
  auto dir = store.read_job("j");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "read " + path + ": Is a directory");

  fs::remove(tmp / "j" / "job.json");
  ASSERT_EQ(::mkfifo((tmp / "j" / "job.json").c_str(), 0600), 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto fifo = store.read_job("j");  // at once, never waiting for a writer
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error(), "read " + path + ": not a regular file");
  EXPECT_TRUE(store.refuses_job_file("j"));

  // Ids and audio names never lead out of their directory.
  for (const char* id : {"", ".", "..", "../j", "a/b"}) {
    EXPECT_FALSE(store.read_job(id).ok()) << id;
    EXPECT_FALSE(store.write_job(sample(id)).ok()) << id;
  }
  EXPECT_FALSE(store.put_audio("k", "x", "../escape").ok());
  Job k = sample("k");
  k.audio_file = "../j/job.json";
  auto audio = store.read_audio(k);
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error().rfind("read ", 0), 0u);
}

// A job.json that is a link, or larger than the store's bound (a sparse
// file claims any size), is never read: the read fails at once with the
// reason, the job stays listed, and the store says why it refuses it. The
// cases run against a store with a small bound; the real one, 256 MiB, is
// checked on sparse files.
TEST(SttStore, LinkedAndOversizedRecordsAreRefusedUnread) {
  testkit::TempDir tmp;
  constexpr std::size_t kBound = std::size_t{1} << 20;
  Store store(tmp.path(), kBound);
  ASSERT_TRUE(store.write_job(sample("good")).ok());
  const std::string good = testkit::read_file(tmp / "good" / "job.json");
  auto sized = [&](const fs::path& file, off_t size) {
    testkit::write_file(file, good);
    ASSERT_EQ(::truncate(file.c_str(), size), 0);
  };
  struct Case {
    std::string id;
    std::function<void(const fs::path&)> make;  // makes job.json at the path
    std::string reason;                          // empty: the record reads
  };
  const std::vector<Case> cases = {
      {"linked", [&](const fs::path& f) { fs::create_symlink(tmp / "good" / "job.json", f); },
       "Too many levels of symbolic links"},
      {"linked_to_sparse",
       [&](const fs::path& f) {
         sized(tmp / "huge", off_t{64} << 30);
         fs::create_symlink(tmp / "huge", f);
       },
       "Too many levels of symbolic links"},
      {"sparse", [&](const fs::path& f) { sized(f, off_t{64} << 30); }, "File too large"},
      {"one_byte_over", [&](const fs::path& f) { sized(f, static_cast<off_t>(kBound) + 1); }, "File too large"},
      // White space after the object is allowed, so a record at the bound reads.
      {"at_the_bound",
       [&](const fs::path& f) { testkit::write_file(f, good + std::string(kBound - good.size(), ' ')); }, ""},
  };
  for (const Case& c : cases) {
    fs::create_directory(tmp / c.id);
    c.make(tmp / c.id / "job.json");
  }
  auto ids = store.list_job_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"at_the_bound", "good", "linked", "linked_to_sparse", "one_byte_over",
                                           "sparse"}));
  for (const Case& c : cases) {
    auto read = store.read_job(c.id);
    EXPECT_EQ(store.refuses_job_file(c.id), !c.reason.empty()) << c.id;
    if (c.reason.empty()) {
      ASSERT_TRUE(read.ok()) << c.id << ": " << read.error();
      EXPECT_EQ(read->id, "good") << c.id;
      continue;
    }
    ASSERT_FALSE(read.ok()) << c.id;
    EXPECT_EQ(read.error(), "read " + (tmp / c.id / "job.json").string() + ": " + c.reason) << c.id;
  }
  EXPECT_FALSE(store.refuses_job_file("good"));
  EXPECT_FALSE(store.refuses_job_file("missing"));

  // The bound of every other store.
  const Store real(tmp.path());
  constexpr auto kReal = static_cast<off_t>(deza_vezi_stt::store::kMaxJobFileBytes);
  EXPECT_EQ(kReal, off_t{256} << 20);
  EXPECT_FALSE(real.refuses_job_file("one_byte_over"));
  for (const auto& [id, size] : {std::pair{"real_bound", kReal}, std::pair{"real_over", kReal + 1}}) {
    fs::create_directory(tmp / id);
    sized(tmp / id / "job.json", size);
    EXPECT_EQ(real.refuses_job_file(id), size > kReal) << id;
  }
  auto over = real.read_job("real_over");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "read " + (tmp / "real_over" / "job.json").string() + ": File too large");
}

// A record larger than the store's bound is never written, whole or gathered
// with a run's kept chunks: the write fails with the record's size and
// job.json stays the last record that fitted. One at the bound is written.
TEST(SttStore, RecordsOverTheBoundAreNotWritten) {
  testkit::TempDir tmp;
  constexpr std::size_t kBound = 4096;
  const Store store(tmp.path(), kBound);
  const fs::path file = tmp / "job_1" / "job.json";
  using deza_vezi_stt::job::encode;
  // The job with a transcript that makes its record exactly `size` bytes.
  auto of_size = [](Job j, std::size_t size) {
    j.transcript_text = "";
    j.transcript_text = std::string(size - encode(j).size(), 'x');
    return j;
  };
  // Far over: chunks of long segments, so the whole record is handed to the
  // file in several pieces and the writer must count past the bound.
  Job chunked = sample("job_1");
  for (std::uint64_t i = 0; i < 8; ++i) {
    deza_vezi_stt::job::Chunk c;
    c.index = i;
    c.done = true;
    deza_vezi_stt::result::Segment seg;
    seg.text = std::string(100000, static_cast<char>('a' + i));
    c.segments.push_back(seg);
    chunked.chunks.push_back(c);
  }
  const Job cases[] = {of_size(sample("job_1"), kBound), of_size(sample("job_1"), kBound + 1), chunked};
  for (const bool gathered : {false, true}) {
    deza_vezi_stt::job::ChunkTexts texts;
    for (const Job& j : cases) {
      const std::string text = encode(j);
      const std::string before = fs::exists(file) ? testkit::read_file(file) : "";
      auto written = gathered ? store.write_job(j, texts) : store.write_job(j);
      const std::string label = std::to_string(text.size()) + (gathered ? " gathered" : " whole");
      if (text.size() <= kBound) {
        ASSERT_TRUE(written.ok()) << label << ": " << written.error();
        EXPECT_EQ(testkit::read_file(file), text) << label;
        EXPECT_TRUE(store.read_job("job_1").ok()) << label;
        continue;
      }
      ASSERT_FALSE(written.ok()) << label;
      EXPECT_EQ(written.error(), "the transcript is too large to record (" + std::to_string(text.size()) + " bytes)");
      EXPECT_TRUE(deza_vezi_stt::store::refused_as_too_large(written)) << label;
      EXPECT_EQ(testkit::read_file(file), before) << label;
      EXPECT_FALSE(fs::exists(tmp / "job_1" / "job.json.tmp")) << label;
    }
  }
  EXPECT_FALSE(deza_vezi_stt::store::refused_as_too_large(store.write_job(sample("../x"))));
  EXPECT_FALSE(deza_vezi_stt::store::refused_as_too_large({}));
}

TEST(SttStore, FailedWritesKeepTheOldRecord) {
  testkit::TempDir tmp;
  Store store(tmp.path());
  Job j = sample("job_1", "old");
  ASSERT_TRUE(store.write_job(j).ok());
  const fs::path file = tmp / "job_1" / "job.json";
  const fs::path temp = tmp / "job_1" / "job.json.tmp";
  const std::string old_text = testkit::read_file(file);
  j.transcript_text = "new";

  // A directory in the temporary's place.
  fs::create_directory(temp);
  auto blocked = store.write_job(j);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "write " + temp.string() + ": Is a directory");
  EXPECT_EQ(testkit::read_file(file), old_text);
  fs::remove(temp);
  ASSERT_TRUE(store.write_job(j).ok());
  EXPECT_NE(testkit::read_file(file).find("\"new\""), std::string::npos);

  // A link in the temporary's place is not followed.
  fs::create_symlink(tmp / "elsewhere", temp);
  EXPECT_FALSE(store.write_job(j).ok());
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
  fs::remove(temp);

  // The rename fails: the temporary stays, job.json is untouched.
  const std::string current = testkit::read_file(file);
  fs::remove(file);
  fs::create_directories(file / "inside");
  auto publish = store.write_job(j);
  ASSERT_FALSE(publish.ok());
  EXPECT_EQ(publish.error().rfind("publish job.json: ", 0), 0u) << publish.error();
  EXPECT_TRUE(fs::is_regular_file(temp));
  fs::remove_all(file);
  ASSERT_TRUE(store.write_job(j).ok());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(testkit::read_file(file), current);

  // A job directory that is a link is refused.
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "job_l");
  auto linked = store.write_job(sample("job_l"));
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().rfind("create " + (tmp / "job_l").string() + ": ", 0), 0u) << linked.error();
  EXPECT_FALSE(fs::exists(tmp / "real" / "job.json"));
}

// A write that runs out of room (the file size limit stands in for a full
// disk) leaves the old record whole and no temporary; the next write works.
TEST(SttStore, FullDiskKeepsTheOldRecord) {
  testkit::TempDir tmp;
  Store store(tmp.path());
  Job j = sample("job_1", "old");
  ASSERT_TRUE(store.write_job(j).ok());
  const fs::path file = tmp / "job_1" / "job.json";
  const std::string old_text = testkit::read_file(file);
  j.transcript_text = std::string(64 * 1024, 'x');

  EXPECT_TRUE(without_room(4096, [&] {
    auto r = store.write_job(j);
    return !r.ok() && r.error().rfind("write " + (tmp / "job_1" / "job.json.tmp").string() + ": ", 0) == 0;
  }));
  EXPECT_EQ(testkit::read_file(file), old_text);
  EXPECT_FALSE(fs::exists(tmp / "job_1" / "job.json.tmp"));
  ASSERT_TRUE(store.write_job(j).ok());
  EXPECT_EQ(testkit::read_file(file), deza_vezi_stt::job::encode(j));
}

// The checkpoints of a run (finished chunks kept between writes and handed
// to the file in one gathered call): each file holds exactly the record's
// text, private; a write that runs out of room keeps the old record, and the
// run's next checkpoint is whole again.
TEST(SttStore, RunCheckpointsWriteTheWholeRecord) {
  testkit::TempDir tmp;
  Store store(tmp.path());
  const fs::path file = tmp / "job_1" / "job.json";
  Job j = sample("job_1");
  j.status = JobStatus::Running;
  for (std::uint64_t i = 0; i < 6; ++i) {
    deza_vezi_stt::job::Chunk c;
    c.index = i;
    c.start_s = static_cast<float>(i) * 30.0f;
    c.end_s = c.start_s + 30.0f;
    j.chunks.push_back(c);
  }
  deza_vezi_stt::job::ChunkTexts texts;
  auto finish = [&j](std::size_t i) {
    auto& c = j.chunks[i];
    c.done = true;
    for (int s = 0; s < 40; ++s) {
      deza_vezi_stt::result::Segment seg;
      seg.id = i * 40 + static_cast<std::uint64_t>(s);
      seg.start = c.start_s + static_cast<float>(s) * 0.7f;
      seg.end = seg.start + 0.5f;
      seg.text = std::string(200, static_cast<char>('a' + s % 26));
      seg.words = {{"un", seg.start, seg.start + 0.2f}, {"deux", seg.start + 0.2f, seg.end}};
      c.segments.push_back(seg);
    }
  };
  for (std::size_t i = 0; i < 3; ++i) {
    finish(i);
    j.touch();
    ASSERT_TRUE(store.write_job(j, texts).ok());
    EXPECT_EQ(testkit::read_file(file), deza_vezi_stt::job::encode(j)) << "after chunk " << i;
    EXPECT_EQ(mode_of(file), 0600u);
  }
  const std::string old_text = testkit::read_file(file);

  // The next checkpoint cannot be written whole.
  finish(3);
  EXPECT_TRUE(without_room(16384, [&] {
    auto r = store.write_job(j, texts);
    return !r.ok() && r.error() == "write " + (tmp / "job_1" / "job.json.tmp").string() + ": File too large";
  }));
  EXPECT_EQ(testkit::read_file(file), old_text);
  EXPECT_FALSE(fs::exists(tmp / "job_1" / "job.json.tmp"));

  // The run goes on: a chunk done over again, the last ones, the result.
  j.chunks[1].segments[0].text = "redone";
  for (std::size_t i = 3; i < 6; ++i) {
    finish(i);
    ASSERT_TRUE(store.write_job(j, texts).ok());
    EXPECT_EQ(testkit::read_file(file), deza_vezi_stt::job::encode(j)) << "after chunk " << i;
  }
  j.status = JobStatus::Completed;
  j.transcript_text = "the whole text";
  ASSERT_TRUE(store.write_job(j, texts).ok());
  EXPECT_EQ(testkit::read_file(file), deza_vezi_stt::job::encode(j));
  auto back = store.read_job("job_1");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(deza_vezi_stt::job::encode(*back), deza_vezi_stt::job::encode(j));
}

// A writer process killed at any point: every read in this process sees a
// whole old or whole new record, and so does the first read afterwards.
TEST(SttStore, KilledWriterNeverLeavesHalfAFile) {
  testkit::TempDir tmp;
  Store store(tmp.path());
  Job a = sample("job_1", std::string(200000, 'a'));
  Job b = sample("job_1", std::string(300000, 'b'));
  ASSERT_TRUE(store.write_job(a).ok());
  const std::string ta = deza_vezi_stt::job::encode(a);
  const std::string tb = deza_vezi_stt::job::encode(b);
  for (int round = 0; round < 4; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)store.write_job(i % 2 ? a : b);
    }
    int reads = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150 + 40 * round);
    while (std::chrono::steady_clock::now() < until) {
      auto j = store.read_job("job_1");
      ASSERT_TRUE(j.ok()) << j.error();
      ASSERT_TRUE(j->transcript_text == a.transcript_text || j->transcript_text == b.transcript_text);
      ++reads;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string after = testkit::read_file(tmp / "job_1" / "job.json");
    EXPECT_TRUE(after == ta || after == tb);
    EXPECT_GT(reads, 0);
  }
  // A temporary left by the dead writer is overwritten by the next write.
  ASSERT_TRUE(store.write_job(a).ok());
  EXPECT_FALSE(fs::exists(tmp / "job_1" / "job.json.tmp"));
}

}  // namespace stt_store_test
}  // namespace

}  // namespace store_test
