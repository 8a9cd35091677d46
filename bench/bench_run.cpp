// The running node side by side with the local test service it talks to:
// the resident memory of an idle `deza-vezi run` connected to the service,
// next to the service program's own, measured in the same run, with how much
// of the node's code is resident and how much of that lies outside the block
// link/warm-text.ld packs; and the time from an edit of config.toml to the
// tools_changed frame on the link.
#include <benchmark/benchmark.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"
#include "testkit/service.hpp"
#include "testkit/testkit.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

fs::path node_program() {
  if (const char* p = std::getenv("DEZA_VEZI_BIN")) return p;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "deza-vezi" / "deza-vezi";
}

// A child with its output in `log`, killed when dropped.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> extra_env, const fs::path& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("DEZA_VEZI_", 0) == 0) continue;
      env.push_back(std::move(entry));
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// VmRSS of a process in KiB (0 when unreadable).
double rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

// The file range of the code block that link/warm-text.ld packs at the front
// (the .text.warm output section), from the ELF section headers of `path`;
// none when the program was linked without it (a GCC or non-bfd build).
struct FileRange {
  std::uint64_t from = 0, to = 0;
};
std::optional<FileRange> warm_block(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto at = [fd](void* into, std::size_t n, std::uint64_t off) {
    return ::pread(fd, into, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
  };
  std::optional<FileRange> found;
  Elf64_Ehdr eh;
  if (at(&eh, sizeof eh, 0) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
      eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shstrndx < eh.e_shnum) {
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    if (at(sh.data(), sh.size() * sizeof(Elf64_Shdr), eh.e_shoff)) {
      const Elf64_Shdr& names = sh[eh.e_shstrndx];
      std::string strtab(names.sh_size, '\0');
      if (at(strtab.data(), strtab.size(), names.sh_offset))
        for (const auto& s : sh)
          if (s.sh_name < strtab.size() && std::strcmp(strtab.c_str() + s.sh_name, ".text.warm") == 0)
            found = FileRange{s.sh_offset, s.sh_offset + s.sh_size};
    }
  }
  ::close(fd);
  return found;
}

// How much of a process's own program code (its executable mappings of its
// program file) is resident, in KiB, and how much of that lies outside `warm`.
// Pages are placed by file offset, which the warm block's section header
// gives too, so the load address of the PIE does not matter. A page is
// resident when /proc/PID/pagemap marks it present (bit 63).
struct CodeResidency {
  double code_kib = 0, outside_warm_kib = 0;
};
CodeResidency code_residency(pid_t pid, const std::optional<FileRange>& warm) {
  CodeResidency r;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  const std::string program = fs::read_symlink(proc + "/exe", ec).string();
  const int pagemap = ::open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (ec || pagemap < 0) {
    if (pagemap >= 0) ::close(pagemap);
    return r;
  }
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::ifstream maps(proc + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0, offset = 0;
    char perms[5] = {};
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %lx %*s %*s %n", &start, &end, perms, &offset, &path_at) < 4) continue;
    if (perms[2] != 'x' || path_at == 0) continue;
    if (line.compare(static_cast<std::size_t>(path_at), std::string::npos, program) != 0) continue;
    std::vector<std::uint64_t> entries((end - start) / page);
    const std::size_t bytes = entries.size() * sizeof(std::uint64_t);
    const auto entry_at = static_cast<off_t>(start / page * sizeof(std::uint64_t));
    if (::pread(pagemap, entries.data(), bytes, entry_at) != static_cast<ssize_t>(bytes)) continue;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!(entries[i] >> 63)) continue;
      const std::uint64_t at = offset + i * page;
      r.code_kib += static_cast<double>(page) / 1024;
      if (!warm || at + page <= warm->from || at >= warm->to) r.outside_warm_kib += static_cast<double>(page) / 1024;
    }
  }
  ::close(pagemap);
  return r;
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string read(const fs::path& p) {
  try {
    return testkit::read_file(p);
  } catch (...) {
    return {};
  }
}

void write_profile(const fs::path& dir, const std::string& api_url) {
  testkit::write_file(dir / "config.toml",
                      "api_url = \"" + api_url + "\"\ndevice_name = \"bench\"\ntoken_store = \"file\"\n");
  testkit::write_file(dir / "token", "test-token\n");
  ::chmod((dir / "token").c_str(), 0600);
}

