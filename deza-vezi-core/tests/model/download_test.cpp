// Chat and decision models: download into the models directory with the
// progress steps and the "done" line, refusal of a row without a source,
// and removal with its leftovers.
#include <gtest/gtest.h>

#include "../download/fetch_support.hpp"
#include "decision_model/catalog.hpp"
#include "download/verify.hpp"
#include "model/catalog.hpp"
#include "testkit/testkit.hpp"

namespace download_test {

namespace {
namespace model_download_test {

namespace fs = std::filesystem;
namespace model = reda_vovu_zira::model;
using fetch_support::generated_digest;
using Reports = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// 1 << 20 is 1048576 bytes.
constexpr std::uint64_t kMiB = 1u << 20;
// 20 MiB + 5 bytes with 8 MiB steps gives reports at 8 and 16 MiB. The remaining 4 MiB + 5 bytes
// end without another step, and then the "done" line is printed.
constexpr std::uint64_t kSize = 20 * kMiB + 5;

struct Rows {
  std::string url;
  // The row's digest is generated_digest for kSize bytes, the same size the URL path asks the
  // server to generate.
  std::string digest = generated_digest(kSize);
  std::vector<model::ModelSpec> rows;
  explicit Rows(const fetch_support::Server& server) : url(server.url("/gen/" + std::to_string(kSize) + "/1")) {
    rows.push_back({"m", "M", "m.gguf", url, digest, kSize});
    // The same file data but an empty URL, so downloading this row must be refused.
    rows.push_back({"nosrc", "No source", "n.gguf", "", digest, kSize});
  }
};

TEST(ModelDownload, ProgressEveryEightMiBThenDone) {
  fetch_support::Server server;
  Rows data(server);
  const model::Catalog catalog(data.rows);
  testkit::TempDir profile;
  reda_vovu_zira::host::Paths paths(profile.path());

  Reports reports;
  testing::internal::CaptureStderr();
  // The callback receives (bytes done, total) for each step.
  auto path = catalog.download(paths, "m", [&](auto d, auto t) { reports.emplace_back(d, t); }, server.limits());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (profile / "models" / "m.gguf").string());
  EXPECT_EQ(reports, (Reports{{8 * kMiB, kSize}, {16 * kMiB, kSize}}));
  // The line starts with a carriage return, and the 30 spaces after "done" blank out what a
  // progress line left there.
  EXPECT_EQ(err, "\r  done" + std::string(30, ' ') + "\n");
  EXPECT_EQ(catalog.path_if_present(paths, "m"), profile / "models" / "m.gguf");

  // Installed: no request, no progress, the "done" line.
  const auto before = server.requests();
  reports.clear();
  testing::internal::CaptureStderr();
  path = catalog.download(paths, "m", [&](auto d, auto t) { reports.emplace_back(d, t); }, server.limits());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\r  done" + std::string(30, ' ') + "\n");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(server.requests(), before);
}

TEST(ModelDownload, RefusalsFetchNothing) {
  fetch_support::Server server;
  Rows data(server);
  const model::Catalog catalog(data.rows);
  testkit::TempDir profile;
  reda_vovu_zira::host::Paths paths(profile.path());
  testing::internal::CaptureStderr();
  auto unknown = catalog.download(paths, "zzz", {}, server.limits());
  auto nosrc = catalog.download(paths, "nosrc", {}, server.limits());
  // A failed download prints nothing, not even the "done" line.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no \"done\" line after a failure";
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "unknown model id: zzz");
  ASSERT_FALSE(nosrc.ok());
  EXPECT_EQ(nosrc.error(), "no download source for 'nosrc' in this build");
  EXPECT_EQ(server.requests(), 0u);
  // A refused row leaves no partial file behind.
  EXPECT_FALSE(fs::exists(profile / "models" / "n.gguf.part"));

