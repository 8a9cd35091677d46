// An agent's `timeouts`: the three configuration forms, their refusals, and
// the ranges.
#include "acp/deadlines/timeouts.hpp"

#include "toml/document.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace timeouts_test {

namespace {

namespace dl = reda_vovu_zira::acp::deadlines;
using Json = reda_vovu_zira::json::Json;

// Flattens the four fields in declaration order (write, idle, hard, cancel grace) so that a whole
// Timeouts can be compared against one vector; the same order gives the array form its positions,
// as the [1,2,3,4] case shows.
std::vector<std::uint64_t> fields(const dl::Timeouts& t) {
  return {t.write_timeout_secs, t.idle_timeout_secs, t.hard_timeout_secs, t.cancel_grace_secs};
}

// A table sets only the keys it names, while an array fills fields by position starting from
// write_timeout_secs; any field left out keeps its default of 30, 900, 14400 or 10. For example,
// [60,120] sets write to 60 and idle to 120.
TEST(AcpTimeouts, TableAndArrayFormsTakeDefaultsForWhatIsMissing) {
  struct Case {
    const char* value;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {
      {R"({})", {30, 900, 14400, 10}},
      {R"({"idle_timeout_secs":1800})", {30, 1800, 14400, 10}},
      {R"({"cancel_grace_secs":5,"write_timeout_secs":1})", {1, 900, 14400, 5}},
      {R"([])", {30, 900, 14400, 10}},
      {R"([60,120])", {60, 120, 14400, 10}},
      {R"([1,2,3,4])", {1, 2, 3, 4}},
      {R"({"hard_timeout_secs":0})", {30, 900, 0, 10}},  // ranges are validate()'s business
  };
  for (const auto& c : cases) {
    auto t = dl::Timeouts::from_json(Json::parse(c.value));
    ASSERT_TRUE(t.ok()) << c.value << ": " << t.error();
    EXPECT_EQ(fields(*t), c.want) << c.value;
  }
  // A default-constructed Timeouts holds the same four values that an empty table or empty array
  // yields, so the struct's defaults and from_json's defaults must change together.
  EXPECT_EQ(fields(dl::Timeouts{}), (std::vector<std::uint64_t>{30, 900, 14400, 10}));
}

// Each refusal is matched by its exact message. In [1,true] the bad value sits in the second
// position, which is idle_timeout_secs, so the message names that key. The value 5.0 is refused
// even though it is a whole number.
TEST(AcpTimeouts, MalformedTablesAreRefused) {
  struct Case {
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {R"({"idle_timeout":5})",
       "unknown key 'timeouts.idle_timeout'; the accepted keys are write_timeout_secs, idle_timeout_secs, "
       "hard_timeout_secs and cancel_grace_secs"},
      {R"({"idle_timeout_secs":-1})", "timeouts.idle_timeout_secs must be a non-negative integer"},
      {R"({"idle_timeout_secs":5.0})", "timeouts.idle_timeout_secs must be a non-negative integer"},
      {R"({"write_timeout_secs":"30"})", "timeouts.write_timeout_secs must be a non-negative integer"},
      {R"([1,2,3,4,5])", "timeouts holds 5 values; an array of at most 4 integers is accepted"},
      {R"([1,true])", "timeouts.idle_timeout_secs must be a non-negative integer"},
      {R"(30)", "timeouts must be a table or an array of up to 4 integers"},
      {R"("fast")", "timeouts must be a table or an array of up to 4 integers"},
  };
  for (const auto& c : cases) {
    auto t = dl::Timeouts::from_json(Json::parse(c.value));
    ASSERT_FALSE(t.ok()) << c.value;
    EXPECT_EQ(t.error(), c.error) << c.value;
  }
  // from_members takes the key and value pairs as an ordered list, so the same key can be passed
  // twice; the refusal names the repeated key.
  auto twice = dl::Timeouts::from_members({{"idle_timeout_secs", 5}, {"idle_timeout_secs", 6}});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "key 'timeouts.idle_timeout_secs' is given twice");
}

// The shape of the configuration's TOML values, for the adapter.
struct FakeToml {
  // Declared here and defined after the struct, because Member holds a FakeToml by value and
  // FakeToml needs a complete type for its own members.
  struct Member;
  // kind decides which of i, m or a carries data. text has no payload; since as_integer returns
  // nullopt for every kind except integer, a text value reads as a non-integer.
  enum class Kind { table, array, integer, text } kind = Kind::integer;
  std::int64_t i = 0;
  std::vector<Member> m;
  std::vector<FakeToml> a;
  bool is_table() const { return kind == Kind::table; }
  bool is_array() const { return kind == Kind::array; }
  std::optional<std::int64_t> as_integer() const { return kind == Kind::integer ? std::optional(i) : std::nullopt; }
  const std::vector<Member>& members() const { return m; }
  const std::vector<FakeToml>& items() const { return a; }
};
struct FakeToml::Member {
  std::string key;
  FakeToml value;
};

// Aggregate initialisation follows member order: kind, i, m, a.
FakeToml integer(std::int64_t v) { return FakeToml{FakeToml::Kind::integer, v, {}, {}}; }

// from_toml reads its argument only through is_table, is_array, as_integer, members and items,
// because that is all FakeToml provides.
TEST(AcpTimeouts, TomlValuesReadThroughTheAdapter) {
  FakeToml table{FakeToml::Kind::table, 0, {{"idle_timeout_secs", integer(1800)}}, {}};
  auto t = dl::from_toml(table);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(fields(*t), (std::vector<std::uint64_t>{30, 1800, 14400, 10}));

  FakeToml array{FakeToml::Kind::array, 0, {}, {integer(5), integer(6)}};
  auto a = dl::from_toml(array);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(fields(*a), (std::vector<std::uint64_t>{5, 6, 14400, 10}));

  FakeToml text_value{FakeToml::Kind::table, 0, {{"hard_timeout_secs", FakeToml{FakeToml::Kind::text, 0, {}, {}}}}, {}};
  EXPECT_EQ(dl::from_toml(text_value).error(), "timeouts.hard_timeout_secs must be a non-negative integer");
  FakeToml twice{FakeToml::Kind::table, 0, {{"cancel_grace_secs", integer(1)}, {"cancel_grace_secs", integer(2)}}, {}};
  EXPECT_FALSE(dl::from_toml(twice).ok());
  // A bare integer is neither a table nor an array, so it is refused.
  EXPECT_FALSE(dl::from_toml(integer(3)).ok());
}

TEST(AcpTimeouts, ReadFromTheConfigurationsTomlValues) {
  auto doc = reda_vovu_zira::toml::Document::parse(R"([[acp_agents]]
id = "inline"
timeouts = { idle_timeout_secs = 1800 }

[[acp_agents]]
id = "array"
timeouts = [60, 120]

[[acp_agents]]
id = "table"
[acp_agents.timeouts]
hard_timeout_secs = 100
cancel_grace_secs = 5

[[acp_agents]]
id = "float"
timeouts = { write_timeout_secs = 5.0 }

[[acp_agents]]
id = "unknown"
timeouts = { idle = 5 }
)");
  ASSERT_TRUE(doc.ok()) << doc.error();
  // EXPECT_NE is used rather than ASSERT_NE, since an ASSERT cannot appear inside a lambda that
  // returns a value.
  auto read = [&](std::size_t i) {
    const auto* v = doc->get(reda_vovu_zira::toml::entry("acp_agents", i), "timeouts");
    EXPECT_NE(v, nullptr);
    return dl::from_toml(*v);
  };
  EXPECT_EQ(fields(*read(0)), (std::vector<std::uint64_t>{30, 1800, 14400, 10}));
  EXPECT_EQ(fields(*read(1)), (std::vector<std::uint64_t>{60, 120, 14400, 10}));
  // The [acp_agents.timeouts] header attaches to the most recent array entry, so entry 2 gets hard
  // 100 and cancel grace 5.
  EXPECT_EQ(fields(*read(2)), (std::vector<std::uint64_t>{30, 900, 100, 5}));
  EXPECT_EQ(read(3).error(), "timeouts.write_timeout_secs must be a non-negative integer");
  EXPECT_FALSE(read(4).ok());
  // A key given twice never gets this far: the TOML reader refuses it.
  EXPECT_FALSE(reda_vovu_zira::toml::Document::parse("timeouts = { idle_timeout_secs = 1, idle_timeout_secs = 2 }").ok());
}

// The allowed ranges are inclusive: write and cancel grace run from 1 to 300, idle and hard from 1
// to 86400. Since {0,0,…} reports write_timeout_secs, the first field out of range is the one
// named. An idle value equal to the hard one passes.
TEST(AcpTimeouts, RangesAreCheckedInFieldOrder) {
  struct Case {
    dl::Timeouts t;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {{300, 900, 14400, 10}, nullptr},
      {{301, 900, 14400, 10}, "timeouts.write_timeout_secs must be between 1 and 300, got 301"},
      {{30, 900, 14400, 300}, nullptr},
      {{30, 900, 14400, 301}, "timeouts.cancel_grace_secs must be between 1 and 300, got 301"},
      {{30, 86400, 86400, 10}, nullptr},
      {{30, 86401, 14400, 10}, "timeouts.idle_timeout_secs must be between 1 and 86400, got 86401"},
      {{30, 900, 86401, 10}, "timeouts.hard_timeout_secs must be between 1 and 86400, got 86401"},
      {{0, 900, 14400, 10}, "timeouts.write_timeout_secs must be between 1 and 300, got 0"},
      {{30, 0, 14400, 10}, "timeouts.idle_timeout_secs must be between 1 and 86400, got 0"},
      {{30, 900, 0, 10}, "timeouts.hard_timeout_secs must be between 1 and 86400, got 0"},
      {{30, 900, 14400, 0}, "timeouts.cancel_grace_secs must be between 1 and 300, got 0"},
      {{0, 0, 14400, 10}, "timeouts.write_timeout_secs must be between 1 and 300, got 0"},
      {{1, 1, 1, 1}, nullptr},
  };
  for (const auto& c : cases) {
    auto v = c.t.validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(v.ok()) << v.error();
    } else {
      ASSERT_FALSE(v.ok()) << c.error;
      EXPECT_EQ(v.error(), c.error);
    }
  }
  // A value beyond the clock's range saturates instead of wrapping.
  dl::Timeouts huge{30, 900, UINT64_MAX, 10};
  // hard_timeout() turns the seconds into a steady_clock duration, so UINT64_MAX seconds becomes
  // the largest duration the clock can hold.
  EXPECT_EQ(huge.hard_timeout(), std::chrono::steady_clock::duration::max());
}

}  // namespace

}  // namespace timeouts_test
