// The samples of a benchmark that alternates a baseline and the program in
// one loop (so both see the same load), and the counters it reports: the
// median wall time of each (ms), their difference and ratio, and the
// children's median CPU time, which a busy machine disturbs less.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_files.hpp"

namespace bench_support {

struct SideBySide {
  std::vector<double> base, prog, base_cpu, prog_cpu;

  void add(double base_ms, double prog_ms, double base_cpu_ms, double prog_cpu_ms) {
    base.push_back(base_ms);
    prog.push_back(prog_ms);
    base_cpu.push_back(base_cpu_ms);
    prog_cpu.push_back(prog_cpu_ms);
  }

  // Counters named after the baseline: `{base_name}_ms`, `program_ms`,
  // `extra_ms`, `ratio`, `{base_name}_cpu_ms`, `program_cpu_ms`.
  void report(benchmark::State& state, const std::string& base_name) const {
    if (base.empty()) return;
    const double mb = percentile(base, 0.5);
    const double mp = percentile(prog, 0.5);
    state.counters[base_name + "_ms"] = mb;
    state.counters["program_ms"] = mp;
    state.counters["extra_ms"] = mp - mb;
    state.counters["ratio"] = mb > 0 ? mp / mb : 0;
    state.counters[base_name + "_cpu_ms"] = percentile(base_cpu, 0.5);
    state.counters["program_cpu_ms"] = percentile(prog_cpu, 0.5);
  }
};

}  // namespace bench_support
