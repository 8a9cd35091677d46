// The settings keys: `config set/unset/show`, the on/off switches, the value
// checks and the identity that pairing records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/init.hpp"
#include "edit/keys.hpp"
#include "edit/support.hpp"
#include "testkit/secret_service.hpp"
#include "toml/document.hpp"

namespace keys_test {

namespace {

using edit_test::golden;
using edit_test::Profile;

// Runs the settings commands through the program on a temporary profile and compares the file byte
// for byte with golden files. Each accepted edit must rewrite only its own line, and each refusal
// must leave the file as it was. The value checks are also called directly: ctx_size on integer
// text, and the three model checks against catalogs swapped in with use_model_catalogs. Switching
// the token store is tried against the file store and against a private secret-service bus.
// save_identity is called in-process, with DEZA_VEZI_DIR pointed at the profile.
constexpr const char* kNames =
    "api-url | device-name | token-store | model | decision-model | transcribe-model | llama-server | llama-libs | "
    "ctx-size | flash-attn | kv-cache-type";

// Each command edits the commented file; the result is byte for byte the golden after-file.
TEST(SettingsKeys, EditsChangeOnlyTheirLine) {
  // One command line, the golden file the edit must produce, and the exact standard output; only
  // unset prints a confirmation.
  struct Case {
    std::vector<std::string> args;
    std::string after;
    std::string out;
  };
  // Unsetting llama-libs expects commented.toml back unchanged, yet the 'Removed' message is still
  // printed.
  const std::vector<Case> cases = {
      {{"config", "set", "api-url", "http://127.0.0.1:9/"}, "set-api-url.toml", ""},
      {{"config", "set", "device-name", "  spaced box  "}, "set-device-name.toml", ""},
      {{"config", "set", "ctx-size", "+8192"}, "set-ctx-size.toml", ""},
      {{"config", "set", "flash-attn", "on"}, "set-flash-attn.toml", ""},
      {{"config", "set", "token-store", " keychain\t"}, "set-token-store.toml", ""},
      {{"config", "unset", "model"}, "unset-model.toml", "Removed 'model'.\n"},
      {{"config", "unset", "llama-libs"}, "commented.toml", "Removed 'llama-libs'.\n"},
      {{"tools", "off"}, "tools-off.toml", ""},
      {{"inference", "on"}, "inference-on.toml", ""},
      {{"transcribe", "off"}, "transcribe-off.toml", ""},
      {{"acp", "on"}, "acp-on.toml", ""},
  };
  for (const Case& c : cases) {
    Profile p;
    // Every case starts from a fresh profile holding commented.toml, so no case sees another's
    // edits.
    p.write(golden("commented.toml"));
    auto r = p.run(c.args);
    // An ASSERT inside the loop ends the whole test at the first command that fails, and the
    // golden name labels the message.
    ASSERT_EQ(r.status, 0) << c.after << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.after;
    EXPECT_EQ(p.read(), golden(c.after)) << c.after;
  }
}

// Every refusal exits 1, prints 'error: ' and the message on standard error, prints nothing on
// standard output, and leaves commented.toml byte for byte as it was.
TEST(SettingsKeys, RefusalsLeaveTheFileUntouched) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Key names match exactly, so underscore and upper-case spellings are refused with the full
  // kNames list. Token-store values are case-sensitive and are shown trimmed in the error.
  // ctx-size tells text that is not an integer (empty, '-', or too large to parse) apart from an
  // integer outside 0..4294967295. '--' lets '-1' reach the check as a value. Model ids are
  // case-sensitive, and each model key consults only its own catalog.
  const std::vector<Case> cases = {
      {{"config", "set", "api_url", "x"}, std::string("unknown key 'api_url' (") + kNames + ")"},
      {{"config", "set", "API-URL", "x"}, std::string("unknown key 'API-URL' (") + kNames + ")"},
      {{"config", "unset", "tools_enabled"}, std::string("unknown key 'tools_enabled' (") + kNames + ")"},
      {{"config", "set", "token-store", "File"}, "token store must be one of keychain | file, got 'File'"},
      {{"config", "set", "token-store", " vault "}, "token store must be one of keychain | file, got 'vault'"},
      {{"config", "set", "ctx-size", "8k"}, "ctx-size must be an integer"},
      {{"config", "set", "ctx-size", ""}, "ctx-size must be an integer"},
      {{"config", "set", "ctx-size", "-"}, "ctx-size must be an integer"},
      {{"config", "set", "ctx-size", "99999999999999999999"}, "ctx-size must be an integer"},
      {{"config", "set", "ctx-size", "4294967296"}, "ctx-size must be between 0 and 4294967295"},
      {{"config", "set", "ctx-size", "--", "-1"}, "ctx-size must be between 0 and 4294967295"},
      {{"config", "set", "model", "qwen"},
       "model 'qwen' is not a chat model — pick one from the LLM group of `deza-vezi model list`"},
      {{"config", "set", "model", "Qwen3.5-4b-q4"},
       "model 'Qwen3.5-4b-q4' is not a chat model — pick one from the LLM group of `deza-vezi model list`"},
      {{"config", "set", "decision-model", "qwen3.5-4b-q4"},
       "model 'qwen3.5-4b-q4' is not a decision model — pick one from the Decision group of `deza-vezi model list`"},
      {{"config", "set", "transcribe-model", "nemotron-diarization"},
       "model 'nemotron-diarization' is not a transcription model — pick one from the Transcription group of "
       "`deza-vezi model list`"},
      {{"config", "set", "transcribe-model", "d1-3b-q4"},
       "model 'd1-3b-q4' is not a transcription model — pick one from the Transcription group of `deza-vezi model "
       "list`"},
  };
  for (const Case& c : cases) {
    Profile p;
    p.write(golden("commented.toml"));
    auto r = p.run(c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.err, "error: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(p.read(), golden("commented.toml")) << c.error;
  }
  // A name outside the table is refused before the file is created.
  Profile empty;
  EXPECT_EQ(empty.run({"config", "unset", "nope"}).status, 1);
  EXPECT_FALSE(std::filesystem::exists(empty.file()));
}

// Going through the program, these ids pass the decision and transcription checks against the
// program's catalogs and are stored under underscore key names in a file that starts empty.
TEST(SettingsKeys, TheProgramChecksTheDecisionAndSpeechCatalogs) {
  Profile p;
  p.write("");
  auto r = p.run({"config", "set", "decision-model", "vllm-d3-nano-q8"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = p.run({"config", "set", "transcribe-model", "canary-180m-flash"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = p.read();
  // find is used instead of a full comparison, so only the presence of each key line is checked,
  // not the layout around it.
  EXPECT_NE(text.find("decision_model = \"vllm-d3-nano-q8\""), std::string::npos) << text;
  EXPECT_NE(text.find("transcribe_model = \"canary-180m-flash\""), std::string::npos) << text;
}

// ctx_size accepts decimal digits with at most one leading sign. Leading zeros and '-0' give their
// numeric value, so '007' gives 7. Spaces, digit separators, hex, fractions, exponents and
// non-ASCII digits all fail with the same not-an-integer message rather than the range message.
TEST(SettingsKeys, CtxSizeAcceptsSignedDecimalsTheNodeCanRead) {
  const reda_vovu_zira::toml::Document doc;
  const std::vector<std::pair<std::string, std::int64_t>> good = {
      {"8192", 8192}, {"+4096", 4096}, {"0", 0}, {"-0", 0}, {"007", 7}, {"4294967295", 4294967295}};
  for (const auto& [text, n] : good) {
    auto v = deza_vezi::edit::ctx_size(doc, text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error();
    EXPECT_EQ(v->as_integer(), n) << text;
  }
  for (std::string text : {"+", "++1", "+-1", "-+1", " 1", "1 ", "1_000", "0x10", "1.0", "1e3", "\xef\xbc\x91"}) {
    auto v = deza_vezi::edit::ctx_size(doc, text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error(), "ctx-size must be an integer") << text;
  }
}

// use_model_catalogs installs three predicates, in the order chat, decision, transcription, so
// each check accepts an id only when its own predicate does. An id from another catalog, or one
// with a leading space, is refused and quoted verbatim in the error.
TEST(SettingsKeys, ModelIdsMustBeInTheirCatalog) {
  using deza_vezi::edit::ModelCatalogs;
  deza_vezi::edit::use_model_catalogs(ModelCatalogs{
      [](std::string_view id) { return id == "chat-1"; },
      [](std::string_view id) { return id == "decide-1"; },
      [](std::string_view id) { return id == "ears-1"; },
  });
  const reda_vovu_zira::toml::Document doc;
  struct Case {
    // Check is the callable shape shared by chat_model, decision_model and transcribe_model: the
    // document and the value text in, a Result holding the value out.
    deza_vezi::edit::Check check;
    std::string id;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {deza_vezi::edit::chat_model, "chat-1", ""},
      {deza_vezi::edit::chat_model, "decide-1",
       "model 'decide-1' is not a chat model — pick one from the LLM group of `deza-vezi model list`"},
      {deza_vezi::edit::decision_model, "decide-1", ""},
      {deza_vezi::edit::decision_model, "chat-1",
       "model 'chat-1' is not a decision model — pick one from the Decision group of `deza-vezi model list`"},
      {deza_vezi::edit::transcribe_model, "ears-1", ""},
      {deza_vezi::edit::transcribe_model, " ears-1",
       "model ' ears-1' is not a transcription model — pick one from the Transcription group of `deza-vezi model "
       "list`"},
  };
  for (const Case& c : cases) {
    auto v = c.check(doc, c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << v.error();
      // An accepted id comes back as a string value equal to the input.
      EXPECT_EQ(v->as_string(), c.id);
    } else {
      ASSERT_FALSE(v.ok()) << c.id;
      EXPECT_EQ(v.error(), c.error);
    }
  }
  // Installs empty catalogs so the fake predicates do not stay in place for later tests in this
  // process.
  deza_vezi::edit::use_model_catalogs({});
}

// Without a file, show prints a header naming the path and saying defaults are in use, then
// starter_toml(), and creates neither the file nor the lock. With a file, it prints a path header
// and then the content exactly, adding no newline.
TEST(SettingsKeys, ShowPrintsTheFileOrTheStarterWithoutWriting) {
  Profile p;
  auto none = p.run({"config", "show"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "# " + p.file().string() + " — not written yet; these are the defaults in use\n\n" +
                          deza_vezi::config::starter_toml());
  EXPECT_FALSE(std::filesystem::exists(p.file()));
  EXPECT_FALSE(std::filesystem::exists(p.lock()));

  p.write("model = \"m\"");  // no final newline, and none added
  auto some = p.run({"config", "show"});
  ASSERT_EQ(some.status, 0) << some.err;
  EXPECT_EQ(some.out, "# " + p.file().string() + "\n\nmodel = \"m\"");
}

// Switching stores looks for a token left in the store being left.
TEST(SettingsKeys, TokenStoreSwitchChecksTheStoreBeingLeft) {
  // The two file-store cases start from this one line, so the store being left is 'file'.
  const std::string file_store = "token_store = \"file\"\n";
  {
    // The token file holds a token: refused with the re-pairing advice.
    Profile p;
    p.write(file_store);
    // A token file in the profile directory is what the switch treats as a token left in the file
    // store.
    testkit::write_file(p.dir() / "token", "tok-123\n");
    auto r = p.run({"config", "set", "token-store", "keychain"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "error: the file store holds this profile's token: `deza-vezi pair --token-store keychain` re-pairs "
              "into the new store and forgets that one, or `deza-vezi unpair` first\n");
    EXPECT_EQ(p.read(), file_store);
  }
  {
    // Nothing left behind: written, normalized.
    Profile p;
    p.write(file_store);
    // The trailing space is trimmed, and the normalized value replaces the old line.
    auto r = p.run({"config", "set", "token-store", "keychain "});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(p.read(), "token_store = \"keychain\"\n");
  }
  {
    // The keychain cannot be reached: a note, and the switch is written.
    Profile p;
    p.write("");
    // The device id keys the keychain lookup (see the username below), and the bus address points
    // at a socket that does not exist. The lookup therefore fails, and the switch goes ahead with
    // a note instead of an error.
    testkit::write_file(p.dir() / "device-id", "0b7e4c2a-9d1f-4e3a-8c55-2f6d1a9b3c7e\n");
    auto r = p.run({"config", "set", "token-store", "file"},
                   {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (p.dir() / "no-bus").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind(..., 0) == 0 checks only that the output starts with the note; the text after the
    // parenthesis is not fixed here.
    EXPECT_EQ(r.out.rfind("note: couldn't check the keychain store for a token left behind (", 0), 0u) << r.out;
    EXPECT_EQ(p.read(), "token_store = \"file\"\n");
  }
  {
    // The current value in the file is refused as well.
    Profile p;
    // The value already in the file is validated too, so a file naming an unknown store cannot be
    // switched away from.
    p.write("token_store = \"disk\"\n");
    auto r = p.run({"config", "set", "token-store", "file"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: token store must be one of keychain | file, got 'disk'\n");
  }
}

// Skipped when SecretServiceBus lacks a program it needs. bus.env() points the program at that
// private secret service, so an entry the test stores there is what the switch finds.
TEST(SettingsKeys, TokenStoreSwitchRefusedWhileTheKeychainHoldsTheToken) {
  if (auto missing = testkit::SecretServiceBus::missing_program()) GTEST_SKIP() << *missing << " is not installed";
  testkit::SecretServiceBus bus;
  Profile p;
  p.write("");
  const std::string id = "0b7e4c2a-9d1f-4e3a-8c55-2f6d1a9b3c7e";
  testkit::write_file(p.dir() / "device-id", id + "\n");

  // No entry yet: the switch is written.
  auto free = p.run({"config", "set", "token-store", "file"}, bus.env());
  ASSERT_EQ(free.status, 0) << free.err;
  EXPECT_EQ(free.out, "");
  p.write("");

  // Stores a secret under the attributes the program looks up: the service name, plus a username
  // built from a fixed prefix and the device id.
  auto stored = bus.secret_tool({"store", "--label=t", "service", "deza-vezi", "username", "zolt_api_token@" + id},
                                "tok-456");
  ASSERT_EQ(stored.status, 0) << stored.err;
  auto r = p.run({"config", "set", "token-store", "file"}, bus.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: the keychain store holds this profile's token: `deza-vezi pair --token-store file` re-pairs into "
            "the new store and forgets that one, or `deza-vezi unpair` first\n");
  // The refused switch leaves the file empty, as it was.
  EXPECT_EQ(p.read(), "");
}

// save_identity sets api_url, device_name and token_store in the root table. New keys go after the
// last root key and before the first table header, and quotes in values are escaped. On a later
// call, existing lines are rewritten in place, and passing std::nullopt keeps the token_store
// already written.
TEST(SettingsKeys, SaveIdentityAppendsInOrder) {
  Profile p;
  p.write("# identity\nmodel = \"m\"\n\n[extra]\nx = 1\n");
  testkit::EnvGuard env;
  // save_identity runs in this process, so this variable is how it finds the profile's file.
  env.set("DEZA_VEZI_DIR", p.dir().string());
  ASSERT_TRUE(deza_vezi::edit::save_identity("http://127.0.0.1:1", "box \"one\"",
                                             deza_vezi::config::token::TokenStore::file)
                  .ok());
  EXPECT_EQ(p.read(),
            "# identity\nmodel = \"m\"\napi_url = \"http://127.0.0.1:1\"\ndevice_name = \"box \\\"one\\\"\"\n"
            "token_store = \"file\"\n\n[extra]\nx = 1\n");
  // Without a store the configured one stays.
  ASSERT_TRUE(deza_vezi::edit::save_identity("http://127.0.0.1:2", "box", std::nullopt).ok());
  EXPECT_EQ(p.read(),
            "# identity\nmodel = \"m\"\napi_url = \"http://127.0.0.1:2\"\ndevice_name = \"box\"\n"
            "token_store = \"file\"\n\n[extra]\nx = 1\n");
}

}  // namespace

}  // namespace keys_test
