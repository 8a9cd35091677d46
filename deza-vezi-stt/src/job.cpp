/*
 * Writes a job record as indented JSON and reads it back with strict checks. encode_record walks
 * the job in a fixed key order. Finished chunks can be cached in a ChunkTexts, which keeps each
 * chunk's encoded text beside a byte layout of its fields (written by Fields, checked by
 * SameFields), so an unchanged chunk is reused instead of encoded again. encode_into can hand the
 * text to a Drain in pieces, while encode_gathered returns views that interleave the record's own
 * text with kept chunk texts. decode runs hand-written readers that refuse a repeated key, name
 * the first missing required key and skip unknown keys.
 */
#include "job.hpp"

#include <bit>
#include <chrono>
#include <cstring>
#include <utility>

#include "json_read.hpp"
#include "json_text.hpp"

namespace deza_vezi_stt::job {
namespace {

namespace jt = json_text;
using json_read::Reader;
using reda_vovu_zira::fail;

// An absent value is written as JSON null, which nullable reads back as an empty optional.
void opt_str(jt::Out& out, const std::optional<std::string>& v) {
  if (v) jt::append_str(out, *v);
  else out += "null";
}

// Keys at depth 3 and segments at depth 4 fit the chunk's place inside the job's "chunks" array;
// these exact bytes may be kept and spliced into later encodings.
void encode_chunk(jt::Out& out, const Chunk& c) {
  out += '{';
  jt::key(out, 3, "index", true);
  jt::append_u64(out, c.index);
  jt::key(out, 3, "start_s");
  jt::append_f32(out, c.start_s);
  jt::key(out, 3, "end_s");
  jt::append_f32(out, c.end_s);
  jt::key(out, 3, "done");
  jt::append_bool(out, c.done);
  jt::key(out, 3, "segments");
  jt::append_array(out, c.segments, 3, [&](const result::Segment& s) { result::append_segment(out, s, 4); });
  jt::newline(out, 2);
  out += '}';
}

// What a word puts before its text: both times by their bits and the
// text's length, compared in one go.
struct WordHead {
  std::uint32_t start, end;
  std::uint64_t size;
};
// Four, four and eight bytes leave no padding, so comparing a WordHead's bytes compares only these
// three fields.
static_assert(sizeof(WordHead) == 16);

// Times are compared by their bit patterns, so 0.0 and -0.0 differ and a NaN matches only an
// identical NaN, which is stricter than float ==.
WordHead word_head(const result::Word& w) {
  return {std::bit_cast<std::uint32_t>(w.start), std::bit_cast<std::uint32_t>(w.end), w.text.size()};
}

// Whether `n` bytes at `a` and `b` are the same. Words are short: up to 16
// bytes are compared in at most two overlapping loads a side, not a call.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  // Example n = 11: the 8-byte loads at offsets 0 and 3 together cover bytes 0 to 10, overlapping
  // on 3 to 7. n = 5 uses 4-byte loads at 0 and 1, and n = 0 returns true.
  if (n > 16) return std::memcmp(a, b, n) == 0;
  auto load8 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto load4 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8) return load8(a) == load8(b) && load8(a + n - 8) == load8(b + n - 8);
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// A chunk's fields laid end to end in one string (numbers as their bytes,
// floats by their bits, texts after their length), so a kept chunk is one
// block of memory, made without an allocation per text and compared in
// one forward pass.
class Fields {
 public:
  explicit Fields(std::string& out) : out_(out) {}
  // The order here must match the order SameFields::chunk checks; a change to one needs the same
  // change in the other.
  void chunk(const Chunk& c) {
    put(c.index);
    put(std::bit_cast<std::uint32_t>(c.start_s));
    put(std::bit_cast<std::uint32_t>(c.end_s));
    put(static_cast<std::uint8_t>(c.done));
    // Counts come before their items, so a kept chunk with a different number of segments or words
    // fails at the count.
    put(static_cast<std::uint64_t>(c.segments.size()));
    for (const result::Segment& s : c.segments) {
      put(s.id);
      put(std::bit_cast<std::uint32_t>(s.start));
      put(std::bit_cast<std::uint32_t>(s.end));
      text(s.text);
      // A presence byte comes first and the speaker's text only when present, so a missing speaker
      // and an empty one lay out differently.
      put(static_cast<std::uint8_t>(s.speaker.has_value()));
      if (s.speaker) text(*s.speaker);
      put(static_cast<std::uint64_t>(s.words.size()));
      for (const result::Word& w : s.words) {
        // The head already holds the text's length, so the word's bytes follow with no second
        // length.
        put(word_head(w));
        out_.append(w.text);
      }
    }
  }