  // The real catalogs: every row of this build refuses the same way.
  for (const auto& row : reda_vovu_zira::decision_model::decision().rows()) {
    // Every built-in decision row has an empty URL (checked in TheDecisionCatalog), so each one is
    // refused.
    auto refused = reda_vovu_zira::decision_model::decision().download(paths, row.id, {}, server.limits());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "no download source for '" + std::string(row.id) + "' in this build");
  }
}

TEST(ModelDownload, RemoveDeletesTheFileAndItsLeftovers) {
  // A row without a source; its file counts as installed only in the later check where "xy"
  // matches its 2-byte size.
  static constexpr model::ModelSpec rows[] = {{"m", "M", "m.gguf", "", "ab", 2}};
  const model::Catalog catalog(rows);
  testkit::TempDir profile;
  reda_vovu_zira::host::Paths paths(profile.path());
  // Never downloaded, but a stale partial file and marker: false, both gone.
  fs::create_directories(profile / "models");
  testkit::write_file(profile / "models" / "m.gguf.part", "x");
  testkit::write_file(profile / "models" / "m.gguf.verified", "ab");
  // remove yields false when no model file existed, but still deletes the partial file and the
  // marker.
  auto removed = catalog.remove(paths, "m");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(fs::exists(profile / "models" / "m.gguf.part"));
  EXPECT_FALSE(fs::exists(profile / "models" / "m.gguf.verified"));
  // Installed: true and gone.
  testkit::write_file(profile / "models" / "m.gguf", "xy");
  removed = catalog.remove(paths, "m");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(profile / "models" / "m.gguf"));
  // A file that cannot be deleted (a non-empty directory in its place).
  fs::create_directories(profile / "models" / "m.gguf" / "x");
  removed = catalog.remove(paths, "m");
  ASSERT_FALSE(removed.ok());
  // rfind(..., 0) == 0 is a prefix test: the error starts with "remove <path>: ".
  EXPECT_EQ(removed.error().rfind("remove " + (profile / "models" / "m.gguf").string() + ": ", 0), 0u);
  auto unknown = catalog.remove(paths, "nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "unknown model id: nope");
}

TEST(ModelDownload, TheDecisionCatalog) {
  namespace dm = reda_vovu_zira::decision_model;
  const auto listing = dm::catalog();
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0], (model::CatalogEntry{"vllm-d3-nano-q8", "vLLM d3 nano", 2552358432ULL}));
  EXPECT_EQ(listing[1].id, "d1-3b-q4");
  EXPECT_EQ(listing[1].size, 1674456672ULL);
  // Only the end of the label is fixed.
  EXPECT_TRUE(listing[1].label.ends_with("d1 3B"));
  EXPECT_EQ(dm::decision().spec("d1-3b-q4").value().file, "d1-3B-Q4_K_M.gguf");
  EXPECT_EQ(dm::decision().spec("vllm-d3-nano-q8").value().file, "vllm-d3-nano-Q8_0.gguf");
  EXPECT_TRUE(dm::contains("vllm-d3-nano-q8"));
  EXPECT_FALSE(dm::contains("VLLM-d3-nano-q8"));
  EXPECT_FALSE(dm::contains("qwen3.5-4b-q4")) << "the chat ids are not decision models";
  // Every address and digest of this build is empty: none is invented.
  for (const auto& row : dm::built_in_rows()) {
    EXPECT_EQ(row.url, "");
    EXPECT_EQ(row.sha256, "");
  }
  for (const auto& row : model::built_in_chat_rows()) {
    EXPECT_EQ(row.url, "");
    EXPECT_EQ(row.sha256, "");
  }
  testkit::TempDir profile;
  reda_vovu_zira::host::Paths paths(profile.path());
  // With no file, the check says absent and remove reports false without an error.
  EXPECT_FALSE(dm::path_if_present(paths, "d1-3b-q4"));
  auto removed = dm::remove(paths, "d1-3b-q4");
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
}

}  // namespace model_download_test
}  // namespace

}  // namespace download_test
