/*
 * Validates ACP prompt content blocks and rebuilds each one as canonical JSON. The rebuilt block
 * has "type" first, then the known members in schema order, with nulls and unknown members
 * dropped. Each `Block` caches its compact encoding at construction. `Prompt` uses that cache for
 * its encoded form, its size check, its content hash and the text checkpoint. `from_wire` accepts
 * plain text or a block array and refuses prompts that are invalid or contain only blank text.
 * `unsupported` compares block kinds against the agent's advertised prompt capabilities.
 */
#include "acp/prompt.hpp"

#include <openssl/evp.h>

#include <array>
#include <initializer_list>
#include <span>
#include <utility>

#include "acp/record/reader.hpp"
#include "host/text.hpp"

namespace reda_vovu_zira::acp::prompt {

namespace {

using json::Json;
using record::reader::invalid_type;

// One member of a block in schema order.
struct Member {
  std::string_view key;
  enum class Type { text, integer, number, meta, annotations, resource } type;
  // A required member that is absent or null fails decoding with "missing field".
  bool required = false;
};
using M = Member::Type;

// The order of each table is the order members take in the canonical output.
constexpr Member kText[] = {{"annotations", M::annotations}, {"text", M::text, true}, {"_meta", M::meta}};
constexpr Member kImage[] = {{"annotations", M::annotations},
                             {"data", M::text, true},
                             {"mimeType", M::text, true},
                             {"uri", M::text},
                             {"_meta", M::meta}};
constexpr Member kAudio[] = {
    {"annotations", M::annotations}, {"data", M::text, true}, {"mimeType", M::text, true}, {"_meta", M::meta}};
constexpr Member kLink[] = {{"annotations", M::annotations}, {"description", M::text}, {"mimeType", M::text},
                            {"name", M::text, true},         {"size", M::integer},     {"title", M::text},
                            {"uri", M::text, true},          {"_meta", M::meta}};
constexpr Member kEmbedded[] = {{"annotations", M::annotations}, {"resource", M::resource, true}, {"_meta", M::meta}};
constexpr Member kTextResource[] = {
    {"mimeType", M::text}, {"text", M::text, true}, {"uri", M::text, true}, {"_meta", M::meta}};
constexpr Member kBlobResource[] = {
    {"blob", M::text, true}, {"mimeType", M::text}, {"uri", M::text, true}, {"_meta", M::meta}};
constexpr Member kAnnotations[] = {
    {"audience", M::text}, {"lastModified", M::text}, {"priority", M::number}, {"_meta", M::meta}};

// Declared ahead because `annotations` and `resource` call back into it.
Result<Json> canonical(Json& in, std::span<const Member> members, std::string_view tag);

// "audience" is checked role by role; every other annotation member goes through `canonical` as a
// one-member span without a tag, and the result is merged in.
Result<Json> annotations(Json& v) {
  if (!v.is_object()) return invalid_type(v, "struct Annotations");
  Json out = Json::object();
  for (const Member& m : kAnnotations) {
    auto it = v.find(m.key);
    if (it == v.end() || it->is_null()) continue;
    if (m.key == "audience") {
      if (!it->is_array()) return invalid_type(*it, "a sequence");
      for (const Json& role : *it) {
        if (!role.is_string()) return invalid_type(role, "a string");
        const auto& r = role.get_ref<const std::string&>();
        if (r != "assistant" && r != "user")
          return fail("unknown variant `{}`, expected `assistant` or `user`", r);
      }
      // Moves the array out of the input, which is discarded afterwards.
      out[std::string(m.key)] = std::move(*it);
      continue;
    }
    DV_TRY_ASSIGN(auto one, canonical(v, std::span(&m, 1), {}));
    out.update(one);
  }
  return out;
}

// The variant is chosen by key presence, "text" tested first; an object with both keys is read as
// a text resource, and its "blob" is dropped as an unknown member.
Result<Json> resource(Json& v) {
  if (v.is_object() && v.contains("text")) return canonical(v, kTextResource, {});
  if (v.is_object() && v.contains("blob")) return canonical(v, kBlobResource, {});
  return fail("data did not match any variant of untagged enum EmbeddedResourceResource");
}

// The members of `in` (an object) in the order of `members`, moved out;
// "type" first when `tag` is given.
Result<Json> canonical(Json& in, std::span<const Member> members, std::string_view tag) {
  // Members not listed are left behind in `in` and do not reach the output; the listed ones are
  // moved out, so `in` is consumed.
  Json out = Json::object();
  if (!tag.empty()) out["type"] = tag;
  for (const Member& m : members) {
    auto it = in.find(m.key);
    if (it == in.end() || it->is_null()) {
      if (m.required) return fail("missing field `{}`", m.key);
      continue;
    }
    Json& v = *it;
    switch (m.type) {
      case M::text:
        if (!v.is_string()) return invalid_type(v, "a string");
        break;
      case M::integer:
        // Only JSON integers pass, so a "size" of 1.5 is refused.
        if (!v.is_number_integer()) return invalid_type(v, "i64");
        break;
      case M::number:
        if (!v.is_number()) return invalid_type(v, "f64");
        break;
      case M::meta:
        if (!v.is_object()) return invalid_type(v, "a map");
        break;
      case M::annotations: {
        DV_TRY_ASSIGN(auto a, annotations(v));
        out[std::string(m.key)] = std::move(a);
        // The nested result is already stored, so the generic move below is skipped.
        continue;
      }
      case M::resource: {
        DV_TRY_ASSIGN(auto r, resource(v));
        out[std::string(m.key)] = std::move(r);
        continue;
      }
    }
    out[std::string(m.key)] = std::move(v);
  }
  return out;
}

// Two lower-case digits per byte, high nibble first.
std::string hex(const unsigned char* md, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = kDigits[md[i] >> 4];
    out[2 * i + 1] = kDigits[md[i] & 0xF];
  }
  return out;
}

// SHA-256 of the pieces one after the other, in lower-case hex.
std::string sha256(std::initializer_list<std::string_view> pieces, const std::vector<Block>* blocks = nullptr) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  auto add = [ctx](std::string_view s) { EVP_DigestUpdate(ctx, s.data(), s.size()); };
  if (blocks) {
    add("[");
    for (std::size_t i = 0; i < blocks->size(); ++i) {
      if (i) add(",");
      add((*blocks)[i].encoded());
    }
    add("]");
  }
  for (std::string_view p : pieces) add(p);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md.data(), &len);
  EVP_MD_CTX_free(ctx);
  return hex(md.data(), len);
}