 private:
  template <typename T>
  void put(T v) {
    // Bytes are written in the machine's own order; they are only compared with bytes this same
    // code wrote.
    out_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void text(const std::string& t) {
    put(static_cast<std::uint64_t>(t.size()));
    out_.append(t);
  }
  std::string& out_;
};

// Whether `c` has exactly the fields `Fields` laid out in `kept`.
class SameFields {
 public:
  explicit SameFields(std::string_view kept) : in_(kept) {}
  bool chunk(const Chunk& c) {
    if (!(is(c.index) && is(std::bit_cast<std::uint32_t>(c.start_s)) && is(std::bit_cast<std::uint32_t>(c.end_s)) &&
          is(static_cast<std::uint8_t>(c.done)) && is(static_cast<std::uint64_t>(c.segments.size()))))
      return false;
    for (const result::Segment& s : c.segments) {
      if (!(is(s.id) && is(std::bit_cast<std::uint32_t>(s.start)) && is(std::bit_cast<std::uint32_t>(s.end)) &&
            text(s.text) && is(static_cast<std::uint8_t>(s.speaker.has_value()))))
        return false;
      if (s.speaker && !text(*s.speaker)) return false;
      if (!is(static_cast<std::uint64_t>(s.words.size()))) return false;
      for (const result::Word& w : s.words)
        if (!is(word_head(w)) || !bytes(w.text)) return false;
    }
    // The kept block must be used up exactly; leftover bytes mean the kept chunk had more than
    // `c`.
    return in_.empty();
  }

 private:
  template <typename T>
  bool is(T v) {
    // The size test comes first, so a short kept block fails instead of being read past its end.
    if (in_.size() < sizeof v || std::memcmp(in_.data(), &v, sizeof v) != 0) return false;
    in_.remove_prefix(sizeof v);
    return true;
  }
  bool text(const std::string& t) { return is(static_cast<std::uint64_t>(t.size())) && bytes(t); }
  // The bytes of `t` alone.
  bool bytes(const std::string& t) {
    // Word texts reach this directly, because their lengths were already matched in the head.
    if (in_.size() < t.size() || !same_bytes(in_.data(), t.data(), t.size())) return false;
    in_.remove_prefix(t.size());
    return true;
  }
  std::string_view in_;
};

// ---- decoding ----

// Tracks which keys of one object were seen, to refuse a key given twice
// and name the first required key that is missing.
class Seen {
 public:
  // True the first time `bit` is seen; fails the read on a repeat.
  bool first(Reader& r, unsigned bit, std::string_view name) {
    // A key repeated within one object fails the read and names that key. `bit` must stay below
    // the width of unsigned; the job itself uses 13 bits.
    if (mask_ & (1u << bit)) return r.fail(std::string("duplicate field `") + std::string(name) + "`");
    mask_ |= 1u << bit;
    return true;
  }
  bool has(unsigned bit) const { return (mask_ & (1u << bit)) != 0; }

