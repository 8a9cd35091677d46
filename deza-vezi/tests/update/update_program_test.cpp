// `update` through the real program, run from a copy of the test build in a
// temporary directory: the replacements it makes, and every refusal leaving
// the installation byte for byte as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "support.hpp"

namespace update_program_test {

namespace fs = std::filesystem;
using update_test::Json;
using update_test::Member;
using update_test::Site;

// A shell script, so the installed program can be recognised by its content, and its first four
// bytes "#!/b" set it apart from the build's binary.
constexpr const char* NEW_PROGRAM = "#!/bin/sh\necho new program\n";

TEST(UpdateProgram, ReplacesProgramServerAndLibrariesInOrder) {
  Site site;
  // put_archive returns the digest of exactly the bytes served, which the manifest then names, so
  // the download passes its checksum.
  const std::string digest = site.put_archive(update_test::make_archive(site.work.path(), update_test::release(NEW_PROGRAM)));
  site.offer(site.manifest("9.0.0", digest));
  auto r = site.update();
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole standard output is fixed, line by line, including the running version 0.30.1 and the
  // offered 9.0.0.
  EXPECT_EQ(r.out,
            "↑ Updating deza-vezi 0.30.1 → 9.0.0…\n"
            "  downloading…\n"
            "✓ Updated to 9.0.0. Restart deza-vezi (or its service) to apply.\n");
  EXPECT_EQ(testkit::read_file(site.bin / "deza-vezi"), NEW_PROGRAM);
  struct stat st {};
  ASSERT_EQ(::stat((site.bin / "deza-vezi").c_str(), &st), 0);
  // The execute bit comes from the member's 0755 mode in the archive.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(testkit::read_file(site.bin / "llama-server"), "new server");
  // libold.so is gone: llama-libs is replaced as a whole, not merged, and libnew.so reads "new
  // lib" through its link to libnew.so.1.
  EXPECT_EQ(Site::entries(site.bin / "llama-libs"), (std::vector<std::string>{"libnew.so", "libnew.so.1"}));
  EXPECT_EQ(testkit::read_file(site.bin / "llama-libs" / "libnew.so"), "new lib");
  // No staging directory, download or set-aside copy is left behind.
  EXPECT_EQ(Site::entries(site.bin), (std::vector<std::string>{"deza-vezi", "llama-libs", "llama-server"}));
  // The build's own program file was never written.
  EXPECT_NE(testkit::read_file(update_test::test_program()).substr(0, 4), "#!/b");
}

TEST(UpdateProgram, OnlyWhatTheArchiveBringsIsReplaced) {
  Site site;
  // An upper-case digest matches too; a floor above the running version warns first.
  std::string digest = site.put_archive(
      update_test::make_archive(site.work.path(), update_test::release(NEW_PROGRAM, false, false)));
  // Upper-cases the lowercase hex from sha256sum, so only a comparison that ignores case accepts
  // it.
  for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Json m = site.manifest("9.0.0", digest);
  m["min_version"] = "1.0";
  site.offer(m);
  auto r = site.update();
  ASSERT_EQ(r.status, 0) << r.err;
  // Keeps the output before the first "↑", which must be exactly the warning line, because the
  // floor 1.0 is above the running 0.30.1.
  EXPECT_EQ(r.out.substr(0, r.out.find("↑")), "⚠ deza-vezi 0.30.1 is below the required minimum — updating.\n");
  EXPECT_EQ(testkit::read_file(site.bin / "deza-vezi"), NEW_PROGRAM);
  // The archive held neither the server nor the libraries, so both keep their old contents.
  EXPECT_EQ(testkit::read_file(site.bin / "llama-server"), "old server");
  EXPECT_EQ(Site::entries(site.bin / "llama-libs"), std::vector<std::string>{"libold.so"});
}

TEST(UpdateProgram, NoNewerVersionIsTheLatest) {
  Site site;
  // One Site is reused: each offer overwrites the signed manifest, equal, shorter, older and
  // non-numeric versions all count as not newer, and the digest is never used because nothing is
  // downloaded.
  for (const char* version : {"0.30.1", "0.30", "0.29.9", "latest"}) {
    site.offer(site.manifest(version, std::string(64, '0')));
    auto r = site.update();
    EXPECT_EQ(r.status, 0) << version << r.err;
    EXPECT_EQ(r.out, "✓ deza-vezi 0.30.1 is the latest.\n") << version;
    site.expect_untouched(version);
  }
  // Nothing was downloaded for any of them.
  for (const auto& req : site.service.http_requests()) EXPECT_EQ(req.path.find("tar.gz"), std::string::npos);
}

// A refusal by the program: status 1, the exact error, nothing touched.
struct Refusal {
  std::string name;
  std::function<void(Site&)> arrange;
  std::string error;  // the whole line after "error: "; "*" prefix: a leading part
};

// A fresh Site per case. After stripping "error: ", a pattern starting with '*' compares only a
// prefix of the same length as the rest of the pattern: "*download: " compares the first 10
// characters. Any other pattern must equal all of stderr minus its final newline.
void expect_refusal(const Refusal& c) {
  Site site;
  c.arrange(site);
  auto r = site.update();
  EXPECT_EQ(r.status, 1) << c.name << r.out << r.err;
  // Without the prefix the whole stderr is compared, so the mismatch shows up in the failure
  // message.
  const std::string got = r.err.rfind("error: ", 0) == 0 ? r.err.substr(7) : r.err;
  if (!c.error.empty() && c.error[0] == '*')
    EXPECT_EQ(got.substr(0, c.error.size() - 1), c.error.substr(1)) << c.name;
  else
    EXPECT_EQ(got, c.error + "\n") << c.name;
  site.expect_untouched(c.name);
}

TEST(UpdateProgram, SignatureRefusals) {
  const std::string untrusted = "update signature matches no trusted key — refusing to install";
  // The digest is a placeholder: every case here is refused before any archive is fetched.
  auto newer = [](Site& s) { return s.manifest("9.0.0", std::string(64, 'a')); };
  const std::vector<Refusal> cases = {
      {"no signature",
       [&](Site& s) {
         s.offer(newer(s));
         // Without a signature its fetch fails, so the message only begins with the fixed part and
         // goes on with the fetch error.
         s.files.remove("radi-latest.json.minisig");
       },
       "*reach the manifest signature: "},
      {"one byte changed",
       [&](Site& s) {
         s.offer(newer(s));
         // The served manifest gains a trailing space after signing, so its bytes no longer match
         // the signature.
         s.files.put("radi-latest.json", newer(s).dump(2) + " ");
       },
       untrusted},
      {"another key",
       [&](Site& s) {
         // -G makes a new key pair without a password (-W); signing with it gives a well-formed
         // signature from a key the program does not trust.
         update_test::minisign({"-G", "-W", "-p", (s.work / "other.pub").string(), "-s", (s.work / "other.key").string()});
         s.offer_text(newer(s).dump(2), {}, s.work / "other.key");
       },
       untrusted},
      {"legacy signature", [&](Site& s) { s.offer_text(newer(s).dump(2), {"-l"}); }, untrusted},
      {"trusted comment changed",
       [&](Site& s) {
         s.offer(newer(s));
         testkit::write_file(s.work / "sig", testkit::read_file(s.work / "sig"));
         std::string sig = testkit::read_file(s.work / "sig");
         // Changes "deza-vezi release" to "deza-vezX release" (9 is the length of "deza-vezi"); in
         // minisign's format the global signature covers the trusted comment, so the edited
         // signature no longer verifies.
         const auto at = sig.find("deza-vezi release");
         sig.replace(at, 9, "deza-vezX");
         s.files.put("radi-latest.json.minisig", sig);
       },
       untrusted},
      {"not a signature", [&](Site& s) { s.offer(newer(s)); s.files.put("radi-latest.json.minisig", "hello\n"); },
       "bad update signature: a signature has four lines"},
      {"no manifest", [&](Site&) {}, "*reach the update manifest: "},
      {"100 MB manifest",
       [&](Site& s) {
         // 100 MiB of spaces (100 << 20); the read stops at its 1 MiB limit, before the
         // placeholder signature "x" matters.
         s.files.put("radi-latest.json", std::string(100u << 20, ' '));
         s.files.put("radi-latest.json.minisig", "x");
       },
       "read the update manifest: answer exceeds 1 MiB"},
      {"signed text that is not JSON", [&](Site& s) { s.offer_text("{\"version\":"); },
       "*decode the update manifest: "},
  };
  for (const auto& c : cases) expect_refusal(c);
}

TEST(UpdateProgram, ManifestRefusals) {
  const std::vector<Refusal> cases = {
      {"floor above the offer",
       [](Site& s) {
         // A floor above the offered version makes the manifest inconsistent, and it is refused
         // whatever the running version.
         Json m = s.manifest("9.0.0", std::string(64, 'a'));
         m["min_version"] = "9.1.0";
         s.offer(m);
       },
       "manifest floor 9.1.0 exceeds its latest 9.0.0 — refusing"},
      {"no version", [](Site& s) { s.offer(Json{{"version", 9}}); }, "the manifest has no version"},
      {"no platform entry", [](Site& s) { s.offer(Json{{"version", "9.0.0"}, {"platforms", Json::object()}}); },
       "no 9.0.0 build for this platform (x86_64-unknown-linux-gnu)"},
      {"no sha256",
       [](Site& s) {
         // With sha256 removed, the entry counts as missing and gives the same message as an empty
         // platforms object.
         Json m = s.manifest("9.0.0", "x");
         m["platforms"]["x86_64-unknown-linux-gnu"].erase("sha256");
         s.offer(m);
       },
       "no 9.0.0 build for this platform (x86_64-unknown-linux-gnu)"},
      {"wrong digest",
       [](Site& s) {
         // The archive is really served, so the mismatch is found after the download; the message
         // names the expected digest and then what was got, which the prefix pattern leaves open.
         const std::string real = s.put_archive(update_test::make_archive(s.work.path(), update_test::release(NEW_PROGRAM)));
         s.offer(s.manifest("9.0.0", std::string(64, 'b')));
         (void)real;
       },
       "*checksum mismatch — refusing to install (expected bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb, got "},
      {"digest one character short",
       [](Site& s) {
         const std::string real = s.put_archive(update_test::make_archive(s.work.path(), update_test::release(NEW_PROGRAM)));
         // A 63-character digest is refused as a mismatch, not as a malformed digest.
         s.offer(s.manifest("9.0.0", real.substr(0, 63)));
       },
       "*checksum mismatch — refusing to install"},
      {"archive missing", [](Site& s) { s.offer(s.manifest("9.0.0", std::string(64, 'a'))); }, "*download: "},
  };
  for (const auto& c : cases) expect_refusal(c);
}

// An archive whose items are not what they claim: nothing is replaced.
TEST(UpdateProgram, UnsafeArchivesReplaceNothing) {
  const std::string top = "deza-vezi-9.0.0/";
  struct Case {
    std::string name;
    std::vector<Member> members;
    std::string error;
  } cases[] = {
      {"program is a link", {{top, 'd'}, {top + "deza-vezi", 's', "/bin/sh"}},
       "unsafe deza-vezi in the update archive — refusing to install"},
      {"server is a directory", {{top, 'd'}, {top + "llama-server", 'd'}},
       "unsafe llama-server in the update archive — refusing to install"},
      {"libraries are a file", {{top, 'd'}, {top + "deza-vezi", 'f', NEW_PROGRAM}, {top + "llama-libs", 'f', "x"}},
       "unsafe llama-libs in the update archive — refusing to install"},
      {"library link out of the directory",
       {{top, 'd'}, {top + "llama-libs", 'd'}, {top + "llama-libs/libc.so", 's', "../../../etc/passwd"}},
       "unsafe llama-libs in the update archive — refusing to install"},
      {"absolute library link", {{top, 'd'}, {top + "llama-libs", 'd'}, {top + "llama-libs/libc.so", 's', "/etc/passwd"}},
       "unsafe llama-libs in the update archive — refusing to install"},
      {"member with ..", {{top, 'd'}, {top + "../../escape", 'f', "x"}, {top + "deza-vezi", 'f', NEW_PROGRAM}},
       "extract failed (tar)"},
  };
  // Each case uses a fresh Site and a correctly signed manifest whose digest matches, so only the
  // archive's contents can cause the refusal.
  for (const auto& c : cases) {
    Site site;
    const std::string digest = site.put_archive(update_test::make_archive(site.work.path(), c.members));
    site.offer(site.manifest("9.0.0", digest));
    auto r = site.update();
    // stderr must end with the error line; what tar prints before it is not checked.
    EXPECT_EQ(r.status, 1) << c.name << r.out;
    // tar says why on the inherited stream before the error line.
    EXPECT_TRUE(r.err.ends_with("error: " + c.error + "\n")) << c.name << r.err;
    site.expect_untouched(c.name);
    EXPECT_FALSE(fs::exists(site.root / "escape")) << c.name;
  }
}

// The members' names start with "/", yet the program is installed from "/top/deza-vezi" and
// nothing is written at the root of the filesystem.
TEST(UpdateProgram, AbsoluteMembersStayInsideTheStaging) {
  Site site;
  const std::string digest = site.put_archive(update_test::make_archive(
      site.work.path(), {{"/top", 'd'}, {"/top/deza-vezi", 'f', NEW_PROGRAM}}));
  site.offer(site.manifest("9.0.0", digest));
  auto r = site.update();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::read_file(site.bin / "deza-vezi"), NEW_PROGRAM);
  EXPECT_FALSE(fs::exists("/top/deza-vezi"));
}

