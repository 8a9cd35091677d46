/*
 * Checks hw: clean_host_name tidies a raw host name, and hardware() reads CPU and memory facts
 * plus GPU facts from a global source set by set_gpu_source, serializing to JSON in a fixed key
 * order.
 */
#include "hw.hpp"

#include <gtest/gtest.h>

namespace hw_test {

namespace hw = reda_vovu_zira::hw;

TEST(Hw, HostNameCleanUp) {
  struct Case {
    const char* raw;
    std::optional<std::string> want;
  } cases[] = {
      {"box1.local", "box1"},
      {"box1.local.", "box1.local"},
      {"host.local.local", "host"},
      {" .local ", std::nullopt},
      {".local", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"..name..", "name"},
      {" my-box \n", "my-box"},
      {"localhost", "localhost"},
      {"a.localdomain", "a.localdomain"},
  };
  // The cases show the order: whitespace is trimmed, trailing .local suffixes are removed
  // repeatedly, then surrounding dots go, so "box1.local." keeps .local and " .local " ends empty,
  // giving nullopt.
  for (auto& c : cases) EXPECT_EQ(hw::clean_host_name(c.raw), c.want) << "'" << c.raw << "'";
}

TEST(Hw, HardwareReadsTheMachineAndHasNoGpuWithoutASource) {
  hw::set_gpu_source(nullptr);
  auto h = hw::hardware();
  EXPECT_FALSE(h.cpu_brand.empty());
  // Comparing with the c_str copy checks that the brand holds no NUL byte.
  EXPECT_EQ(h.cpu_brand, std::string(h.cpu_brand.c_str()));
  EXPECT_GE(h.cpu_cores, 1u);
  EXPECT_GT(h.ram_total_bytes, 64u << 20);
  EXPECT_GT(h.ram_available_bytes, 0u);
  EXPECT_LE(h.ram_available_bytes, h.ram_total_bytes);

  auto j = reda_vovu_zira::json::Json(h);
  const std::string text = reda_vovu_zira::json::compact(j);
  const std::string tail = "\"gpu_name\":null,\"gpu_budget_bytes\":null}";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_brand", "cpu_cores", "ram_total_bytes", "ram_available_bytes",
                                            "gpu_name", "gpu_budget_bytes"}));
}

TEST(Hw, GpuSourceFillsTheGpuFactsAndRoundTrips) {
  int calls = 0;
  hw::set_gpu_source([&]() -> std::optional<hw::Gpu> {
    ++calls;
    return hw::Gpu{"Test GPU", 8ull << 30};
  });
  auto h = hw::hardware();
  // The GPU source is global, so it is cleared at once and later tests see none.
  hw::set_gpu_source(nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(h.gpu_name, "Test GPU");
  EXPECT_EQ(h.gpu_budget_bytes, 8ull << 30);
  auto back = reda_vovu_zira::json::Json(h).get<hw::Hardware>();
  EXPECT_EQ(back, h);
}

}  // namespace hw_test