// A string of only whitespace counts as blank.
bool blank(std::string_view s) { return host::trim_space(s).empty(); }

Refusal refusal(std::string_view code, std::string text) { return Refusal{std::string(code), std::move(text)}; }

}  // namespace

// A missing or non-object section, or a flag that is absent or not a boolean, leaves that
// capability false.
PromptCapabilities PromptCapabilities::from_agent(const Json& agent_capabilities) {
  PromptCapabilities c;
  if (!agent_capabilities.is_object()) return c;
  auto it = agent_capabilities.find("promptCapabilities");
  if (it == agent_capabilities.end() || !it->is_object()) return c;
  auto flag = [&](const char* key) {
    auto f = it->find(key);
    return f != it->end() && f->is_boolean() && f->get<bool>();
  };
  c.image = flag("image");
  c.audio = flag("audio");
  c.embedded_context = flag("embeddedContext");
  return c;
}

// The compact encoding is computed once here and then reused for sizes, the encoded prompt and
// hashes.
Block::Block(BlockKind kind, Json value) : kind_(kind), value_(std::move(value)), encoded_(json::compact(value_)) {}

Block Block::text(std::string text) {
  Json v = Json::object();
  v["type"] = "text";
  v["text"] = std::move(text);
  return Block(BlockKind::text, std::move(v));
}

Result<Block> Block::decode(Json value) {
  if (!value.is_object()) return invalid_type(value, "internally tagged enum ContentBlock");
  auto tag = value.find("type");
  if (tag == value.end()) return fail("missing field `type`");
  if (!tag->is_string()) return invalid_type(*tag, "variant identifier");
  const std::string type = tag->get<std::string>();
  BlockKind kind;
  std::span<const Member> members;
  // Each comma expression sets both the kind and its member table.
  if (type == "text") kind = BlockKind::text, members = kText;
  else if (type == "image") kind = BlockKind::image, members = kImage;
  else if (type == "audio") kind = BlockKind::audio, members = kAudio;
  else if (type == "resource_link") kind = BlockKind::resource_link, members = kLink;
  else if (type == "resource") kind = BlockKind::resource, members = kEmbedded;
  else
    return fail("unknown variant `{}`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`", type);
  // `type` is passed as the tag, so it becomes the first key of the block.
  DV_TRY_ASSIGN(Json out, canonical(value, members, type));
  return Block(kind, std::move(out));
}

// The view points into the block's own JSON and stays valid only while the block does.
std::string_view Block::text_content() const {
  if (kind_ != BlockKind::text) return {};
  return value_["text"].get_ref<const std::string&>();
}

