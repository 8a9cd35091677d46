// A speech catalog for tests: the real rows (ids, directories, file names,
// engines) with small generated files served by the test service, and real
// .tar.bz2 archives (Debian tar and bzip2) for the models that ship as one.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "../download/fetch_support.hpp"
#include "stt_model/catalog/catalog.hpp"
#include "testkit/testkit.hpp"

namespace speech_support {

namespace fs = std::filesystem;
namespace catalog = reda_vovu_zira::stt_model::catalog;

class TestSpeech {
 public:
  // Without a server the rows carry no address (nothing downloads).
  explicit TestSpeech(fetch_support::Server* server = nullptr) : server_(server) {
    const auto& real = catalog::built_in_speech();
    for (const auto& m : real.models) {
      auto& files = file_lists_.emplace_back();
      for (const auto& a : m.files) files.push_back(artifact(std::string(m.dir), a.name));
      catalog::TranscriptionModel row = m;
      row.files = files;
      if (m.tarball) row.tarball = archive(std::string(m.dir), files);
      models_.push_back(row);
    }
    for (const auto& d : real.diarization) {
      auto& files = file_lists_.emplace_back();
      for (const auto& a : d.files) files.push_back(artifact(std::string(d.id), a.name));
      catalog::DiarizationSet row = d;
      row.files = files;
      diarization_.push_back(row);
    }
    rows_ = catalog::Speech{models_, diarization_, artifact("", real.silero.name)};
  }

  const catalog::Speech& rows() const { return rows_; }
  // The generated content of a file of directory `dir` ("" for the models directory).
  std::string content(const std::string& dir, std::string_view name) const { return contents_.at(key(dir, name)); }

  // Installs the files of `id` (and the voice-activity model unless told not
  // to) as a finished download leaves them.
  void install(const fs::path& models, std::string_view id, bool with_silero = true) const {
    auto spec = catalog::spec(id, rows_);
    for (const auto& a : spec->files) put(models / spec->dir, a);
    if (with_silero && spec->transcription) put(models, rows_.silero);
  }
  void put(const fs::path& dir, const catalog::Artifact& a) const {
    fs::create_directories(dir);
    const std::string dir_key = dir.filename() == "models" ? "" : dir.filename().string();
    testkit::write_file(dir / std::string(a.name), contents_.at(key(dir_key, a.name)));
  }

 private:
  static std::string key(const std::string& dir, std::string_view name) { return dir + "__" + std::string(name); }
  std::string_view keep(std::string s) { return arena_.emplace_back(std::move(s)); }

  catalog::Artifact artifact(const std::string& dir, std::string_view name) {
    const std::string k = key(dir, name);
    std::string bytes = "model file " + k + " " + std::string(37 + k.size() % 11, '#');
    contents_[k] = bytes;
    catalog::Artifact a;
    a.name = keep(std::string(name));
    a.sha256 = keep(fetch_support::sha256_of(bytes));
    a.size = bytes.size();
    if (server_) {
      a.url = keep(server_->url("/file/" + k));
      server_->serve(k, bytes);
    }
    return a;
  }

  // A real archive of the files under one top directory.
  catalog::Tarball archive(const std::string& dir, const std::vector<catalog::Artifact>& files) {
    testkit::TempDir tmp;
    const fs::path top = tmp / "release-top";
    fs::create_directories(top);
    for (const auto& a : files) testkit::write_file(top / std::string(a.name), contents_.at(key(dir, a.name)));
    const fs::path out = tmp / "a.tar.bz2";
    auto r = testkit::run({"tar", "cjf", out.string(), "-C", tmp.path().string(), "release-top"});
    const std::string bytes = testkit::read_file(out);
    archives_[dir] = bytes;
    catalog::Tarball t;
    t.sha256 = keep(fetch_support::sha256_of(bytes));
    t.size = bytes.size();
    if (server_) {
      t.url = keep(server_->url("/file/" + key(dir, "archive")));
      server_->serve(key(dir, "archive"), bytes);
    }
    (void)r;
    return t;
  }

  fetch_support::Server* server_;
  std::deque<std::string> arena_;
  std::deque<std::vector<catalog::Artifact>> file_lists_;
  std::vector<catalog::TranscriptionModel> models_;
  std::vector<catalog::DiarizationSet> diarization_;
  std::map<std::string, std::string> contents_;
  std::map<std::string, std::string> archives_;
  catalog::Speech rows_;
};

}  // namespace speech_support
