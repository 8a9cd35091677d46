// The process's onnxruntime: one initialisation on the toolkit's library, and
// the failures of a library that does not serve the API version or cannot
// make its environment (small libraries built here, tried in a fresh child
// process, since the result is kept for the whole process).
#include "ort_api.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "testkit/testkit.hpp"

namespace ort_api_test {

namespace ort = deza_vezi_stt::ort_api;

TEST(SttOrtApi, InitialisesOnceForEveryThread) {
  const ort::Runtime* seen[2] = {nullptr, nullptr};
  std::thread a([&] { seen[0] = ort::ensure().value_or(nullptr); });
  std::thread b([&] { seen[1] = ort::ensure().value_or(nullptr); });
  a.join();
  b.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0]->version, "1.28.2");
  EXPECT_EQ(*ort::ensure(), seen[0]);
  // One onnxruntime in the process: the one beside the speech toolkit.
  std::set<std::string> loaded;
  std::istringstream maps(testkit::read_file("/proc/self/maps"));
  for (std::string line; std::getline(maps, line);)
    if (const auto at = line.find('/'); at != std::string::npos && line.find("libonnxruntime.so") != std::string::npos)
      loaded.insert(line.substr(at));
  EXPECT_EQ(loaded.size(), 1u) << testkit::read_file("/proc/self/maps");
}

// Run only as the child of the test below: initialises on the library in
// DV_ORT_TEST_DIR and writes what two calls of `ensure` returned.
TEST(SttOrtApiChild, ReportsTheResult) {
  const char* dir = std::getenv("DV_ORT_TEST_DIR");
  const char* out = std::getenv("DV_ORT_TEST_OUT");
  if (dir == nullptr || out == nullptr) GTEST_SKIP() << "run by SttOrtApi.FailuresAreKept";
  ort::set_library_dirs_for_test({dir});
  auto first = ort::ensure();
  auto second = ort::ensure();
  std::ofstream f(out);
  f << (first.ok() ? "ok" : first.error()) << "\n" << (second.ok() ? "ok" : second.error()) << "\n";
}

TEST(SttOrtApi, FailuresAreKept) {
  testkit::TempDir dir;
  const auto source = dir.path() / "fake.c";
  testkit::write_file(source, R"(
#include <stddef.h>
#include <stdint.h>
typedef struct { const void* (*get_api)(uint32_t); const char* (*version)(void); } Base;
static const char* message(const void* st) { (void)st; return "no threads for you"; }
static void* create_env(int level, const char* id, void** out) { (void)level; (void)id; *out = 0; return (void*)1; }
static void release_status(void* st) { (void)st; }
static const void* table[200];
static const void* get_api(uint32_t v) {
#ifdef NO_API
  (void)v; return 0;
#else
  (void)v; table[2] = (const void*)message; table[3] = (const void*)create_env; table[93] = (const void*)release_status;
  return table;
#endif
}
static const char* version(void) { return "9.9.9-test"; }
static const Base base = {get_api, version};
const Base* OrtGetApiBase(void) { return &base; }
)");
  struct Case {
    const char* define;
    std::string error;
  };
  for (const Case& c : {Case{"-DNO_API", "ONNX Runtime 9.9.9-test does not serve API version 24"},
                        Case{"-DWITH_API", "ONNX Runtime 9.9.9-test: no environment: no threads for you"}}) {
    const auto lib_dir = dir.path() / (c.define + 2);
    std::filesystem::create_directories(lib_dir);
    auto cc = testkit::run({"cc", "-shared", "-fPIC", c.define, "-o", (lib_dir / "libonnxruntime.so").string(),
                            source.string()});
    ASSERT_EQ(cc.status, 0) << cc.err;
    const auto out = dir.path() / "result.txt";
    testkit::RunOptions opts;
    opts.env = {"DV_ORT_TEST_DIR=" + lib_dir.string(), "DV_ORT_TEST_OUT=" + out.string()};
    auto child = testkit::run({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=SttOrtApiChild.ReportsTheResult"}, opts);
    ASSERT_EQ(child.status, 0) << child.out << child.err;
    EXPECT_EQ(testkit::read_file(out), c.error + "\n" + c.error + "\n");
  }
}

}  // namespace ort_api_test
