/*
 * Reads a profile request in either an object form or an array form, and renders a reply as a
 * single-key JSON object. `Request::read` finds the operation in `kSpecs` and collects the member
 * values into four slots in the variant's member order. Unfilled slots stay null. `build` then
 * turns the slots into the alternative whose index matches the spec's position in the table.
 */
#include "acp/profile/request.hpp"

#include <array>
#include <string_view>

namespace reda_vovu_zira::acp::profile::request {

namespace {

using json::Json;

// `members` lists the member names in the variant's field order; `count` says how many are used
// and `required` how many leading ones the array form must supply.
struct Spec {
  std::string_view operation;
  std::array<std::string_view, 4> members;
  std::size_t count;
  std::size_t required;
};

// The position in this table is the index `build` switches on, so the entries must stay in the
// same order as the `Request` variant's alternatives.
constexpr Spec kSpecs[] = {
    {"list", {}, 0, 0},
    {"add", {"id", "name", "provider", "region"}, 4, 3},
    {"rename", {"id", "name"}, 2, 2},
    {"remove", {"id"}, 1, 1},
    {"check", {"id"}, 1, 1},
    {"login_instructions", {"id"}, 1, 1},
};

// A null pointer means the member was not given.
Result<std::string> text(const Json* v, std::string_view key) {
  if (v == nullptr) return fail("missing field `{}`", key);
  if (!v->is_string()) return fail("invalid type for `{}`, expected a string", key);
  return v->get<std::string>();
}

// The members of the request in the variant's order (null when absent).
Result<Request> build(std::size_t index, const std::array<const Json*, 4>& m) {
  switch (index) {
    case 0: return Request{List{}};
    case 1: {
      Add a;
      DV_TRY_ASSIGN(a.id, text(m[0], "id"));
      DV_TRY_ASSIGN(a.name, text(m[1], "name"));
      DV_TRY_ASSIGN(std::string p, text(m[2], "provider"));
      DV_TRY_ASSIGN(a.provider, provider::read_variant(p));
      // A region that is absent or null stays unset; any other non-string is refused.
      if (m[3] != nullptr && !m[3]->is_null()) {
        DV_TRY_ASSIGN(a.region, text(m[3], "region"));
      }
      return Request{std::move(a)};
    }
    case 2: {
      Rename r;
      DV_TRY_ASSIGN(r.id, text(m[0], "id"));
      DV_TRY_ASSIGN(r.name, text(m[1], "name"));
      return Request{std::move(r)};
    }
    // Indices 3, 4 and 5 all carry only an id and differ just in the alternative built.
    default: {
      DV_TRY_ASSIGN(std::string id, text(m[0], "id"));
      if (index == 3) return Request{Remove{std::move(id)}};
      if (index == 4) return Request{Check{std::move(id)}};
      return Request{LoginInstructions{std::move(id)}};
    }
  }
}

}  // namespace

Result<Request> Request::read(const Json& v) {
  std::array<const Json*, 4> m{};
  if (v.is_object()) {
    auto op = v.find("operation");
    if (op == v.end()) return fail("missing field `operation`");
    DV_TRY_ASSIGN(std::string name, text(&*op, "operation"));
    for (std::size_t i = 0; i < std::size(kSpecs); ++i) {
      const Spec& s = kSpecs[i];
      if (s.operation != name) continue;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() == "operation") continue;
        bool known = false;
        // A key equal to a declared member fills that member's slot, so object key order does not
        // matter.
        for (std::size_t k = 0; k < s.count; ++k)
          if (s.members[k] == it.key()) {
            m[k] = &it.value();
            known = true;
          }
        // Only `list` (index 0) tolerates unknown keys; since its `count` is 0, every other key it
        // receives is ignored.
        if (!known && i != 0) return fail("unknown field `{}`", it.key());
      }
      return build(i, m);
    }
    // Reached when no spec carries the requested operation name.
    return fail("unknown operation `{}`", name);
  }
  if (v.is_array()) {
    if (v.empty()) return fail("an empty request");
    DV_TRY_ASSIGN(std::string name, text(&v[0], "operation"));
    for (std::size_t i = 0; i < std::size(kSpecs); ++i) {
      const Spec& s = kSpecs[i];
      if (s.operation != name) continue;
      // The first element is the operation, so `given` counts only the members: ["add", "a", "n"]
      // gives 2, below the 3 required, and is refused.
      const std::size_t given = v.size() - 1;
      if (given < s.required) return fail("invalid length {}, expected at least {} members", given, s.required);
      if (given > s.count) return fail("invalid length {}, expected at most {} members", given, s.count);
      // Trailing optional slots stay null, which `build` reads as absent.
      for (std::size_t k = 0; k < given; ++k) m[k] = &v[k + 1];
      return build(i, m);
    }
    return fail("unknown operation `{}`", name);
  }
  return fail("a profile request must be an object or an array");
}

// Each body alternative writes exactly one key.
Json Reply::json() const {
  Json o = Json::object();
  std::visit(
      [&o](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, std::vector<ProfileInfo>>) {
          Json list = Json::array();
          for (const ProfileInfo& p : b) list.push_back(p.json());
          o["profiles"] = std::move(list);
        } else if constexpr (std::is_same_v<T, ProfileInfo>) {
          o["profile"] = b.json();
        } else if constexpr (std::is_same_v<T, Removed>) {
          o["removed"] = true;
        } else if constexpr (std::is_same_v<T, probe::ProfileStatus>) {
          o["status"] = probe::to_json(b);
        } else {
          o["instructions"] = b.json();
        }
      },
      body);
  return o;
}

}  // namespace reda_vovu_zira::acp::profile::request
