// The inference server stand-in for benchmarks that run the node's code in
// their own process: where the built stand-in is, and a chat model row
// installed as a finished download leaves it (a sparse file and its marker),
// with every chat row given `digest` so the row counts as installed.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "download/verify.hpp"
#include "model/catalog.hpp"

namespace bench_llama {

inline void write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// The stand-in built in the same tree (testing/programs/llama-standin).
inline std::filesystem::path standin_program() {
  namespace fs = std::filesystem;
  if (const char* p = std::getenv("DEZA_VEZI_BUILD_DIR"); p != nullptr && *p != '\0')
    return fs::path(p) / "testing" / "programs" / "llama-standin" / "llama-server";
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "testing" / "programs" / "llama-standin" / "llama-server";
}

// Installs the chat rows with `digest` (kept in `rows` for the process) and
// the file of model `id` in `dir`; gives the file's path.
inline std::filesystem::path install_chat_model(std::vector<reda_vovu_zira::model::ModelSpec>& rows,
                                                std::string_view digest, const std::filesystem::path& dir,
                                                std::string_view id) {
  namespace model = reda_vovu_zira::model;
  for (auto row : model::built_in_chat_rows()) {
    row.sha256 = digest;
    rows.push_back(row);
  }
  model::use_chat_rows(rows);
  const auto row = model::chat().spec(id).value();
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / std::string(row.file);
  { std::ofstream out(file); }
  std::filesystem::resize_file(file, row.size);
  write_text(reda_vovu_zira::download::verified_marker(file), std::string(digest));
  return file;
}

}  // namespace bench_llama
