/*
 * Builds, checks, writes and reads the usage account of one session opening. `create` starts an
 * account with a fresh epoch. `observe` replaces the report with a freshly stamped one built from
 * an update that `valid_update` accepts, and drops it again if the whole account then breaks
 * `valid`. `project` and `to_json` write the account out, and `from_json` and `parse` read it back
 * through the field tables. Reading checks only JSON kinds; bounds are enforced by `valid` and
 * `observe`.
 */
#include "acp/usage/session_usage.hpp"

#include <array>

#include "acp/record/clock.hpp"
#include "acp/record/reader.hpp"

namespace reda_vovu_zira::acp::usage {
namespace reader = record::reader;
namespace {

constexpr std::string_view kMalformed = "acp_usage_invalid: usage_update is malformed or exceeds its 15 KiB bound";
constexpr std::string_view kTooLarge = "acp_usage_invalid: observation metadata exceeds 16 KiB";

// `from_json` reads these by position, m[0] to m[5], so the order here must match its indices.
constexpr std::array<reader::Field, 6> kReportFields{{
    {"report_id"},
    {"observed_at_ms"},
    {"source"},
    {"scope"},
    {"source_result_id", false, {}, true},
    {"update"},
}};

// The same positional rule holds: `SessionUsage::from_json` uses m[0] to m[4] in this order.
constexpr std::array<reader::Field, 5> kUsageFields{{
    {"session_id"},
    {"session_epoch"},
    {"model", false},
    {"adapter_info", false},
    {"usage_report", false},
}};

bool within(std::string_view s, std::size_t lo, std::size_t hi) { return s.size() >= lo && s.size() <= hi; }

// A member of `v` looked up as if every non-object were an empty object.
const Json& member(const Json& v, std::string_view key) {
  // A static null keeps the returned reference valid after the call.
  static const Json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

bool is_u64(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

Result<std::optional<std::string>> optional_string(const Json* v) {
  // An absent member and an explicit JSON null both read as no string; any other non-string fails
  // in `reader::string`.
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  DV_TRY_ASSIGN(auto s, reader::string(*v));
  return std::optional<std::string>(std::move(s));
}

}  // namespace

Json UsageReport::to_json() const {
  Json out = Json::object();
  out["report_id"] = report_id;
  out["observed_at_ms"] = observed_at_ms;
  out["source"] = source;
  out["scope"] = scope;
  if (source_result_id) out["source_result_id"] = *source_result_id;
  out["update"] = update;
  return out;
}

Result<UsageReport> UsageReport::from_json(const Json& v) {
  DV_TRY_ASSIGN(auto m, reader::Members::of(v, kReportFields, "struct UsageReport"));
  UsageReport r;
  DV_TRY_ASSIGN(r.report_id, reader::string(*m[0]));
  DV_TRY_ASSIGN(r.observed_at_ms, reader::u64(*m[1]));
  DV_TRY_ASSIGN(r.source, reader::string(*m[2]));
  DV_TRY_ASSIGN(r.scope, reader::string(*m[3]));
  DV_TRY_ASSIGN(r.source_result_id, optional_string(m[4]));
  // The update is taken without any shape check; `valid` applies `valid_update` later.
  r.update = *m[5];
  return r;
}

bool operator==(const UsageReport& a, const UsageReport& b) {
  return a.report_id == b.report_id && a.observed_at_ms == b.observed_at_ms && a.source == b.source &&
         a.scope == b.scope && a.source_result_id == b.source_result_id && reader::identical(a.update, b.update);
}

Result<SessionUsage> SessionUsage::create(std::string_view session_id, std::optional<std::string_view> adapter) {
  // A bad session id is an error, while an adapter text outside 1 to 1024 bytes is simply left
  // out.
  if (!within(session_id, 1, 256)) return fail("acp_session_identity_invalid: session ID must be 1..256 bytes");
  DV_TRY_ASSIGN(auto epoch, record::new_id());
  SessionUsage u;
  u.session_id = std::string(session_id);
  u.session_epoch = std::move(epoch);
  if (adapter && within(*adapter, 1, 1024)) u.adapter_info = std::string(*adapter);
  return u;
}

bool SessionUsage::valid() const {
  if (!within(session_id, 1, 256)) return false;
  if (!record::is_hex(session_epoch, 32)) return false;
  if (model && !within(*model, 1, 256)) return false;
  if (adapter_info && !within(*adapter_info, 1, 1024)) return false;
  if (usage_report) {
    const auto& r = *usage_report;
    // A report must have a nonzero time and exactly the source and scope strings that `observe`
    // writes.
    if (!record::is_hex(r.report_id, 32) || r.observed_at_ms == 0 || r.source != "session/update" ||
        r.scope != "session")
      return false;
    if (r.source_result_id && !record::is_hex(*r.source_result_id, 32)) return false;
    if (!valid_update(r.update)) return false;
  }
  // The last test covers the whole account, model and adapter text included, in compact form.
  return json::compact(to_json()).size() <= kMaxSessionUsageBytes;
}

Status SessionUsage::observe(const Json& update, std::optional<std::string_view> result_id) {
  // Clearing first means that every failing return below leaves the account with no report.
  usage_report.reset();
  if (!valid_update(update)) return fail(std::string(kMalformed));
  // The 15360-byte bound applies to the update's compact text alone.
  if (json::compact(update).size() > kMaxUpdateBytes) return fail(std::string(kMalformed));
  DV_TRY_ASSIGN(auto id, record::new_id());
  UsageReport r;
  r.report_id = std::move(id);
  r.observed_at_ms = record::now_ms();
  r.source = "session/update";
  r.scope = "session";
  if (result_id) r.source_result_id = std::string(*result_id);
  r.update = update;
  usage_report = std::move(r);
  // An update within its own bound can still push the whole account past 16384 bytes. The report
  // is then dropped again and the size error is returned.
  if (!valid()) {
    usage_report.reset();
    return fail(std::string(kTooLarge));
  }
  return {};
}

void SessionUsage::project(Json& target) const {
  // A non-object target is left unchanged. "usage_protocol" is written only here, not by
  // `to_json`.
  if (!target.is_object()) return;
  target["usage_protocol"] = 1;
  target["session_id"] = session_id;
  target["session_epoch"] = session_epoch;
  if (model) target["model"] = *model;
  if (adapter_info) target["adapter_info"] = *adapter_info;
  if (usage_report) target["usage_report"] = usage_report->to_json();
}

Json SessionUsage::to_json() const {
  Json out = Json::object();
  out["session_id"] = session_id;
  out["session_epoch"] = session_epoch;
  if (model) out["model"] = *model;
  if (adapter_info) out["adapter_info"] = *adapter_info;
  if (usage_report) out["usage_report"] = usage_report->to_json();
  return out;
}

Result<SessionUsage> SessionUsage::from_json(const Json& v) {
  DV_TRY_ASSIGN(auto m, reader::Members::of(v, kUsageFields, "struct SessionUsage"));
  SessionUsage u;
  DV_TRY_ASSIGN(u.session_id, reader::string(*m[0]));
  DV_TRY_ASSIGN(u.session_epoch, reader::string(*m[1]));
  DV_TRY_ASSIGN(u.model, optional_string(m[2]));
  DV_TRY_ASSIGN(u.adapter_info, optional_string(m[3]));
  // A usage_report that is present must itself read as a full report, or the whole account fails.
  if (const Json* r = m.some(4)) {
    DV_TRY_ASSIGN(auto report, UsageReport::from_json(*r));
    u.usage_report = std::move(report);
  }
  return u;
}

Result<SessionUsage> SessionUsage::parse(std::string_view text) {
  DV_TRY_ASSIGN(auto v, reader::parse(text));
  return from_json(v);
}

bool operator==(const SessionUsage& a, const SessionUsage& b) {
  return a.session_id == b.session_id && a.session_epoch == b.session_epoch && a.model == b.model &&
         a.adapter_info == b.adapter_info && a.usage_report == b.usage_report;
}

bool valid_update(const Json& update) {
  const Json& kind = member(update, "sessionUpdate");
  if (!kind.is_string() || kind.get_ref<const std::string&>() != "usage_update") return false;
  if (!is_u64(member(update, "used"))) return false;
  if (!is_u64(member(update, "size"))) return false;
  const Json& cost = member(update, "cost");
  // A missing or null cost is accepted. Any numeric amount passes, including a negative one or a
  // fraction.
  if (cost.is_null()) return true;
  if (!member(cost, "amount").is_number()) return false;
  const Json& currency = member(cost, "currency");
  return currency.is_string() && within(currency.get_ref<const std::string&>(), 1, 32);
}

}  // namespace reda_vovu_zira::acp::usage