std::vector<std::string> node_env(const fs::path& dir) {
  return {"DEZA_VEZI_DIR=" + dir.string(), "HOME=" + dir.string(), "SPDLOG_STYLE=never"};
}

// Resident code outside the warm block above which the list is called stale.
// Measured on the idle node: a list made from the code leaves up to about
// 120 KiB there (pages mapped along with the block's last ones), a list one
// change of the run loop behind 180-320 KiB, and one that missed the
// renamed start-up code of several changes 1.9-4.3 MiB.
constexpr double kStaleOutsideKiB = 512;

// The node connected and idle, and the service program it is connected to.
void BM_IdleNodeResidentMemory(benchmark::State& state) {
  testkit::TempDir dir;
  Child service({testkit::test_service_program().string()}, {}, dir / "service.log");
  std::string api_url;
  if (!eventually(
          [&] {
            auto text = read(dir / "service.log");
            auto nl = text.find('\n');
            if (nl == std::string::npos) return false;
            auto ev = reda_vovu_zira::json::parse(text.substr(0, nl));
            if (!ev.ok()) return false;
            api_url = (*ev)["api_url"].get<std::string>();
            return true;
          },
          10s)) {
    state.SkipWithError("the test service did not start");
    return;
  }
  write_profile(dir.path(), api_url);
  Child node({node_program().string(), "run"}, node_env(dir.path()), dir / "node.log");
  if (!eventually([&] { return read(dir / "status.json").find("\"ws\": \"open\"") != std::string::npos; }, 20s)) {
    state.SkipWithError("the node did not connect");
    return;
  }
  std::this_thread::sleep_for(1s);  // let start-up settle into the idle loop
  double node_kib = 0, service_kib = 0;
  for (auto _ : state) {
    node_kib = rss_kib(node.pid());
    service_kib = rss_kib(service.pid());
  }
  state.counters["node_rss_MiB"] = node_kib / 1024.0;
  state.counters["service_rss_MiB"] = service_kib / 1024.0;
  state.counters["node_over_service"] = service_kib > 0 ? node_kib / service_kib : 0;

  // Start-up and idle code the warm list misses is mapped around where it
  // lies, spread over the binary: the sign of a list older than the code.
  const auto warm = warm_block("/proc/" + std::to_string(node.pid()) + "/exe");
  const auto code = code_residency(node.pid(), warm);
  state.counters["node_code_MiB"] = code.code_kib / 1024.0;
  if (!warm) {
    std::fprintf(stderr, "warm-text: the node program has no .text.warm section (linked without "
                         "deza-vezi/link/warm-text.ld); its code outside the warm block is not counted\n");
    return;
  }
  state.counters["code_outside_warm_KiB"] = code.outside_warm_kib;
  if (code.outside_warm_kib > kStaleOutsideKiB)
    std::fprintf(stderr,
                 "warm-text: %.0f KiB of the idle node's code lies outside deza-vezi/link/warm-text.ld — the list "
                 "is stale; run scripts/warm-text\n",
                 code.outside_warm_kib);
}
BENCHMARK(BM_IdleNodeResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// From a change of config.toml's modification time to the tools_changed frame
// the service receives. The watch polls every 2 s; the edits are spread over
// the phases of that tick (an edit right after a tick waits for the next one),
// so the mean is about 1 s plus the reconciliation and the frame's trip.
void BM_ConfigEditToToolsChanged(benchmark::State& state) {
  testkit::TempDir dir;
  testkit::Service service;
  write_profile(dir.path(), service.api_url());
  Child node({node_program().string(), "run"}, node_env(dir.path()), dir / "node.log");
  auto conn = service.wait_connection(0, 20s);
  if (!conn || !service.wait_action(conn->id, "ping", 0, 20s)) {
    state.SkipWithError("the node did not connect");
    return;
  }
  std::time_t stamp = std::time(nullptr) - 100000;
  int round = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2000 * (round++ % 6) / 6));  // not timed
    const std::size_t from = service.frames().size();
    const auto t0 = Clock::now();
    struct timespec times[2] = {{++stamp, 0}, {stamp, 0}};
    ::utimensat(AT_FDCWD, (dir / "config.toml").c_str(), times, 0);
    auto f = service.wait_action(conn->id, "tools_changed", from, 10s);
    if (!f) {
      state.SkipWithError("no tools_changed frame");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(f->at - t0).count());
  }
}
BENCHMARK(BM_ConfigEditToToolsChanged)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