TEST(UpdateProgram, NoTarLeavesTheStagedArchive) {
  Site site;
  const std::string digest = site.put_archive(update_test::make_archive(site.work.path(), update_test::release(NEW_PROGRAM)));
  site.offer(site.manifest("9.0.0", digest));
  // PATH holds only the work directory, where no tar is found, so the run fails after the
  // download.
  auto r = site.update({"PATH=" + site.work.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: run tar: ", 0), 0u) << r.err;
  // The verified download is kept in the staging directory beside the program, byte for byte as
  // served.
  EXPECT_EQ(testkit::read_file(site.bin / ".deza-vezi-update" / "archive.tar.gz"),
            testkit::read_file(site.work / "served.tar.gz"));
  // The next run starts the staging afresh and installs.
  auto again = site.update();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(testkit::read_file(site.bin / "deza-vezi"), NEW_PROGRAM);
  // A successful install removes the staging directory.
  EXPECT_FALSE(fs::exists(site.bin / ".deza-vezi-update"));
}

TEST(UpdateProgram, StagingLinkIsRemovedNotFollowed) {
  Site site;
  testkit::TempDir elsewhere;
  testkit::write_file(elsewhere / "keep", "keep");
  // The staging name already exists as a link to another directory; the run must remove the link
  // itself and leave the directory it points to as it was.
  fs::create_directory_symlink(elsewhere.path(), site.bin / ".deza-vezi-update");
  const std::string digest = site.put_archive(update_test::make_archive(site.work.path(), update_test::release(NEW_PROGRAM)));
  site.offer(site.manifest("9.0.0", digest));
  auto r = site.update();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::read_file(elsewhere / "keep"), "keep");
  EXPECT_EQ(Site::entries(elsewhere.path()), std::vector<std::string>{"keep"});
  EXPECT_EQ(testkit::read_file(site.bin / "deza-vezi"), NEW_PROGRAM);
}

// The partial downloads beside the program ("." name, prefix, six letters or digits).
std::vector<std::string> downloads_in(const fs::path& dir) {
  // 26 is the 20-character prefix plus six characters; only regular files count, so a directory
  // with a name of the right shape is not reported.
  std::vector<std::string> found;
  for (const auto& name : Site::entries(dir))
    if (name.rfind(".deza-vezi-download-", 0) == 0 && name.size() == 26 && fs::is_regular_file(dir / name))
      found.push_back(name);
  return found;
}

// An update stopped while the archive arrives leaves its partial download
// beside the program; the next update removes it, and nothing else of a
// similar name.
TEST(UpdateProgram, NextRunRemovesAnInterruptedDownload) {
  Site site;
  // The archive trickles in, so the run is still downloading when it is stopped.
  site.service.route("GET", "/slow/deza-vezi.tar.gz", [](const testkit::HttpRequest&) {
    testkit::HttpResponse r;
    r.content_type = "application/gzip";
    r.generated = testkit::generated_body(std::uint64_t{4} << 20);
    r.drip_bytes = 4096;
    r.drip_every = std::chrono::seconds(1);
    return r;
  });
  // The placeholder digest is never checked, because the run is stopped mid-download.
  Json slow = site.manifest("9.0.0", std::string(64, 'a'));
  slow["platforms"]["x86_64-unknown-linux-gnu"]["url"] = site.service.base_url() + "/slow/deza-vezi.tar.gz";
  site.offer(slow);
  const pid_t pid = site.start_update(site.work / "update.log");
  // Stopped once the first bytes are in its file.
  std::vector<std::string> partial;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    partial = downloads_in(site.bin);
    // Stops polling once exactly one partial download exists and holds at least one byte.
    if (partial.size() == 1 && fs::file_size(site.bin / partial[0]) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The run must die from the signal; the test then requires its partial file to remain unchanged.
  ASSERT_TRUE(WIFSIGNALED(status)) << testkit::read_file(site.work / "update.log");
  ASSERT_EQ(downloads_in(site.bin), partial);
  ASSERT_EQ(partial.size(), 1u);
  // Names an interrupted download never has, and a directory, stay.
  testkit::write_file(site.bin / ".deza-vezi-download-notes", "mine");
  fs::create_directory(site.bin / ".deza-vezi-download-Dir123");
  const std::vector<std::string> others{".deza-vezi-download-Dir123", ".deza-vezi-download-notes", "deza-vezi",
                                        "llama-libs", "llama-server"};

  // A run that finds nothing newer removes it.
  site.offer(site.manifest("0.30.1", std::string(64, '0')));
  // The run finds nothing newer, but it still removes the partial download and leaves the two
  // look-alikes.
  auto latest = site.update();
  EXPECT_EQ(latest.status, 0) << latest.err;
  EXPECT_EQ(latest.out, "✓ deza-vezi 0.30.1 is the latest.\n");
  EXPECT_EQ(Site::entries(site.bin), others);

  // So does a run that installs.
  testkit::write_file(site.bin / partial[0], "partial");
  const std::string digest = site.put_archive(update_test::make_archive(site.work.path(), update_test::release(NEW_PROGRAM)));
  site.offer(site.manifest("9.0.0", digest));
  auto r = site.update();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::read_file(site.bin / "deza-vezi"), NEW_PROGRAM);
  EXPECT_EQ(Site::entries(site.bin), others);
}

// Holds a download at the point it reached until opened; its destruction
// opens it, so a failed test never leaves a service thread waiting.
class Gate {
 public:
  // Opening on destruction releases any service thread still waiting in pass().
  ~Gate() { open(); }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lk(mu_);
    // Waits at most two minutes, so a gate that is never opened cannot hold the service thread for
    // good.
    cv_.wait_for(lk, std::chrono::minutes(2), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A second update of the program while the first is downloading fails at
// once, before it fetches or removes anything; the first goes on to install.
TEST(UpdateProgram, ASecondUpdateMeanwhileIsRefusedAtOnce) {
  Site site;
  const std::string archive = update_test::make_archive(site.work.path(), update_test::release(NEW_PROGRAM));
  const std::string digest = site.put_archive(archive);
  // The archive comes from a service of its own, whose one thread stops
  // after the first half until the gate opens: the first update is held
  // mid-download while the manifest stays served.
  const std::size_t half = archive.size() / 2;
  testkit::Service held_archives;
  Gate gate;
  held_archives.route("GET", "/deza-vezi.tar.gz", [&](const testkit::HttpRequest&) {
    testkit::HttpResponse r;
    r.content_type = "application/gzip";
    // The generator gets an offset and a length; once the offset reaches half it waits for the
    // gate and then copies the archive's bytes.
    r.generated = testkit::HttpResponse::Generated{archive.size(), [&](std::uint64_t at, char* out, std::size_t n) {
                                                     if (at >= half) gate.pass();
                                                     std::memcpy(out, archive.data() + at, n);
                                                   }};
    r.drip_bytes = half;
    r.drip_every = std::chrono::milliseconds(1);
    return r;
  });
  Json m = site.manifest("9.0.0", digest);
  m["platforms"]["x86_64-unknown-linux-gnu"]["url"] = held_archives.base_url() + "/deza-vezi.tar.gz";
  site.offer(m);

  const pid_t first = site.start_update(site.work / "first.log");
  // Whatever a failed assertion leaves running is ended.
  struct Reap {
    pid_t pid;
    Gate& gate;
    ~Reap() {
      if (pid < 0) return;
      gate.open();
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  } reap{first, gate};
  std::vector<std::string> partial;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    partial = downloads_in(site.bin);
    std::error_code ec;
    // Passing an error code makes a file that vanishes between listing and sizing read as a
    // mismatch instead of throwing.
    if (partial.size() == 1 && fs::file_size(site.bin / partial[0], ec) == half) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(partial.size(), 1u) << testkit::read_file(site.work / "first.log");
  ASSERT_EQ(fs::file_size(site.bin / partial[0]), half);
  // Counts the main service's requests before the second run, so an unchanged count proves that
  // the second run fetched nothing, not even the manifest.
  const std::size_t manifest_requests = site.service.http_requests().size();

  auto second = site.update();
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  // The message names the program by its canonical path.
  EXPECT_EQ(second.err,
            "error: another update of " + (fs::canonical(site.bin) / "deza-vezi").string() + " is in progress\n");
  EXPECT_EQ(site.service.http_requests().size(), manifest_requests);
  // The first one's download is whole so far, and nothing else appeared.
  EXPECT_EQ(downloads_in(site.bin), partial);
  EXPECT_EQ(fs::file_size(site.bin / partial[0]), half);
  // The first run has not reached extraction yet, so no staging directory exists.
  EXPECT_FALSE(fs::exists(site.bin / ".deza-vezi-update"));
  EXPECT_EQ(testkit::read_file(site.bin / "llama-server"), "old server");

  // Releases the held download; the first run receives the rest of the archive and installs it.
  gate.open();
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  // The first run has been reaped, so Reap must not kill or wait for it again.
  reap.pid = -1;
  const std::string log = testkit::read_file(site.work / "first.log");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  EXPECT_NE(log.find("✓ Updated to 9.0.0."), std::string::npos) << log;
  EXPECT_EQ(testkit::read_file(site.bin / "deza-vezi"), NEW_PROGRAM);
  EXPECT_EQ(testkit::read_file(site.bin / "llama-server"), "new server");
  EXPECT_EQ(Site::entries(site.bin), (std::vector<std::string>{"deza-vezi", "llama-libs", "llama-server"}));
}

// A program directory the user cannot write to: an update takes no lock
// there, finds what it found before (the latest, or no place for its
// download) and leaves nothing behind.
TEST(UpdateProgram, AnUnwritableProgramDirectoryFailsAsBefore) {
  // Root can write to a directory even with mode 0555, so the test could not see a refusal and is
  // skipped.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes to any directory";
  Site site;
  site.offer(site.manifest("0.30.1", std::string(64, '0')));
  ::chmod(site.bin.c_str(), 0555);
  auto latest = site.update();
  EXPECT_EQ(latest.status, 0) << latest.err;
  EXPECT_EQ(latest.out, "✓ deza-vezi 0.30.1 is the latest.\n");
  const std::string digest = site.put_archive(update_test::make_archive(site.work.path(), update_test::release(NEW_PROGRAM)));
  site.offer(site.manifest("9.0.0", digest));
  auto r = site.update();
  ::chmod(site.bin.c_str(), 0755);
  EXPECT_EQ(r.status, 1);
  // The download's temporary file cannot be created, and the error names the canonical program
  // directory.
  EXPECT_EQ(r.err, "error: download: create a temporary file in " + fs::canonical(site.bin).string() +
                       ": Permission denied\n");
  site.expect_untouched("unwritable");
}

TEST(UpdateProgram, WithoutAnAddressNothingIsFetched) {
  Site site;
  testkit::RunOptions o;
  // The environment has no manifest address and DEZA_VEZI_MANIFEST_URL is unset as well, so the
  // run must fail before fetching anything.
  o.env = {"DEZA_VEZI_DIR=" + site.profile.string(), "HOME=" + site.root.path().string(), "PATH=/usr/bin:/bin"};
  o.unset_env = {"DEZA_VEZI_MANIFEST_URL", "DEZA_VEZI_TOKEN"};
  auto r = testkit::run({(site.bin / "deza-vezi").string(), "update"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no update manifest address in this build\n");
  site.expect_untouched("no address");
}

}  // namespace update_program_test
