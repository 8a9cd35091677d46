// Prompts: what the wire gives, refusals with their codes, the canonical
// encoding that sizes and digests are taken over (golden hashes), the
// capability check, checkpoints and the prepended briefing.
#include "acp/prompt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {
namespace prompt_test {

namespace pr = reda_vovu_zira::acp::prompt;
using Json = reda_vovu_zira::json::Json;

// Reads a wire value and expects success. On a refusal it records a test failure with the code and
// text, then returns an empty prompt so the test can go on.
pr::Prompt accepted(Json v) {
  auto r = pr::Prompt::from_wire(std::move(v));
  if (auto* refusal = std::get_if<pr::Refusal>(&r)) ADD_FAILURE() << refusal->code << ": " << refusal->text;
  return std::holds_alternative<pr::Prompt>(r) ? std::get<pr::Prompt>(std::move(r)) : pr::Prompt{};
}

// The inverse of accepted: it expects a refusal, and if the value was accepted it records a
// failure and returns an empty refusal.
pr::Refusal refused(Json v) {
  auto r = pr::Prompt::from_wire(std::move(v));
  if (auto* refusal = std::get_if<pr::Refusal>(&r)) return *refusal;
  ADD_FAILURE() << "accepted";
  return {};
}

// The six block kinds, members in a scrambled order, with unknown members
// and nulls that the canonical form drops.
Json scrambled_blocks() {
  return Json::parse(R"([
    {"text":"Look at this","type":"text","annotations":null,"extra":1},
    {"_meta":{"k":[1,2]},"uri":"file:///a.png","mimeType":"image/png","data":"aGVsbG8=","type":"image",
     "annotations":{"priority":0.5,"audience":["user"],"lastModified":null,"other":true}},
    {"uri":"file:///s.md","size":12,"name":"spec","type":"resource_link","title":null},
    {"type":"resource","resource":{"uri":"file:///b.txt","text":"body","mimeType":"text/plain","x":0}},
    {"type":"resource","resource":{"uri":"file:///c.bin","blob":"AAEC"}},
    {"mimeType":"audio/wav","data":"UklGRg==","type":"audio"}
  ])");
}

// In the canonical form, type comes first, the other known members follow in alphabetical order
// and _meta comes last; the same rule applies inside annotations and resources. Nulls and unknown
// members are removed.
constexpr const char* kCanonical =
    R"([{"type":"text","text":"Look at this"},{"type":"image","annotations":{"audience":["user"],"priority":0.5},)"
    R"("data":"aGVsbG8=","mimeType":"image/png","uri":"file:///a.png","_meta":{"k":[1,2]}},)"
    R"({"type":"resource_link","name":"spec","size":12,"uri":"file:///s.md"},)"
    R"({"type":"resource","resource":{"mimeType":"text/plain","text":"body","uri":"file:///b.txt"}},)"
    R"({"type":"resource","resource":{"blob":"AAEC","uri":"file:///c.bin"}},)"
    R"({"type":"audio","data":"UklGRg==","mimeType":"audio/wav"}])";

// The encoded text, its size and the compacted JSON value all match the canonical form byte for
// byte.
TEST(AcpPrompt, CanonicalEncodingAndGoldenDigests) {
  pr::Prompt p = accepted(scrambled_blocks());
  EXPECT_EQ(p.encoded(), kCanonical);
  EXPECT_EQ(p.encoded_size(), std::string(kCanonical).size());
  EXPECT_EQ(reda_vovu_zira::json::compact(p.to_json()), kCanonical);
  // These digests are stored in conversation records: they must never change.
  EXPECT_EQ(p.content_hash(), "c3e374419ba2b03e2e332b49780ad959b22cd784651d29eba5b448af8d9cbf81");
  // There is one digest per non-text block, in block order. The checkpoint keeps the text and
  // replaces each of the five non-text blocks with a line that names its digest.
  const char* attached[] = {"abbaeee6acc39e2f7c10d1be1f0f09d149db5d850ee7b803d907c60a97e534d5",
                            "0d896bf6663cdcd007fdec68a3f9e634737d1bbcdb0fac198076053f23bdb9f1",
                            "ef60f2b8fee96137fa6e46cb5646b0534557f77be74c99556c04dc4cf5de1457",
                            "b4a2d202b5baf0e1e7b083be9d281dbe8b9b9bd9caa12adf94885f21312d49bf",
                            "9a1006bb30d5ca249cee1bf42216acb8a3f7d3617e82a471648a4c43b5ba18b3"};
  std::string want = "Look at this";
  for (const char* d : attached)
    want += std::string("\n[Attached content sha256:") + d +
            "; available in the native ACP session, not in this text checkpoint]";
  EXPECT_EQ(p.checkpoint(), want);
  // Re-reading the canonical form changes nothing.
  EXPECT_EQ(accepted(Json::parse(kCanonical)).encoded(), kCanonical);
}

