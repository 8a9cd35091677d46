// A copy of the test build in a temporary program directory (beside an old
// inference server and its libraries), updated from manifests, signatures
// and archives the local test service serves. Signed with the build tree's
// test key by Debian minisign; archives made by tar or, for members tar
// would never write, by Python's tarfile.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "json.hpp"
#include "testkit/files.hpp"
#include "testkit/service.hpp"
#include "testkit/testkit.hpp"
#include "testkit/python.hpp"

namespace update_test {

namespace fs = std::filesystem;
using Json = reda_vovu_zira::json::Json;

inline fs::path key_dir() { return testkit::build_dir() / "deza-vezi" / "update-test-key"; }
inline std::string test_program() {
  return (fs::path(testkit::program_path()).parent_path() / "deza-vezi-test").string();
}

inline std::string sha256_hex(const fs::path& file) {
  auto r = testkit::run({"sha256sum", file.string()});
  return r.out.substr(0, 64);
}

// Runs minisign; fails the test when it does.
inline void minisign(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"minisign"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testkit::run(argv);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// One archive member for the Python writer: a file, a directory or a link.
struct Member {
  std::string name;
  char type = 'f';  // 'f' file, 'd' directory, 's' symbolic link, 'h' hard link
  std::string data;  // file content or link target
  int mode = 0755;
};

// A gzip-compressed tar archive holding `members`, written with tarfile.
inline std::string make_archive(const fs::path& work, const std::vector<Member>& members) {
  Json spec = Json::array();
  for (const auto& m : members) spec.push_back({{"name", m.name}, {"type", std::string(1, m.type)}, {"data", m.data}, {"mode", m.mode}});
  testkit::write_file(work / "spec.json", spec.dump());
  const fs::path out = work / "made.tar.gz";
  const std::string script = R"PY(
import io, json, sys, tarfile
spec = json.load(open(sys.argv[1]))
with tarfile.open(sys.argv[2], "w:gz") as t:
    for m in spec:
        i = tarfile.TarInfo(m["name"])
        i.mode = m["mode"]
        data = m["data"].encode()
        if m["type"] == "d":
            i.type = tarfile.DIRTYPE
            t.addfile(i)
        elif m["type"] == "s":
            i.type = tarfile.SYMTYPE
            i.linkname = m["data"]
            t.addfile(i)
        elif m["type"] == "h":
            i.type = tarfile.LNKTYPE
            i.linkname = m["data"]
            t.addfile(i)
        else:
            i.size = len(data)
            t.addfile(i, io.BytesIO(data))
)PY";
  auto r = testkit::run({testkit::python3(), "-c", script, (work / "spec.json").string(), out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return testkit::read_file(out);
}

// The usual release layout under one top-level directory.
inline std::vector<Member> release(const std::string& program, bool server = true, bool libs = true) {
  std::vector<Member> m{{"deza-vezi-9.0.0", 'd', "", 0755}, {"deza-vezi-9.0.0/deza-vezi", 'f', program, 0755}};
  if (server) m.push_back({"deza-vezi-9.0.0/llama-server", 'f', "new server", 0755});
  if (libs) {
    m.push_back({"deza-vezi-9.0.0/llama-libs", 'd', "", 0755});
    m.push_back({"deza-vezi-9.0.0/llama-libs/libnew.so.1", 'f', "new lib", 0644});
    m.push_back({"deza-vezi-9.0.0/llama-libs/libnew.so", 's', "libnew.so.1", 0777});
  }
  return m;
}

// Serves `text` as "radi-latest.json" on `files` beside its ".minisig", made
// by minisign with `key` and any `extra` options (the signature is also left
// in `work`/sig).
inline void publish_signed(testkit::FileRoutes& files, const fs::path& work, const std::string& text,
                           const std::vector<std::string>& extra = {}, const fs::path& key = key_dir() / "test.key") {
  const fs::path m = work / "radi-latest.json";
  testkit::write_file(m, text);
  std::vector<std::string> args{"-S", "-s", key.string(), "-m", m.string(), "-x", (work / "sig").string(),
                                "-t", "deza-vezi release"};
  args.insert(args.end(), extra.begin(), extra.end());
  minisign(args);
  files.put("radi-latest.json", text);
  files.put("radi-latest.json.minisig", testkit::read_file(work / "sig"));
}

class Site {
 public:
  testkit::Service service;
  testkit::FileRoutes files{service, "/releases"};
  testkit::TempDir work;
  testkit::TempDir root;  // the program directory is root/bin
  fs::path bin = root / "bin";
  fs::path profile = root / "profile";
  ino_t program_inode = 0;

  Site() {
    fs::create_directories(bin);
    fs::create_directories(profile);
    // A hard link is a copy as far as the program can tell, and costs nothing;
    // renaming over it leaves the build's file alone.
    std::error_code ec;
    fs::create_hard_link(test_program(), bin / "deza-vezi", ec);
    if (ec) fs::copy_file(test_program(), bin / "deza-vezi");
    struct stat st {};
    ::stat((bin / "deza-vezi").c_str(), &st);
    program_inode = st.st_ino;
    testkit::write_file(bin / "llama-server", "old server");
    fs::create_directories(bin / "llama-libs");
    testkit::write_file(bin / "llama-libs" / "libold.so", "old lib");
  }

  std::string manifest_url() const { return files.url("radi-latest.json"); }

  // Serves `text` as the manifest with a signature made by minisign with
  // `key` (default: the build's test key) and any `extra` options.
  void offer_text(const std::string& text, const std::vector<std::string>& extra = {},
                  const fs::path& key = key_dir() / "test.key") {
    publish_signed(files, work.path(), text, extra, key);
  }
  void offer(const Json& m) { offer_text(m.dump(2)); }

  std::string archive_url() const { return files.url("deza-vezi.tar.gz"); }
  // Serves the archive; its SHA-256 digest.
  std::string put_archive(const std::string& bytes) {
    files.put("deza-vezi.tar.gz", bytes);
    testkit::write_file(work / "served.tar.gz", bytes);
    return sha256_hex(work / "served.tar.gz");
  }
  Json manifest(const std::string& version, const std::string& digest) const {
    return Json{{"version", version},
                {"platforms", {{"x86_64-unknown-linux-gnu", {{"url", archive_url()}, {"sha256", digest}}}}}};
  }

  std::vector<std::string> update_env() const {
    return {"DEZA_VEZI_MANIFEST_URL=" + manifest_url(), "DEZA_VEZI_DIR=" + profile.string(),
            "HOME=" + root.path().string(), "PATH=/usr/bin:/bin", "SPDLOG_LEVEL=warn"};
  }
  testkit::RunResult update(std::vector<std::string> extra_env = {}) const {
    testkit::RunOptions o;
    o.env = update_env();
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    o.unset_env = {"DEZA_VEZI_TOKEN"};
    return testkit::run({(bin / "deza-vezi").string(), "update"}, o);
  }
  // An update left running, its output in `log`; its process id.
  pid_t start_update(const fs::path& log) const {
    return testkit::spawn_logged({(bin / "deza-vezi").string(), "update"}, update_env(), log);
  }

  // Nothing of the installation changed and nothing was left beside it.
  void expect_untouched(const std::string& why) const {
    struct stat st {};
    ASSERT_EQ(::lstat((bin / "deza-vezi").c_str(), &st), 0) << why;
    EXPECT_EQ(st.st_ino, program_inode) << why;
    EXPECT_EQ(testkit::read_file(bin / "llama-server"), "old server") << why;
    EXPECT_EQ(entries(bin / "llama-libs"), std::vector<std::string>{"libold.so"}) << why;
    EXPECT_EQ(entries(bin), (std::vector<std::string>{"deza-vezi", "llama-libs", "llama-server"})) << why;
  }

  static std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace update_test
