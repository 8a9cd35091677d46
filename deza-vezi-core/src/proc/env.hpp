// Child environments. The process environment is read once, at start, into a
// snapshot; settings the program applies to "its environment" later go into a
// mutex-guarded override (never setenv: other threads may be reading environ).
// Every child gets an explicit environment built from these.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace reda_vovu_zira::proc::env {

// Variable name -> value. Sorted, so a child's environment is deterministic.
using Env = std::map<std::string, std::string, std::less<>>;

// The API token variable: removed from every child's environment unless the
// caller's own entries set it.
inline constexpr std::string_view token_var = "DEZA_VEZI_TOKEN";

// Takes the snapshot of the process environment. The entry point calls this
// first, before any thread starts; later calls do nothing. Every reader below
// takes the snapshot on first use if nobody did.
void capture();

// The snapshot as taken at start (entries without "=" are dropped).
const Env& snapshot();

// A variable as the program sees it: the override when there is one, else the snapshot.
std::optional<std::string> get(std::string_view name);

// Overrides, visible to get(), current() and every child built afterwards.
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);   // the variable counts as absent
void revert(std::string_view name);  // drops the override: the snapshot's value shows again

// The snapshot with the overrides applied.
Env current();

enum class PathChoice {
  augmented,  // PATH = proc::augmented_path()
  inherited,  // PATH as current() has it
};

// A child's environment: current(), PATH chosen as asked, DEZA_VEZI_TOKEN
// removed, then the caller's own entries on top (they win over everything,
// including PATH and DEZA_VEZI_TOKEN).
Env for_child(const Env& own = {}, PathChoice path = PathChoice::augmented);
// The same with a PATH text chosen by the caller (an own PATH entry still wins).
Env for_child_with_path(const Env& own, std::string path);

}  // namespace reda_vovu_zira::proc::env
