// A temporary node directory with one auth profile, and the provider tool
// stand-in first on PATH under the tool's name (through the program's
// environment override, never setenv), for the status probe tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../proc/proc_testing.hpp"
#include "acp/profile/probe/probe.hpp"
#include "acp/profile/profile.hpp"
#include "host/paths.hpp"
#include "json.hpp"
#include "proc/env.hpp"
#include "testkit/testkit.hpp"

namespace probe_standin {

class StandinProfile : public ::testing::Test {
 protected:
  StandinProfile(reda_vovu_zira::acp::profile::provider::Provider provider, std::string tool)
      : prof{"p", "Profile", provider, std::nullopt, "0123456789abcdef0123456789abcdef"}, tool_(std::move(tool)) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    namespace env = reda_vovu_zira::proc::env;
    fs::create_directories(node);
    fs::create_directories(bin);
    fs::create_symlink(testkit::build_dir() / "testing" / "programs" / "provider-standin" / "provider-standin",
                       bin / tool_);
    env::set("PATH", bin.string() + ":" + env::get("PATH").value_or("/usr/bin:/bin"));
    auto d = prof.directory(paths);
    ASSERT_TRUE(d.ok()) << d.error();
    dir = *d;
  }
  void TearDown() override { reda_vovu_zira::proc::env::revert("PATH"); }

  // The stand-in's scenario file in the profile's storage directory.
  void scenario(const reda_vovu_zira::json::Json& j) { testkit::write_file(dir / "standin.json", j.dump()); }

  // Every line the stand-in logged, in order.
  std::vector<reda_vovu_zira::json::Json> log() {
    std::vector<reda_vovu_zira::json::Json> out;
    std::ifstream f(dir / "standin.log");
    for (std::string line; std::getline(f, line);) out.push_back(reda_vovu_zira::json::Json::parse(line));
    return out;
  }
  // The start lines (arguments, environment, group) of its runs.
  std::vector<reda_vovu_zira::json::Json> starts() {
    std::vector<reda_vovu_zira::json::Json> out;
    for (auto& j : log())
      if (j.contains("args")) out.push_back(std::move(j));
    return out;
  }

  reda_vovu_zira::Result<reda_vovu_zira::acp::profile::probe::ProfileStatus> check() {
    boost::asio::io_context io;
    return proc_testing::drive(io, [&] { return reda_vovu_zira::acp::profile::probe::check(prof, paths, limits); });
  }

  testkit::TempDir tmp;
  std::filesystem::path node = tmp / "node";
  std::filesystem::path bin = tmp / "bin";
  reda_vovu_zira::host::Paths paths{node};
  reda_vovu_zira::acp::profile::Profile prof;
  std::filesystem::path dir;
  reda_vovu_zira::acp::profile::probe::Limits limits;

 private:
  std::string tool_;
};

}  // namespace probe_standin