 private:
  unsigned mask_ = 0;
};

bool missing(Reader& r, std::string_view name) {
  return r.fail(std::string("missing field `") + std::string(name) + "`");
}

// A nullable value: null or the value read by `read`.
template <typename T, typename F>
bool nullable(Reader& r, std::optional<T>& out, F read) {
  // null() is tried first; if it did not match, failed() tells a real error apart from a non-null
  // value, which `read` then consumes.
  if (r.null()) {
    out.reset();
    return true;
  }
  if (r.failed()) return false;
  auto v = read();
  if (!v) return false;
  out = std::move(*v);
  return true;
}

// All three keys are required and unknown keys are skipped. The loop ends either at the object's
// end or on an error, and failed() tells these apart.
bool read_word(Reader& r, result::Word& w) {
  if (!r.begin_object("struct Word")) return false;
  Seen seen;
  std::string k;
  while (r.next_key(k)) {
    if (k == "text") {
      if (!seen.first(r, 0, k) || !r.string_into(w.text)) return false;
    } else if (k == "start") {
      if (!seen.first(r, 1, k)) return false;
      auto v = r.f32();
      if (!v) return false;
      w.start = *v;
    } else if (k == "end") {
      if (!seen.first(r, 2, k)) return false;
      auto v = r.f32();
      if (!v) return false;
      w.end = *v;
    } else if (!r.skip()) {
      return false;
    }
  }
  if (r.failed()) return false;
  static constexpr std::string_view names[] = {"text", "start", "end"};
  for (unsigned b = 0; b < 3; ++b)
    if (!seen.has(b)) return missing(r, names[b]);
  return true;
}

bool read_segment(Reader& r, result::Segment& s) {
  if (!r.begin_object("struct Segment")) return false;
  Seen seen;
  std::string k;
  while (r.next_key(k)) {
    if (k == "id") {
      if (!seen.first(r, 0, k)) return false;
      auto v = r.u64();
      if (!v) return false;
      s.id = *v;
    } else if (k == "start") {
      if (!seen.first(r, 1, k)) return false;
      auto v = r.f32();
      if (!v) return false;
      s.start = *v;
    } else if (k == "end") {
      if (!seen.first(r, 2, k)) return false;
      auto v = r.f32();
      if (!v) return false;
      s.end = *v;
    } else if (k == "text") {
      if (!seen.first(r, 3, k) || !r.string_into(s.text)) return false;
    } else if (k == "speaker") {
      // Speaker and words are optional; when absent, they keep the Segment's defaults.
      if (!seen.first(r, 4, k) || !nullable(r, s.speaker, [&] { return r.string(); })) return false;
    } else if (k == "words") {
      if (!seen.first(r, 5, k) || !r.begin_array("a sequence")) return false;
      while (r.next_element()) {
        s.words.emplace_back();
        if (!read_word(r, s.words.back())) return false;
      }
    } else if (!r.skip()) {
      return false;
    }
  }
  if (r.failed()) return false;
  // Only bits 0 to 3 are required; speaker (4) and words (5) may be absent.
  static constexpr std::string_view names[] = {"id", "start", "end", "text"};
  for (unsigned b = 0; b < 4; ++b)
    if (!seen.has(b)) return missing(r, names[b]);
  return true;
}

bool read_chunk(Reader& r, Chunk& c) {
  if (!r.begin_object("struct Chunk")) return false;
  Seen seen;
  std::string k;
  while (r.next_key(k)) {
    if (k == "index") {
      if (!seen.first(r, 0, k)) return false;
      auto v = r.u64();
      if (!v) return false;
      c.index = *v;
    } else if (k == "start_s") {
      if (!seen.first(r, 1, k)) return false;
      auto v = r.f32();
      if (!v) return false;
      c.start_s = *v;
    } else if (k == "end_s") {
      if (!seen.first(r, 2, k)) return false;
      auto v = r.f32();
      if (!v) return false;
      c.end_s = *v;
    } else if (k == "done") {
      if (!seen.first(r, 3, k)) return false;
      auto v = r.boolean();
      if (!v) return false;
      c.done = *v;
    } else if (k == "segments") {
      if (!seen.first(r, 4, k) || !r.begin_array("a sequence")) return false;
      while (r.next_element()) {
        c.segments.emplace_back();
        if (!read_segment(r, c.segments.back())) return false;
      }
    } else if (!r.skip()) {
      return false;
    }
  }
  if (r.failed()) return false;
  // "done" and "segments" may be absent, which leaves the Chunk's defaults.
  static constexpr std::string_view names[] = {"index", "start_s", "end_s"};
  for (unsigned b = 0; b < 3; ++b)
    if (!seen.has(b)) return missing(r, names[b]);
  return true;
}

bool read_turn(Reader& r, diarize::Turn& t) {
  // A turn is a three-element array of start, end and label, the shape encode_record writes. A
  // fourth element fails as trailing characters, and [1.0, 2.0] fails with "invalid length 2".
  if (!r.begin_array("a tuple of size 3")) return false;
  int n = 0;
  while (r.next_element()) {
    if (n == 0) {
      auto v = r.f32();
      if (!v) return false;
      t.start = *v;
    } else if (n == 1) {
      auto v = r.f32();
      if (!v) return false;
      t.end = *v;
    } else if (n == 2) {
      if (!r.string_into(t.label)) return false;
    } else {
      return r.fail("trailing characters");
    }
    ++n;
  }
  if (r.failed()) return false;
  if (n != 3) return r.fail(std::string("invalid length ") + std::to_string(n) + ", expected a tuple of size 3");
  return true;
}

// Every key is optional here, so {} reads as default parameters; a repeated key still fails.
bool read_params(Reader& r, JobParams& p) {
  if (!r.begin_object("struct JobParams")) return false;
  Seen seen;
  std::string k;
  while (r.next_key(k)) {
    if (k == "language") {
      if (!seen.first(r, 0, k) || !nullable(r, p.language, [&] { return r.string(); })) return false;
    } else if (k == "diarize") {
      if (!seen.first(r, 1, k)) return false;
      auto v = r.boolean();
      if (!v) return false;
      p.diarize = *v;
    } else if (k == "num_speakers") {
      if (!seen.first(r, 2, k) || !nullable(r, p.num_speakers, [&] { return r.i32(); })) return false;
    } else if (!r.skip()) {
      return false;
    }
  }
  return !r.failed();
}

// Names must match exactly, case included; any other string fails with the list of the four
// accepted names.
bool read_status(Reader& r, JobStatus& s) {
  std::string text;
  if (!r.string_into(text)) return false;
  if (text == "pending") s = JobStatus::Pending;
  else if (text == "running") s = JobStatus::Running;
  else if (text == "completed") s = JobStatus::Completed;
  else if (text == "failed") s = JobStatus::Failed;
  else
    return r.fail("unknown variant `" + text + "`, expected one of `pending`, `running`, `completed`, `failed`");
  return true;
}

bool read_job(Reader& r, Job& j) {
  // Bit positions for Seen, 0 to 12, in the order of the record's keys.
  enum : unsigned {
    kId, kStatus, kParams, kAudio, kCreated, kUpdated, kLang, kDuration, kText, kChunks, kTurns, kError, kWs
  };
  if (!r.begin_object("struct Job")) return false;
  Seen seen;
  std::string k;
  while (r.next_key(k)) {
    if (k == "id") {
      if (!seen.first(r, kId, k) || !r.string_into(j.id)) return false;
    } else if (k == "status") {
      if (!seen.first(r, kStatus, k) || !read_status(r, j.status)) return false;
    } else if (k == "params") {
      if (!seen.first(r, kParams, k) || !read_params(r, j.params)) return false;
    } else if (k == "audio_file") {
      if (!seen.first(r, kAudio, k) || !r.string_into(j.audio_file)) return false;
    } else if (k == "created_at") {
      if (!seen.first(r, kCreated, k)) return false;
      auto v = r.u64();
      if (!v) return false;
      j.created_at = *v;
    } else if (k == "updated_at") {
      if (!seen.first(r, kUpdated, k)) return false;
      auto v = r.u64();
      if (!v) return false;
      j.updated_at = *v;
    } else if (k == "detected_language") {
      if (!seen.first(r, kLang, k) || !nullable(r, j.detected_language, [&] { return r.string(); })) return false;
    } else if (k == "audio_duration_s") {
      if (!seen.first(r, kDuration, k) || !nullable(r, j.audio_duration_s, [&] { return r.f32(); })) return false;
    } else if (k == "transcript_text") {
      if (!seen.first(r, kText, k) || !nullable(r, j.transcript_text, [&] { return r.string(); })) return false;
    } else if (k == "chunks") {
      if (!seen.first(r, kChunks, k) || !r.begin_array("a sequence")) return false;
      while (r.next_element()) {
        j.chunks.emplace_back();
        if (!read_chunk(r, j.chunks.back())) return false;
      }
    } else if (k == "diarization") {
      if (!seen.first(r, kTurns, k) || !r.begin_array("a sequence")) return false;
      while (r.next_element()) {
        j.diarization.emplace_back();
        if (!read_turn(r, j.diarization.back())) return false;
      }
    } else if (k == "error") {
      if (!seen.first(r, kError, k) || !nullable(r, j.error, [&] { return r.string(); })) return false;
    } else if (k == "ws_request_id") {
      if (!seen.first(r, kWs, k) || !nullable(r, j.ws_request_id, [&] { return r.string(); })) return false;
    } else if (!r.skip()) {
      return false;
    }
  }
  if (r.failed()) return false;
  // Only these six keys are required; the nullable keys, chunks and diarization may be absent and
  // keep their defaults.
  static constexpr std::pair<unsigned, std::string_view> required[] = {
      {kId, "id"}, {kStatus, "status"}, {kParams, "params"}, {kAudio, "audio_file"},
      {kCreated, "created_at"}, {kUpdated, "updated_at"}};
  for (const auto& [bit, name] : required)
    if (!seen.has(bit)) return missing(r, name);
  return true;
}

}  // namespace

std::string_view status_name(JobStatus s) {
  switch (s) {
    case JobStatus::Pending: return "pending";
    case JobStatus::Running: return "running";
    case JobStatus::Completed: return "completed";
    case JobStatus::Failed: return "failed";
  }
  // Reached only for a value outside the four enumerators, which is then written as pending.
  return "pending";
}

std::uint64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before the epoch yields 0 instead of wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Job Job::create(std::string id, std::string audio_file, JobParams params) {
  Job j;
  j.id = std::move(id);
  j.audio_file = std::move(audio_file);
  j.params = std::move(params);
  // Both times come from one reading, so a new job starts with created_at equal to updated_at.
  j.created_at = j.updated_at = now_ms();
  return j;
}

void Job::touch() { updated_at = now_ms(); }

std::optional<std::string_view> ChunkTexts::find(std::size_t pos, const Chunk& chunk) const {
  // A position past the end finds nothing. An empty text, which is what reserve puts in new slots,
  // also means nothing was kept there.
  if (pos >= kept_.size()) return std::nullopt;
  const Kept& k = kept_[pos];
  // The text is reused only when every field matches bit for bit; any change in the chunk leads to
  // a fresh encoding.
  if (k.text.empty() || !SameFields(k.fields).chunk(chunk)) return std::nullopt;
  return std::string_view(k.text);
}

std::string_view ChunkTexts::keep(std::size_t pos, const Chunk& chunk, std::string_view text) {
  // Grows kept_ when pos is past its end. Growing can move every kept string, so views handed out
  // earlier stay valid only if the caller reserved enough first, as encode_gathered does.
  reserve(pos + 1);
  Kept& k = kept_[pos];
  k.text.assign(text);
  k.fields.clear();
  Fields(k.fields).chunk(chunk);
  return k.text;
}

void ChunkTexts::reserve(std::size_t n) {
  if (n > kept_.size()) kept_.resize(n);
}

namespace {

// Where the pieces of a gathered encoding go: ranges of the text being
// written (by offset, as the text may still move) and kept texts.
struct Gather {
  struct Piece {
    std::size_t at = 0, size = 0;  // of the text, unless `kept`
    const char* kept = nullptr;
  };
  std::vector<Piece> pieces;
  std::size_t mark = 0;  // where the text not yet handed over starts