Prompt Prompt::from(std::string text) {
  Prompt p;
  p.blocks_.push_back(Block::text(std::move(text)));
  return p;
}

std::variant<Prompt, Refusal> Prompt::from_wire(Json value) {
  Prompt p;
  // A null prompt is reported as empty, not invalid.
  if (value.is_null()) return refusal("acp_prompt_empty", "the prompt is empty");
  if (value.is_string()) {
    p.blocks_.push_back(Block::text(std::move(value.get_ref<std::string&>())));
  } else if (value.is_array()) {
    p.blocks_.reserve(value.size());
    for (Json& element : value) {
      auto block = Block::decode(std::move(element));
      // The first bad block refuses the whole prompt, with that block's decoding error attached.
      if (!block) return refusal("acp_prompt_invalid", "invalid ACP prompt blocks: " + block.error());
      p.blocks_.push_back(std::move(block).value());
    }
  } else {
    return refusal("acp_prompt_invalid", "the prompt must be text or ACP blocks");
  }
  // The prompt is kept if any block is non-text or has non-blank text; an empty array falls
  // through to the empty refusal.
  for (const Block& b : p.blocks_)
    if (b.kind() != BlockKind::text || !blank(b.text_content())) return p;
  return refusal("acp_prompt_empty", "the prompt is empty");
}

Json Prompt::to_json() const {
  Json out = Json::array();
  for (const Block& b : blocks_) out.push_back(b.value());
  return out;
}

std::size_t Prompt::encoded_size() const {
  // Two brackets plus one comma between neighbours: blocks of 10, 20 and 30 bytes give 2 + 2 + 60
  // = 64, the length of `encoded()`.
  std::size_t n = 2 + (blocks_.empty() ? 0 : blocks_.size() - 1);
  for (const Block& b : blocks_) n += b.encoded().size();
  return n;
}

std::string Prompt::encoded() const {
  std::string out;
  out.reserve(encoded_size());
  out += '[';
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    if (i) out += ',';
    out += blocks_[i].encoded();
  }
  out += ']';
  return out;
}

Status Prompt::check_size() const {
  // Uses the computed length, so no encoded string is built just to check the limit.
  if (encoded_size() > kMaxPromptBytes) return fail("ACP prompt size limit exceeded");
  return {};
}

// Reports the first block, in prompt order, whose kind the agent did not advertise; text and
// resource links are accepted for any capabilities.
std::optional<Refusal> Prompt::unsupported(const PromptCapabilities& caps) const {
  for (const Block& b : blocks_) {
    switch (b.kind()) {
      case BlockKind::image:
        if (!caps.image) return refusal("acp_images_unsupported", "images");
        break;
      case BlockKind::audio:
        if (!caps.audio) return refusal("acp_audio_unsupported", "audio");
        break;
      case BlockKind::resource:
        if (!caps.embedded_context) return refusal("acp_embedded_context_unsupported", "embedded resources");
        break;
      case BlockKind::text:
      case BlockKind::resource_link: break;
    }
  }
  return std::nullopt;
}

// A prompt of only text blocks, including an empty one, has no hash; otherwise the hash covers the
// whole encoded prompt.
std::optional<std::string> Prompt::content_hash() const {
  bool text_only = true;
  for (const Block& b : blocks_) text_only = text_only && b.kind() == BlockKind::text;
  if (text_only) return std::nullopt;
  return sha256({}, &blocks_);
}

// Text blocks appear verbatim and every other block is replaced by a hash of its own encoding;
// blocks are joined by single newlines.
std::string Prompt::checkpoint() const {
  std::string out;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    if (i) out += '\n';
    const Block& b = blocks_[i];
    if (b.kind() == BlockKind::text) {
      out += b.text_content();
    } else {
      out += "[Attached content sha256:";
      out += sha256({b.encoded()});
      out += "; available in the native ACP session, not in this text checkpoint]";
    }
  }
  return out;
}

// If the first block is text, the new text is joined in front of it with a separator. The block is
// rebuilt so its cached encoding matches the new value. Otherwise a separate text block is
// inserted at the front.
void Prompt::prepend(std::string_view text) {
  if (!blocks_.empty() && blocks_.front().kind() == BlockKind::text) {
    Json v = blocks_.front().value();
    std::string joined(text);
    joined += "\n\n---\n\n";
    joined += v["text"].get_ref<const std::string&>();
    v["text"] = std::move(joined);
    blocks_.front() = Block(BlockKind::text, std::move(v));
    return;
  }
  blocks_.insert(blocks_.begin(), Block::text(std::string(text)));
}

}  // namespace reda_vovu_zira::acp::prompt
