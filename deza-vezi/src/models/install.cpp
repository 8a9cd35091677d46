#include "models/install.hpp"

#include <memory>
#include <vector>

#include "build_settings.hpp"
#include "edit/keys.hpp"
#include "hw.hpp"
#include "llama/discovery.hpp"
#include "run/announce.hpp"

namespace deza_vezi::models {

namespace model = reda_vovu_zira::model;

namespace {

// The chat catalog as the announcement asks about it.
class ChatCatalog final : public run::ModelCatalog {
 public:
  [[nodiscard]] bool contains(std::string_view id) const override { return model::contains(id); }
  [[nodiscard]] std::optional<std::filesystem::path> path_if_present(const reda_vovu_zira::host::Paths& paths,
                                                                     std::string_view id) const override {
    return model::path_if_present(paths, id);
  }
};

}  // namespace

std::span<const model::ModelSpec> test_chat_rows() {
  static const auto rows = [] {
    std::vector<model::ModelSpec> out;
    for (auto row : model::built_in_chat_rows()) {
      row.sha256 = kTestDigest;
      out.push_back(row);
    }
    return out;
  }();
  return rows;
}

void install() {
  if (build_settings::test_build()) model::use_chat_rows(test_chat_rows());
  auto sources = run::model_sources();
  sources.chat = std::make_shared<ChatCatalog>();
  // The decision catalog comes with the decision service; until then no
  // decision model is announced.
  sources.server_check = [] { return reda_vovu_zira::llama::server_check(); };
  run::set_model_sources(std::move(sources));
  edit::use_chat_catalog([](std::string_view id) { return model::contains(id); });
  reda_vovu_zira::hw::set_gpu_source([]() -> std::optional<reda_vovu_zira::hw::Gpu> {
    auto gpu = reda_vovu_zira::llama::discovery::gpu_device_info();
    if (!gpu) return std::nullopt;
    return reda_vovu_zira::hw::Gpu{gpu->first, gpu->second};
  });
}

}  // namespace deza_vezi::models