  // The text up to `end`, then `kept`.
  void add(std::size_t end, std::string_view kept) {
    // Example: mark 40 and end 120 give a text piece at offset 40 of 80 bytes, then the kept
    // piece, and mark becomes 120; an empty range adds no text piece.
    if (end > mark) pieces.push_back({mark, end - mark, nullptr});
    pieces.push_back({0, kept.size(), kept.data()});
    mark = end;
  }
};

// The record's text. Finished chunks come from `texts` when it is given; with
// `gather`, they are handed to it instead of being written into `text`
// (`drain` is then not used).
void encode_record(std::string& text, const Job& j, Drain drain, void* ctx, std::size_t piece, ChunkTexts* texts,
                   Gather* gather) {
  jt::Out out(text);
  out += '{';
  jt::key(out, 1, "id", true);
  jt::append_str(out, j.id);
  jt::key(out, 1, "status");
  out += '"';
  out += status_name(j.status);
  out += '"';
  jt::key(out, 1, "params");
  out += '{';
  jt::key(out, 2, "language", true);
  opt_str(out, j.params.language);
  jt::key(out, 2, "diarize");
  jt::append_bool(out, j.params.diarize);
  jt::key(out, 2, "num_speakers");
  if (j.params.num_speakers) jt::append_i64(out, *j.params.num_speakers);
  else out += "null";
  jt::newline(out, 1);
  out += '}';
  jt::key(out, 1, "audio_file");
  jt::append_str(out, j.audio_file);
  jt::key(out, 1, "created_at");
  jt::append_u64(out, j.created_at);
  jt::key(out, 1, "updated_at");
  jt::append_u64(out, j.updated_at);
  jt::key(out, 1, "detected_language");
  opt_str(out, j.detected_language);
  jt::key(out, 1, "audio_duration_s");
  if (j.audio_duration_s) jt::append_f32(out, *j.audio_duration_s);
  else out += "null";
  jt::key(out, 1, "transcript_text");
  opt_str(out, j.transcript_text);
  jt::key(out, 1, "chunks");
  jt::append_array(out, j.chunks, 1, [&](const Chunk& c) {
    if (gather && c.done) {
      // The chunk's position comes from its address in j.chunks, so ChunkTexts slots follow the
      // job's chunk order. `gather` is only given together with `texts`.
      const std::size_t pos = static_cast<std::size_t>(&c - j.chunks.data());
      if (const auto kept = texts->find(pos, c)) {
        gather->add(out.size(), *kept);
      } else {
        // Encoded at the end of the text, kept, and taken back out of it.
        const std::size_t at = out.size();
        encode_chunk(out, c);
        const std::string_view kept_now = texts->keep(pos, c, out.view().substr(at));
        // Rewinding drops the copy just written from `text`, so the chunk appears only once, in
        // the kept piece.
        out.rewind(at);
        gather->add(at, kept_now);
      }
      return;
    }
    if (texts && c.done) {
      const std::size_t pos = static_cast<std::size_t>(&c - j.chunks.data());
      if (const auto kept = texts->find(pos, c)) {
        if (drain) {
          // Handed over as it is kept, without a copy (the writer gathers
          // the short text before it into the same call).
          if (out.size() > 0) drain(ctx, out.view());
          // Returns before the size check below: the text is already empty after this hand-over.
          out.clear();
          drain(ctx, *kept);
          return;
        }
        // Without a drain, the kept text is copied into the record.
        out += *kept;
      } else {
        // Encoded where it goes, then kept from there.
        const std::size_t at = out.size();
        encode_chunk(out, c);
        texts->keep(pos, c, out.view().substr(at));
      }
    } else {
      encode_chunk(out, c);
    }
    // Once the text reaches `piece` bytes it is drained and cleared; with piece 0 that happens
    // after every chunk. Whatever follows the last drain stays in `text` for the caller.
    if (drain && out.size() >= piece) {
      drain(ctx, out.view());
      out.clear();
    }
  });
  jt::key(out, 1, "diarization");
  // Each turn is written as [start, end, label], the shape read_turn expects.
  jt::append_array(out, j.diarization, 1, [&](const diarize::Turn& t) {
    out += '[';
    jt::newline(out, 3);
    jt::append_f32(out, t.start);
    out += ',';
    jt::newline(out, 3);
    jt::append_f32(out, t.end);
    out += ',';
    jt::newline(out, 3);
    jt::append_str(out, t.label);
    jt::newline(out, 2);
    out += ']';
  });
  jt::key(out, 1, "error");
  opt_str(out, j.error);
  jt::key(out, 1, "ws_request_id");
  opt_str(out, j.ws_request_id);
  jt::newline(out, 0);
  out += '}';
}

}  // namespace

void encode_into(std::string& text, const Job& j, Drain drain, void* ctx, std::size_t piece, ChunkTexts* texts) {
  encode_record(text, j, drain, ctx, piece, texts, nullptr);
}

// Views into `out` hold until `out` changes, and views of kept texts hold until `texts` is next
// changed.
std::vector<std::string_view> encode_gathered(std::string& out, const Job& j, ChunkTexts& texts) {
  // Kept texts are viewed while others are kept: none may move meanwhile.
  texts.reserve(j.chunks.size());
  out.clear();
  Gather gather;
  encode_record(out, j, nullptr, nullptr, 0, &texts, &gather);
  std::vector<std::string_view> views;
  views.reserve(gather.pieces.size() + 1);
  for (const Gather::Piece& p : gather.pieces)
    views.push_back(p.kept ? std::string_view(p.kept, p.size) : std::string_view(out).substr(p.at, p.size));
  // The text after the last hand-over, from the last kept chunk to the closing brace, becomes the
  // final view.
  if (out.size() > gather.mark) views.push_back(std::string_view(out).substr(gather.mark));
  return views;
}

std::string encode(const Job& j) {
  std::string out;
  // Example: one chunk with one 50-byte segment of 10 words reserves 512 + 160 + 200 + 50 + 960 =
  // 1882 bytes.
  std::size_t guess = 512;
  for (const Chunk& c : j.chunks) {
    guess += 160;
    for (const auto& seg : c.segments) guess += 200 + seg.text.size() + seg.words.size() * 96;
  }
  out.reserve(guess);
  encode_into(out, j);
  return out;
}

reda_vovu_zira::Result<Job> decode(std::string_view text) {
  Reader r(text);
  Job j;
  // Both the job object and the reader's finish must succeed; either failure returns the reader's
  // message.
  if (!read_job(r, j) || !r.finish()) return fail(r.error());
  return j;
}

}  // namespace deza_vezi_stt::job