// A prompt made only of text blocks, or with no blocks at all, has no content hash; adding a
// single resource link produces one.
TEST(AcpPrompt, TextOnlyHasNoHashAndOneLinkHashesEverything) {
  EXPECT_FALSE(accepted("hi").content_hash());
  EXPECT_FALSE(accepted(Json::parse(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])")).content_hash());
  EXPECT_FALSE(pr::Prompt{}.content_hash());
  auto p = accepted(Json::parse(R"([{"type":"text","text":"hi"},{"type":"resource_link","uri":"u","name":"n"}])"));
  EXPECT_EQ(p.content_hash(), "2819d4c78345216a3c29e73b739010d193fcc449d45f5c7de84af14d4454e49a");
}

// A prompt is empty when it is null, an all-whitespace string, an empty array, or only blank text
// blocks, Unicode spaces such as U+3000 included. Numbers, booleans and a single block object not
// wrapped in an array are invalid. Block errors carry the reader's message after a fixed prefix.
TEST(AcpPrompt, WireRefusals) {
  const std::vector<std::pair<Json, pr::Refusal>> cases = {
      {nullptr, {"acp_prompt_empty", "the prompt is empty"}},
      {"   \n\t", {"acp_prompt_empty", "the prompt is empty"}},
      {"", {"acp_prompt_empty", "the prompt is empty"}},
      {Json::array(), {"acp_prompt_empty", "the prompt is empty"}},
      {Json::parse(R"([{"type":"text","text":" "},{"type":"text","text":"\u3000"}])"),
       {"acp_prompt_empty", "the prompt is empty"}},
      {5, {"acp_prompt_invalid", "the prompt must be text or ACP blocks"}},
      {true, {"acp_prompt_invalid", "the prompt must be text or ACP blocks"}},
      {1.5, {"acp_prompt_invalid", "the prompt must be text or ACP blocks"}},
      {Json::object({{"type", "text"}, {"text", "x"}}), {"acp_prompt_invalid", "the prompt must be text or ACP blocks"}},
      {Json::array({"x"}),
       {"acp_prompt_invalid", "invalid ACP prompt blocks: invalid type: string \"x\", expected internally tagged enum ContentBlock"}},
      {Json::parse(R"([{"text":"x"}])"), {"acp_prompt_invalid", "invalid ACP prompt blocks: missing field `type`"}},
      {Json::parse(R"([{"type":"video","data":"x"}])"),
       {"acp_prompt_invalid",
        "invalid ACP prompt blocks: unknown variant `video`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`"}},
      {Json::parse(R"([{"type":"text"}])"), {"acp_prompt_invalid", "invalid ACP prompt blocks: missing field `text`"}},
      {Json::parse(R"([{"type":"image","data":"x"}])"),
       {"acp_prompt_invalid", "invalid ACP prompt blocks: missing field `mimeType`"}},
      {Json::parse(R"([{"type":"text","text":7}])"),
       {"acp_prompt_invalid", "invalid ACP prompt blocks: invalid type: integer `7`, expected a string"}},
      {Json::parse(R"([{"type":"resource_link","name":"n","uri":"u","size":1.5}])"),
       {"acp_prompt_invalid", "invalid ACP prompt blocks: invalid type: floating point `1.5`, expected i64"}},
      {Json::parse(R"([{"type":"resource","resource":{"uri":"u"}}])"),
       {"acp_prompt_invalid",
        "invalid ACP prompt blocks: data did not match any variant of untagged enum EmbeddedResourceResource"}},
      {Json::parse(R"([{"type":"text","text":"x","annotations":{"audience":["robot"]}}])"),
       {"acp_prompt_invalid", "invalid ACP prompt blocks: unknown variant `robot`, expected `assistant` or `user`"}},
      {Json::parse(R"([{"type":"text","text":"x","_meta":"m"}])"),
       {"acp_prompt_invalid", "invalid ACP prompt blocks: invalid type: string \"m\", expected a map"}},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(refused(value), want) << value.dump();

  // A blank text before an image is a prompt; the agent's capabilities decide later.
  auto p = accepted(Json::parse(R"([{"type":"text","text":"  "},{"type":"image","data":"x","mimeType":"image/png"}])"));
  EXPECT_EQ(p.blocks().size(), 2u);
  // With no capabilities set, the image is refused with its own code and a short noun for what is
  // missing.
  EXPECT_EQ(p.unsupported({}), (pr::Refusal{"acp_images_unsupported", "images"}));
}

// unsupported walks the blocks in order and returns the refusal for the first block the
// capabilities lack; resource links never need a capability. The constructor arguments are image,
// audio and embedded_context. With images allowed, the first embedded resource decides; with
// resources allowed as well, the audio block decides.
TEST(AcpPrompt, FirstUnsupportedBlockDecides) {
  auto p = accepted(scrambled_blocks());  // text, image, link, resource, resource, audio
  EXPECT_EQ(p.unsupported({}), (pr::Refusal{"acp_images_unsupported", "images"}));
  EXPECT_EQ(p.unsupported({true, false, false}), (pr::Refusal{"acp_embedded_context_unsupported", "embedded resources"}));
  EXPECT_EQ(p.unsupported({true, false, true}), (pr::Refusal{"acp_audio_unsupported", "audio"}));
  EXPECT_FALSE(p.unsupported({true, true, true}));
  // Audio comes first here, so audio is the refusal even though the image is unsupported too.
  auto audio_first = accepted(Json::parse(
      R"([{"type":"audio","data":"x","mimeType":"audio/wav"},{"type":"image","data":"x","mimeType":"image/png"}])"));
  EXPECT_EQ(audio_first.unsupported({}), (pr::Refusal{"acp_audio_unsupported", "audio"}));
  EXPECT_FALSE(accepted(Json::parse(R"([{"type":"resource_link","name":"n","uri":"u"}])")).unsupported({}));

  // Only a JSON true turns a capability on, so the string yes leaves audio off, and other members
  // of the agent's reply are ignored.
  auto caps = pr::PromptCapabilities::from_agent(
      Json::parse(R"({"loadSession":true,"promptCapabilities":{"image":true,"audio":"yes","embeddedContext":true}})"));
  EXPECT_TRUE(caps.image);
  EXPECT_FALSE(caps.audio);
  EXPECT_TRUE(caps.embedded_context);
}

// The limit applies to the whole encoded list, JSON escapes included.
TEST(AcpPrompt, SizeLimitIsOnTheEncodedList) {
  // [{"type":"text","text":"…"}] is 27 bytes around the text.
  const std::size_t overhead = std::string(R"([{"type":"text","text":""}])").size();
  // kMaxPromptBytes - 27 letters plus the 27-byte wrapper lands exactly on the limit and passes;
  // one more letter fails.
  auto exact = pr::Prompt::from(std::string(pr::kMaxPromptBytes - overhead, 'a'));
  EXPECT_EQ(exact.encoded_size(), pr::kMaxPromptBytes);
  EXPECT_EQ(exact.encoded().size(), pr::kMaxPromptBytes);
  EXPECT_TRUE(exact.check_size().ok());
  auto over = pr::Prompt::from(std::string(pr::kMaxPromptBytes - overhead + 1, 'a'));
  ASSERT_FALSE(over.check_size().ok());
  EXPECT_EQ(over.check_size().error(), "ACP prompt size limit exceeded");
  // Escapes count as written: a quote is two bytes.
  auto quoted = pr::Prompt::from(std::string((pr::kMaxPromptBytes - overhead) / 2 + 1, '"'));
  EXPECT_FALSE(quoted.check_size().ok());
}

// prepend joins the briefing to an existing first text block with a rule between them and keeps
// that block's _meta. The content hash changes because that text block is part of what is hashed.
TEST(AcpPrompt, PrependJoinsTheFirstTextOrInsertsOne) {
  auto text_first = accepted(Json::parse(R"([{"type":"text","text":"old","_meta":{"a":1}},{"type":"resource_link","name":"n","uri":"u"}])"));
  const auto before = text_first.content_hash();
  text_first.prepend("brief");
  ASSERT_EQ(text_first.blocks().size(), 2u);
  EXPECT_EQ(text_first.blocks()[0].text_content(), "brief\n\n---\n\nold");
  EXPECT_EQ(text_first.blocks()[0].encoded(), R"({"type":"text","text":"brief\n\n---\n\nold","_meta":{"a":1}})");
  EXPECT_NE(text_first.content_hash(), before);

  // When the first block is not text, a new text block is inserted in front and the image is kept
  // after it.
  auto image_first = accepted(Json::parse(R"([{"type":"image","data":"x","mimeType":"image/png"}])"));
  image_first.prepend("brief");
  ASSERT_EQ(image_first.blocks().size(), 2u);
  EXPECT_EQ(image_first.blocks()[0].encoded(), R"({"type":"text","text":"brief"})");

  // A default prompt gains a single text block, and a prompt built from a plain string checkpoints
  // to that string unchanged, newline included.
  pr::Prompt empty;
  empty.prepend("brief");
  EXPECT_EQ(empty.encoded(), R"([{"type":"text","text":"brief"}])");
  EXPECT_EQ(pr::Prompt::from("x\ny").checkpoint(), "x\ny");
}

}  // namespace prompt_test
}  // namespace
