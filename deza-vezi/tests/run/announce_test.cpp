// Which models the node announces, and why it logs when it does not.
#include "run/announce.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <map>
#include <sstream>

#include "log.hpp"

namespace announce_test {

namespace {

namespace run = deza_vezi::run;
using reda_vovu_zira::host::Paths;

// Stands in for a model catalog: an id is in the catalog if it has a row, and present only if its
// row is marked downloaded. This lets the tests reach the not-in-catalog, not-downloaded and ready
// cases without touching disk.
class FakeCatalog final : public run::ModelCatalog {
 public:
  std::map<std::string, bool, std::less<>> rows;  // id -> downloaded
  bool contains(std::string_view id) const override { return rows.contains(id); }
  std::optional<std::filesystem::path> path_if_present(const Paths& paths, std::string_view id) const override {
    auto it = rows.find(id);
    // An unknown id and a known but undownloaded id both give nullopt, so callers must use
    // contains to tell the two apart.
    if (it == rows.end() || !it->second) return std::nullopt;
    // The path comes from paths.dir() alone, so Paths{"/profile"} with "chat-ready" gives
    // /profile/models/chat-ready, and nothing checks that this file exists.
    return paths.dir() / "models" / std::string(id);
  }
};

class Announce : public ::testing::Test {
 protected:
  Announce() {
    // out is declared before sink, so it is already constructed when the sink takes it.
    sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    reda_vovu_zira::log::set_sink_for_testing(sink);
    // Ids carry a per-catalog prefix, so a chat id asked for as a decision model counts as not in
    // the catalog, which the fourth case below depends on.
    chat->rows = {{"chat-ready", true}, {"chat-missing", false}};
    decision->rows = {{"dec-ready", true}, {"dec-missing", false}};
    sources.chat = chat;
    sources.decision = decision;
    // The lambda captures this and reads server_error at call time, so a test can set server_error
    // after construction and the next check still sees it.
    sources.server_check = [this]() -> reda_vovu_zira::Result<std::filesystem::path> {
      if (server_error) return reda_vovu_zira::fail(*server_error);
      return std::filesystem::path("/opt/llama-server");
    };
  }
  // The sink writes to `out`, which dies with the fixture: later tests log to stderr again.
  ~Announce() override { reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }
  std::string log_text() const { return out.str(); }

  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
  std::shared_ptr<FakeCatalog> chat = std::make_shared<FakeCatalog>();
  std::shared_ptr<FakeCatalog> decision = std::make_shared<FakeCatalog>();
  // When empty, the server check succeeds; when set, the check fails with this text, which then
  // appears in parentheses in the warning.
  std::optional<std::string> server_error;
  run::ModelSources sources;
  Paths paths{"/profile"};
};

// A model is returned only when an id is given and the enable flag is true; the two refusals here
// are not reported as faults.
TEST_F(Announce, ChatModelOnlyWhileInferenceIsEnabled) {
  EXPECT_EQ(run::inference_model(std::string("chat-ready"), true, paths, sources), "chat-ready");
  EXPECT_EQ(run::inference_model(std::string("chat-ready"), false, paths, sources), std::nullopt);
  EXPECT_EQ(run::inference_model(std::nullopt, true, paths, sources), std::nullopt);
  EXPECT_EQ(log_text(), "") << "an absent or disabled model logs nothing";
}

TEST_F(Announce, ModelsThatAreNotReadyAreLoggedAndNotAnnounced) {
  struct Case {
    std::string id;
    bool decision;
    std::optional<std::string> server_error;
    std::string line;
  };
  // Each case holds the id, whether to call decision_model rather than inference_model, the server
  // error to inject, and a substring the warning must contain.
  const Case cases[] = {
      {"nope", false, std::nullopt, "inference off: model 'nope' is not in the catalog — pick one from `deza-vezi model list`"},
      {"chat-missing", false, std::nullopt,
       "inference off: model 'chat-missing' is not downloaded — run `deza-vezi model download chat-missing`"},
      {"chat-ready", false, "DEZA_VEZI_LLAMA_SERVER points at a missing file: /x",
       "inference off: model 'chat-ready' is ready but llama-server is unavailable (DEZA_VEZI_LLAMA_SERVER points at a "
       "missing file: /x)"},
      {"chat-ready", true, std::nullopt, "decisions off: model 'chat-ready' is not in the catalog"},
      {"dec-missing", true, std::nullopt,
       "decisions off: model 'dec-missing' is not downloaded — run `deza-vezi model download dec-missing`"},
  };
  for (const auto& c : cases) {
    // The buffer is cleared per case, so find only sees this case's output and cannot match an
    // earlier line.
    out.str("");
    server_error = c.server_error;
    auto got = c.decision ? run::decision_model(c.id, paths, sources) : run::inference_model(c.id, true, paths, sources);
    EXPECT_EQ(got, std::nullopt) << c.id;
    EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
    EXPECT_NE(log_text().find("WARN"), std::string::npos) << log_text();
    // Each call that finds it not ready logs again.
    out.str("");
    (void)(c.decision ? run::decision_model(c.id, paths, sources) : run::inference_model(c.id, true, paths, sources));
    // The second call must produce the warning again, so a reason is never suppressed after it has
    // been logged once.
    EXPECT_NE(log_text().find(c.line), std::string::npos);
  }
}

TEST_F(Announce, DecisionModelNeedsNoSwitch) {
  EXPECT_EQ(run::decision_model(std::string("dec-ready"), paths, sources), "dec-ready");
  EXPECT_EQ(run::decision_model(std::nullopt, paths, sources), std::nullopt);
  EXPECT_EQ(log_text(), "");
}

TEST_F(Announce, WithoutModelCatalogsNothingIsAnnounced) {
  // A default-constructed ModelSources has no catalogs, so both lookups fail, and the reason names
  // the build.
  run::ModelSources empty;
  EXPECT_EQ(run::inference_model(std::string("chat-ready"), true, paths, empty), std::nullopt);
  EXPECT_EQ(run::decision_model(std::string("dec-ready"), paths, empty), std::nullopt);
  // The reason names the build, not the user's choice of model.
  EXPECT_NE(log_text().find("inference off: model 'chat-ready' is not served — this build has no model catalog yet"),
            std::string::npos)
      << log_text();
  EXPECT_NE(log_text().find("decisions off: model 'dec-ready' is not served — this build has no model catalog yet"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(log_text().find("pick one from"), std::string::npos) << log_text();
  // The process-wide sources start empty until the model subsystem installs them.
  EXPECT_EQ(run::inference_model(std::string("chat-ready"), true, paths), std::nullopt);
  run::set_model_sources(sources);
  EXPECT_EQ(run::inference_model(std::string("chat-ready"), true, paths), "chat-ready");
  // The sources are reset because the installed ones point at this fixture's catalogs, which die
  // with it. Leaving them set would leak into later tests.
  run::set_model_sources({});
}

TEST_F(Announce, ReasonTexts) {
  // why_not gives nullopt when the state is ready; otherwise it gives the text that follows the
  // model id. For server_unavailable, server_error is appended in parentheses.
  run::Readiness r;
  r.state = run::Readiness::State::ready;
  EXPECT_EQ(r.why_not("m"), std::nullopt);
  r.state = run::Readiness::State::server_unavailable;
  r.server_error = "gone";
  EXPECT_EQ(r.why_not("m"), "is ready but llama-server is unavailable (gone)");
  EXPECT_EQ(run::announced("inference", "m", run::Readiness{run::Readiness::State::ready, {}}), "m");
}

}  // namespace

}  // namespace announce_test
