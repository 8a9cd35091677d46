// Recognising an installed model file (size, marker, hash) and the chat catalog.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "download/verify.hpp"
#include "model/catalog.hpp"
#include "testkit/testkit.hpp"

namespace model_catalog_test {

namespace {
namespace model_catalog_test {

namespace fs = std::filesystem;
namespace download = reda_vovu_zira::download;
namespace model = reda_vovu_zira::model;

// SHA-256 of "hello".
constexpr std::string_view kHello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

TEST(DownloadVerify, SizeMarkerAndHash) {
  testkit::TempDir tmp;
  const fs::path file = tmp / "m.gguf";
  testkit::write_file(file, "hello");
  const fs::path marker = download::verified_marker(file);
  EXPECT_EQ(marker, tmp / "m.gguf.verified");

  EXPECT_FALSE(download::verify_present(tmp / "missing", 5, kHello));
  EXPECT_FALSE(download::verify_present(file, 4, kHello)) << "a wrong size is refused before anything is read";
  // No marker: hashed once, then the marker is written.
  EXPECT_TRUE(download::verify_present(file, 5, kHello));
  EXPECT_EQ(testkit::read_file(marker), kHello);
  // The marker alone decides now (the content no longer matters).
  testkit::write_file(file, "HELLO");
  EXPECT_TRUE(download::verify_present(file, 5, kHello));
  // Upper case and surrounding blanks in the marker are accepted.
  std::string upper(kHello);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  testkit::write_file(marker, " " + upper + "\n");
  EXPECT_TRUE(download::verify_present(file, 5, kHello));
  // A marker naming another digest: the hash decides and it fails; the marker stays.
  testkit::write_file(marker, std::string(64, 'a'));
  EXPECT_FALSE(download::verify_present(file, 5, kHello));
  EXPECT_EQ(testkit::read_file(marker), std::string(64, 'a'));
  // A row without a digest is never installed, whatever the marker says.
  testkit::write_file(marker, "");
  EXPECT_FALSE(download::verify_present(file, 5, ""));

  EXPECT_EQ(download::to_hex(""), "");
  EXPECT_EQ(download::to_hex(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(ModelCatalog, LookupsAndInstalledFiles) {
  static constexpr model::ModelSpec rows[] = {{"tiny", "Tiny", "tiny.gguf", "", kHello, 5},
                                              {"big", "Big", "big.gguf", "", kHello, 3000000000ULL}};
  const model::Catalog catalog(rows);
  EXPECT_TRUE(catalog.contains("tiny"));
  EXPECT_FALSE(catalog.contains("Tiny"));
  EXPECT_FALSE(catalog.contains(" tiny"));
  auto unknown = catalog.spec("nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "unknown model id: nope");
  EXPECT_EQ(catalog.listing(), (std::vector<model::CatalogEntry>{{"tiny", "Tiny", 5}, {"big", "Big", 3000000000ULL}}));

  testkit::TempDir profile;
  reda_vovu_zira::host::Paths paths(profile.path());
  EXPECT_FALSE(catalog.path_if_present(paths, "nope"));
  EXPECT_FALSE(catalog.path_if_present(paths, "tiny"));
  EXPECT_TRUE(fs::is_directory(profile / "models")) << "the check makes the models directory";
  testkit::write_file(profile / "models" / "tiny.gguf", "hello");
  EXPECT_EQ(catalog.path_if_present(paths, "tiny"), profile / "models" / "tiny.gguf");

  // A finished download of a large model: a sparse file of the row's size and its marker.
  {
    std::ofstream big(profile / "models" / "big.gguf");
  }
  fs::resize_file(profile / "models" / "big.gguf", 3000000000ULL);
  testkit::write_file(profile / "models" / "big.gguf.verified", std::string(kHello));
  EXPECT_EQ(catalog.path_if_present(paths, "big"), profile / "models" / "big.gguf");
}

TEST(ModelCatalog, TheBuiltInChatRows) {
  const auto listing = model::chat().listing();
  ASSERT_EQ(listing.size(), 11u);
  EXPECT_EQ(listing.front(), (model::CatalogEntry{"qwen3.5-4b-q4", "Qwen3.5 4B", 2740937888ULL}));
  EXPECT_EQ(listing.back(), (model::CatalogEntry{"qwen3.6-35b-a3b-q4", "Qwen3.6 35B-A3B", 22360456160ULL}));
  EXPECT_TRUE(model::contains("gemma-4-e2b-q4"));
  EXPECT_FALSE(model::contains("vllm-d3-nano-q8")) << "decision models are another catalog";
}

}  // namespace model_catalog_test
}  // namespace

}  // namespace model_catalog_test
