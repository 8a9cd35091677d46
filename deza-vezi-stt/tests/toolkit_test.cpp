// Opening the speech toolkit: the search order, and the errors that name a
// missing library or function and where it was looked for.
#include "toolkit/library.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include "testkit/testkit.hpp"

namespace toolkit_test {

namespace toolkit = deza_vezi_stt::toolkit;

TEST(SttToolkitLibrary, FoundBesideTheProgram) {
  const auto dirs = toolkit::library_dirs();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[1], dirs[0] / "llama-libs");
  EXPECT_TRUE(std::filesystem::exists(dirs[0] / toolkit::kLibraryName)) << dirs[0];
  auto api = toolkit::api();
  ASSERT_TRUE(api.ok()) << api.error();
  // Resolved once: every later call hands out the same table.
  EXPECT_EQ(*toolkit::api(), *api);
  EXPECT_NE((*api)->create_linear_resampler, nullptr);
  EXPECT_NE((*api)->offline_speaker_diarization_destroy_result, nullptr);
}

TEST(SttToolkitLibrary, MissingLibraryNamesWhereItLooked) {
  testkit::TempDir a;
  testkit::TempDir b;
  auto h = toolkit::open_library("libdv-no-such-toolkit.so", {a.path(), b.path()});
  ASSERT_FALSE(h.ok());
  const std::string& e = h.error();
  EXPECT_EQ(e.rfind("cannot load libdv-no-such-toolkit.so: looked in " + (a / "libdv-no-such-toolkit.so").string() +
                        ", " + (b / "libdv-no-such-toolkit.so").string() + ", and the system library paths (",
                    0),
            0u)
      << e;
  // A file in the first place that is no library is reported as that file.
  testkit::write_file(b / "libdv-broken.so", "not an ELF file");
  auto broken = toolkit::open_library("libdv-broken.so", {a.path(), b.path()});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().rfind("cannot load libdv-broken.so from " + (b / "libdv-broken.so").string() + ": ", 0), 0u)
      << broken.error();
}

TEST(SttToolkitLibrary, MissingFunctionIsNamed) {
  void* libm = ::dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(libm, nullptr);
  auto table = toolkit::resolve(libm, "libm.so.6");
  ::dlclose(libm);
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.error(), "the speech toolkit library libm.so.6 lacks the function SherpaOnnxCreateLinearResampler");
}

}  // namespace toolkit_test
