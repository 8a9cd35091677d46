/*
 * Validates auth profile records, creates them with a fresh storage identity, builds their private
 * storage directories, and reads and writes their config.toml form. read_profile checks only the
 * form; validate and validate_all apply the rules afterwards. directory validates again before
 * touching the file system. It creates the profiles root and then the storage directory, each
 * checked to be private, and only then lets the provider prepare the directory.
 */
#include "acp/profile/profile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <set>

#include "acp/record/clock.hpp"
#include "host/fs.hpp"
#include "host/text.hpp"
#include "json.hpp"
#include "mcp/read.hpp"

namespace reda_vovu_zira::acp::profile {

namespace {

constexpr std::string_view kIdError = "profile id must be 1-64 letters, digits, '-' or '_', starting with a letter or digit";
constexpr std::string_view kNameError = "profile name must be non-empty, at most 160 bytes, without control characters";
constexpr std::size_t kMaxName = 160;
// Field order of the array form; a table key's index in this list says which field it fills.
constexpr std::string_view kFields[] = {"id", "name", "provider", "region", "storage_id"};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // C0 controls lie below 0x20; 0x7F is DEL.
    if (c < 0x20 || c == 0x7F) return true;
    // C1 controls U+0080..U+009F are encoded in UTF-8 as 0xC2 followed by 0x80..0x9F; for example,
    // U+0085 is C2 85.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}


// ---- rules ----

Status validate_id(std::string_view id) {
  // The first character must be an ASCII letter or digit, so "-a" fails while "a-" passes.
  if (id.empty() || id.size() > 64 || !ascii_alnum(id[0])) return fail(std::string(kIdError));
  for (char c : id)
    if (!ascii_alnum(c) && c != '-' && c != '_') return fail(std::string(kIdError));
  return {};
}

Status validate_name(std::string_view name) {
  // The limit counts bytes, not characters; a name of only spaces trims to empty and fails.
  if (name.size() > kMaxName || host::trim_space(name).empty() || has_control(name)) return fail(std::string(kNameError));
  return {};
}

Status Profile::validate() const {
  DV_TRY(validate_id(id));
  DV_TRY(validate_name(name));
  // No region is allowed, but a given region must match one of the provider's ids exactly.
  if (region && !provider::find_region(provider, *region)) return fail(std::string(provider::kUnsupportedRegion));
  // The storage identity must pass record::is_hex with 32, the form create draws.
  if (!record::is_hex(storage_id, 32)) return fail("invalid profile storage identity");
  return {};
}

Status validate_all(std::span<const Profile> profiles) {
  std::set<std::string_view> ids, storage;
  for (const Profile& p : profiles) {
    DV_TRY(p.validate());
    // Both sets hold views into the profiles' own strings, which stay alive for the loop; the
    // first duplicate fails only after that profile's own rules have passed.
    bool new_id = ids.insert(p.id).second;
    bool new_storage = storage.insert(p.storage_id).second;
    if (!new_id || !new_storage) return fail("duplicate ACP profile id or storage identity");
  }
  return {};
}

Result<Profile> Profile::create(std::string id, std::string name, Provider provider) {
  auto identity = record::new_id();
  if (!identity) {
    // The record's identifier names its own use; a profile names this one.
    std::string_view why = identity.error();
    // Only this record prefix is stripped; any other error text is kept as it is.
    constexpr std::string_view kRecordPrefix = "ACP result identity: ";
    if (why.starts_with(kRecordPrefix)) why.remove_prefix(kRecordPrefix.size());
    return fail("create profile identity: {}", why);
  }
  Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.provider = provider;
  const auto regions = provider::backend(provider).regions;
  // A provider without regions leaves the region empty, which validate accepts.
  if (!regions.empty()) p.region = std::string(regions.front().id);
  p.storage_id = std::move(*identity);
  // The caller's id and name are checked here, so a bad one fails after the identity was already
  // drawn.
  DV_TRY(p.validate());
  return p;
}

ProfileInfo Profile::info(std::vector<std::string> agents) const {
  return ProfileInfo{id, name, provider, region, std::move(agents)};
}

json::Json ProfileInfo::json() const {
  json::Json out = json::Json::object();
  out["id"] = id;
  out["name"] = name;
  out["provider"] = provider::to_json(provider);
  if (region) out["region"] = *region;
  out["agents"] = json::Json::array();
  for (const std::string& a : agents) out["agents"].push_back(a);
  return out;
}

// ---- directories ----

Status check_private_dir(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so a symlink, even to a directory, is refused by the next check.
  if (::lstat(path.c_str(), &st) != 0) return fail("read profile directory: {}", host::error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("profile directory must be a directory, not a symlink");
  // Any group or other permission bit fails; for example, mode 0750 has 050 set.
  if ((st.st_mode & 077) != 0) return fail("profile directory must be private (chmod 700)");
  return {};
}

Status private_dir(const std::filesystem::path& path) {
  // An existing path is accepted here and checked next, never chmodded; errno is read only when
  // mkdir failed.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("create private profile directory: {}", host::error_text(errno));
  return check_private_dir(path);
}

Result<std::filesystem::path> Profile::directory(const host::Paths& paths) const {
  DV_TRY(validate());
  const std::filesystem::path root = paths.dir() / kProfilesDir;
  // The root must exist and be private before the storage directory is made inside it.
  DV_TRY(private_dir(root));
  const std::filesystem::path dir = root / storage_id;
  DV_TRY(private_dir(dir));
  std::error_code ec;
  // Canonicalizing resolves any links in the node's directory path, so the provider prepares the
  // real location and the caller gets that path.
  std::filesystem::path canonical = std::filesystem::canonical(dir, ec);
  if (ec) return fail("resolve profile directory: {}", host::error_text(ec));
  DV_TRY(provider::backend(provider).prepare_directory(canonical));
  return canonical;
}

// ---- config.toml ----

Result<Profile> read_profile(const toml::Value& value, const Report& report) {
  mcp::read::TomlReader r(report);
  // The values in the order they were written, with the field each one fills.
  std::vector<std::pair<std::size_t, const toml::Value*>> given;
  if (value.is_array()) {
    const auto& items = value.items();
    // The array form needs exactly five values, region included.
    if (items.size() != 5)
      return r.at(value.span(), fmt::format("invalid length {}, expected struct Profile with 5 elements", items.size()));
    for (std::size_t i = 0; i < 5; ++i) given.emplace_back(i, &items[i]);
  } else if (value.is_table()) {
    for (const toml::Member& m : value.members()) {
      // Keys are matched exactly against kFields; any other key stops the read at that key's span.
      auto at = std::find(std::begin(kFields), std::end(kFields), m.key);
      if (at == std::end(kFields))
        return r.at(m.key_span,
                    fmt::format("unknown field `{}`, expected one of `id`, `name`, `provider`, `region`, `storage_id`", m.key));
      given.emplace_back(static_cast<std::size_t>(at - std::begin(kFields)), &m.value);
    }
  } else {
    return r.wrong_type(value, "struct Profile");
  }
  std::optional<std::string> fields[5];
  std::optional<Provider> provider;
  for (const auto& [i, v] : given) {
    // Every given value must be text, region included.
    DV_TRY_ASSIGN(fields[i], r.text(*v));
    // Index 2 is the provider; its text is parsed here so that a bad name is reported at its own
    // value.
    if (i == 2) {
      auto p = provider::read_variant(*fields[i]);
      if (!p) return r.at(v->span(), p.error());
      provider = *p;
    }
  }
  // Region, index 3, is the only optional field.
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{4}})
    if (!fields[i]) return r.at(value.span(), fmt::format("missing field `{}`", kFields[i]));
  Profile p;
  p.id = std::move(*fields[0]);
  p.name = std::move(*fields[1]);
  // The provider is set whenever field 2 was present, which the check above makes certain.
  p.provider = *provider;
  // A region that was not given stays empty.
  p.region = std::move(fields[3]);
  p.storage_id = std::move(*fields[4]);
  return p;
}

Result<std::vector<Profile>> read_profiles(const toml::Value& value, const Report& report) {
  mcp::read::TomlReader r(report);
  // The first bad entry stops the read; each entry reuses the report, so its errors point at that
  // entry's own spans.
  if (!value.is_array()) return r.wrong_type(value, "a sequence");
  std::vector<Profile> out;
  out.reserve(value.items().size());
  for (const toml::Value& item : value.items()) {
    DV_TRY_ASSIGN(auto p, read_profile(item, report));
    out.push_back(std::move(p));
  }
  return out;
}

toml::Value to_toml(const Profile& profile) {
  toml::Value t = toml::Value::table();
  t.set("id", profile.id);
  t.set("name", profile.name);
  t.set("provider", std::string(provider::text(profile.provider)));
  // An absent region writes no key, matching read_profile's optional field.
  if (profile.region) t.set("region", *profile.region);
  t.set("storage_id", profile.storage_id);
  return t;
}

}  // namespace reda_vovu_zira::acp::profile
