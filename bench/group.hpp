#pragma once
// Several benchmark files in one program (see bench/CMakeLists.txt): the
// generated unit includes each bench_*.cpp in a namespace of its own, after
// every header they include. The static registrations of each file are held
// back here, and the program registers and runs only those of the file it is
// started as: build/<preset>/bench/bench_x is a link to the group's program,
// and `<group program> bench_x [flags]` does the same.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace bench_group {

struct Member {
  const char* name;
  int (*main)(int, char**) = nullptr;
  std::vector<benchmark::internal::Benchmark*> held;
};

inline std::vector<Member>& members() {
  static std::vector<Member> all;
  return all;
}

// The file whose static registrations are being made (they run in the
// unit's order, one file after another).
struct Begin {
  explicit Begin(const char* name) { members().push_back(Member{name, nullptr, {}}); }
};
struct End {
  explicit End(int (*main)(int, char**)) { members().back().main = main; }
};

inline benchmark::internal::Benchmark* hold(benchmark::internal::Benchmark* b) {
  members().back().held.push_back(b);
  return b;
}

inline int run(int argc, char** argv) {
  std::string_view self = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  if (auto slash = self.rfind('/'); slash != std::string_view::npos) self.remove_prefix(slash + 1);
  auto find = [](std::string_view name) -> Member* {
    for (auto& m : members())
      if (name == m.name) return &m;
    return nullptr;
  };
  Member* chosen = find(self);
  if (chosen == nullptr && argc > 1 && (chosen = find(argv[1])) != nullptr) {
    // `<group program> bench_x flags...`: bench_x takes the program's place.
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  if (chosen == nullptr || chosen->main == nullptr) {
    std::fprintf(stderr, "%.*s: start it as one of its benchmark programs (a link of that name, or its first argument):",
                 static_cast<int>(self.size()), self.data());
    for (const auto& m : members()) std::fprintf(stderr, " %s", m.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  for (auto* b : chosen->held) benchmark::internal::RegisterBenchmarkInternal(b);
  chosen->held.clear();
  return chosen->main(argc, argv);
}

}  // namespace bench_group

namespace benchmark::internal {
// What a grouped file's BENCHMARK(...) calls in place of
// RegisterBenchmarkInternal (the generated unit renames it).
inline Benchmark* bench_group_hold(Benchmark* b) { return bench_group::hold(b); }
}  // namespace benchmark::internal
