/*
 * Keeps the process environment as a snapshot read once from environ plus a mutex-guarded map of
 * overrides, where nullopt marks a removal. get, set, unset and current build the snapshot first
 * if needed; current() merges the two, and for_child builds a child's environment from that merged
 * view, then sets PATH, drops the token variable and applies the caller's entries.
 */
#include "proc/env.hpp"

#include <unistd.h>

#include <mutex>

#include "proc/path.hpp"

namespace reda_vovu_zira::proc::env {
namespace {

struct State {
  std::once_flag once;
  Env snapshot;
  std::mutex mu;
  // name -> value, or nullopt for a removed variable.
  std::map<std::string, std::optional<std::string>, std::less<>> overrides;
};

State& state() {
  // Never destroyed: children may be spawned from threads still running at exit.
  static State* s = new State();
  return *s;
}

const Env& ensure_snapshot() {
  State& s = state();
  // call_once makes concurrent first callers wait until one thread has filled the snapshot.
  std::call_once(s.once, [&s] {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      // Entries without "=" or with an empty name are skipped.
      if (eq == std::string_view::npos || eq == 0) continue;
      // The first definition wins, as getenv sees it.
      s.snapshot.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  });
  return s.snapshot;
}

Env compose(const Env& own, std::optional<std::string> path) {
  Env out = current();
  if (path) out.insert_or_assign("PATH", std::move(*path));
  // Removed before the caller's entries go on, so an own entry can set the token again.
  if (auto it = out.find(token_var); it != out.end()) out.erase(it);
  for (const auto& [k, v] : own) out.insert_or_assign(k, v);
  return out;
}

}  // namespace

void capture() { (void)ensure_snapshot(); }

const Env& snapshot() { return ensure_snapshot(); }

std::optional<std::string> get(std::string_view name) {
  const Env& snap = ensure_snapshot();
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    // A removal override returns nullopt here, hiding the snapshot's value.
    if (auto it = s.overrides.find(name); it != s.overrides.end()) return it->second;
  }
  if (auto it = snap.find(name); it != snap.end()) return it->second;
  return std::nullopt;
}

void set(std::string_view name, std::string_view value) {
  (void)ensure_snapshot();
  State& s = state();
  std::lock_guard lock(s.mu);
  // A later set replaces an earlier set or unset of the same name.
  s.overrides.insert_or_assign(std::string(name), std::optional<std::string>(std::string(value)));
}

void unset(std::string_view name) {
  (void)ensure_snapshot();
  State& s = state();
  std::lock_guard lock(s.mu);
  s.overrides.insert_or_assign(std::string(name), std::optional<std::string>());
}

void revert(std::string_view name) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (auto it = s.overrides.find(name); it != s.overrides.end()) s.overrides.erase(it);
}

Env current() {
  Env out = ensure_snapshot();
  State& s = state();
  std::lock_guard lock(s.mu);
  for (const auto& [k, v] : s.overrides) {
    // A removal override erases the name from the merged result.
    if (v) out.insert_or_assign(k, *v);
    else if (auto it = out.find(k); it != out.end()) out.erase(it);
  }
  return out;
}

Env for_child(const Env& own, PathChoice path) {
  // An own PATH would win anyway, so augmented_path() is only computed when own has none.
  if (path == PathChoice::augmented && own.find("PATH") == own.end()) return compose(own, augmented_path());
  return compose(own, std::nullopt);
}

Env for_child_with_path(const Env& own, std::string path) { return compose(own, std::move(path)); }

}  // namespace reda_vovu_zira::proc::env
