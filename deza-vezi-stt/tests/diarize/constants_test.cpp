// The streaming diarizer's constants archive: our ".npy" parser on the
// accepted subset and its refusals, the extraction and validation rules, and
// whole archives (written here byte by byte) through the ZIP reader.
#include "diarize/nemotron/constants.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/testkit.hpp"

namespace constants_test {

namespace k = deza_vezi_stt::diarize::nemotron::constants;
using Bytes = std::vector<std::uint8_t>;

// Builds a complete .npy file in memory: the six magic bytes, the version bytes, the header
// length, the dictionary header, then the caller's bytes copied raw. The header is space-padded so
// that its length, newline included, is a multiple of 64. For example, a 70-character dictionary
// gives 70 % 64 = 6, so 57 spaces and a newline are added, for 128 bytes.
Bytes npy(const std::string& descr, const std::string& shape, const void* data, std::size_t bytes, int major = 1,
          const std::string& fortran = "False") {
  std::string header = "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': " + shape + ", }";
  header += std::string(63 - header.size() % 64, ' ') + "\n";
  Bytes out = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<std::uint8_t>(major), 0};
  // Version 1 stores the header length in two little-endian bytes. Every other major value,
  // including 2 and 3 in the tests, stores it in four.
  if (major == 1) {
    out.push_back(static_cast<std::uint8_t>(header.size() & 0xff));
    out.push_back(static_cast<std::uint8_t>(header.size() >> 8));
  } else {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(header.size() >> (8 * i)));
  }
  out.insert(out.end(), header.begin(), header.end());
  // The data is not checked against descr or shape, so tests can build files whose data is too
  // short or too long on purpose.
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + bytes);
  return out;
}

Bytes i8(std::int64_t v, const std::string& shape = "()") { return npy("<i8", shape, &v, 8); }
Bytes f8(double v) { return npy("<f8", "()", &v, 8); }

// Standard reflected CRC-32 as ZIP uses it. The register starts at all ones, takes polynomial
// 0xedb88320, and is inverted at the end.
std::uint32_t crc32(const Bytes& b) {
  std::uint32_t c = 0xffffffffu;
  for (std::uint8_t byte : b) {
    c ^= byte;
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise. The polynomial is
    // therefore XORed in only for odd registers, with no branch.
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// One archive entry. flags and method are written into both the local and the central header.
// bad_crc flips the lowest bit of the stored CRC, so the reader's check fails while the data stays
// intact.
struct Member {
  std::string name;
  Bytes data;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  bool bad_crc = false;
};

// A ZIP archive of the members, stored as given.
Bytes zip(const std::vector<Member>& members) {
  // Local headers and data go into out as each member is written. Central directory entries build
  // up separately and are appended after the last member, followed by the end record.
  Bytes out;
  Bytes central;
  // Writes the low n bytes of v, little-endian. Positions past the fourth byte are written as
  // zero, so put(b, 0, 8) emits eight zero bytes.
  auto put = [](Bytes& b, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(i < 4 ? static_cast<std::uint8_t>(v >> (8 * i)) : std::uint8_t{0});
  };
  for (const auto& m : members) {
    // The offset is taken before the local header is written, so the central entry points at that
    // header's signature.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // The same CRC goes into both headers, so a bad_crc member disagrees with its data but not
    // with itself.
    const std::uint32_t crc = crc32(m.data) ^ (m.bad_crc ? 1u : 0u);
    const auto size = static_cast<std::uint32_t>(m.data.size());
    put(out, 0x04034b50, 4);
    put(out, 20, 2);
    put(out, m.flags, 2);
    put(out, m.method, 2);
    // The modification time and date are left zero.
    put(out, 0, 4);
    put(out, crc, 4);
    // Compressed and uncompressed sizes are always equal, because data is stored as given even
    // when method claims compression.
    put(out, size, 4);
    put(out, size, 4);
    put(out, static_cast<std::uint32_t>(m.name.size()), 2);
    put(out, 0, 2);
    out.insert(out.end(), m.name.begin(), m.name.end());
    out.insert(out.end(), m.data.begin(), m.data.end());
    put(central, 0x02014b50, 4);
    put(central, 20, 2);
    put(central, 20, 2);
    put(central, m.flags, 2);
    put(central, m.method, 2);
    put(central, 0, 4);
    put(central, crc, 4);
    put(central, size, 4);
    put(central, size, 4);
    put(central, static_cast<std::uint32_t>(m.name.size()), 2);
    // Extra-field length, comment length, disk number and internal attributes, all zero.
    put(central, 0, 2 + 2 + 2 + 2);
    put(central, 0, 4);
    put(central, offset, 4);
    central.insert(central.end(), m.name.begin(), m.name.end());
  }
  // The central directory starts right after the last member's data. The end record needs this
  // offset.
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put(out, 0x06054b50, 4);
  // Both disk numbers are zero, since the archive is a single disk.
  put(out, 0, 4);
  put(out, static_cast<std::uint32_t>(members.size()), 2);
  put(out, static_cast<std::uint32_t>(members.size()), 2);
  put(out, static_cast<std::uint32_t>(central.size()), 4);
  put(out, cd_offset, 4);
  // The archive comment is empty.
  put(out, 0, 2);
  return out;
}

// Every constant, valid: hidden_size 4, 8 speakers, a cache of 16 rows with 2
// silence rows per speaker.
std::vector<Member> valid_members() {
  // Several tests pick members by position here: [1] num_speakers, [2] subsampling_factor, [3]
  // chunk_length, [5] fifo_length. Reordering this list breaks them.
  std::vector<Member> m;
  for (auto [name, v] : std::vector<std::pair<const char*, std::int64_t>>{
           {"hidden_size", 4}, {"num_speakers", 8}, {"subsampling_factor", 8}, {"chunk_length", 6},
           {"chunk_right_context", 7}, {"fifo_length", 40}, {"speaker_cache_update_period", 30},
           {"speaker_cache_length", 16}, {"speaker_cache_silence_frames_per_speaker", 2}})
    m.push_back({std::string(name) + ".npy", i8(v)});
  for (auto [name, v] : std::vector<std::pair<const char*, double>>{{"prediction_score_threshold", 0.25},
                                                                   {"latest_frames_score_boost", 0.05},
                                                                   {"strong_boost_rate", 0.75},
                                                                   {"weak_boost_rate", 1.5},
                                                                   {"min_positive_scores_rate", 0.5}})
    m.push_back({std::string(name) + ".npy", f8(v)});
  // One row of four floats, matching hidden_size 4. The valid archive stores silence_embeds as
  // float32, while the scalars are int64 or float64.
  const float silence[4] = {0.5f, -0.5f, 1.0f, 2.0f};
  m.push_back({"silence_embeds.npy", npy("<f4", "(1, 4)", silence, sizeof silence)});
  return m;
}

// Every write targets the same constants.npz in the fixture's temporary directory. Each load
// therefore reads the archive written just before it.
class SttDiarizeConstantsArchive : public ::testing::Test {
 protected:
  std::filesystem::path write(const Bytes& bytes) {
    const auto p = dir_.path() / "constants.npz";
    // The temporary stream is flushed and closed at the end of the statement, before the path is
    // returned and read.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  testkit::TempDir dir_;
};

TEST(SttDiarizeConstantsNpy, AcceptedForms) {
  const std::int64_t four = 4;
  const double half = 0.5;
  const float floats[3] = {1.5f, -2.0f, 3.25f};
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t count;
  };
  // A (1,) int64 array needs only 8 data bytes. Nine more follow, and the parse must still succeed
  // with one element.
  Bytes extra = i8(4, "(1,)");
  extra.insert(extra.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});  // beyond count × size: ignored
  // size() is the element count, the product of the dimensions: () counts as 1 and (0,) as 0. The
  // cases also show that spaces and a leading plus sign are allowed in a dimension.
  const std::vector<Case> cases = {
      {"shape (1,)", npy("<i8", "(1,)", &four, 8), 1},
      {"shape ()", npy("<i8", "()", &four, 8), 1},
      {"version 2", npy("<f8", "()", &half, 8, 2), 1},
      {"version 3", npy("<f8", "()", &half, 8, 3), 1},
      {"float32 matrix", npy("<f4", "(1, 3)", floats, sizeof floats), 3},
      {"a plus sign", npy("<f4", "( +3 , )", floats, sizeof floats), 3},
      {"trailing bytes", extra, 1},
      {"empty", npy("<f4", "(0,)", nullptr, 0), 0},
  };
  for (const auto& c : cases) {
    auto a = k::parse_npy(c.bytes);
    ASSERT_TRUE(a.ok()) << c.what << ": " << a.error();
    EXPECT_EQ(a->size(), c.count) << c.what;
  }
  auto f = k::parse_npy(npy("<f4", "(3,)", floats, sizeof floats));
  EXPECT_EQ(std::get<std::vector<float>>(f->values), (std::vector<float>{1.5f, -2.0f, 3.25f}));
  auto n = k::parse_npy(i8(-7));
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(n->values), std::vector<std::int64_t>{-7});
}

TEST(SttDiarizeConstantsNpy, Refusals) {
  const std::int64_t v = 1;
  Bytes truncated_header = i8(1);
  // The length field still promises the full header, but only 30 bytes remain, 20 of them header
  // text.
  truncated_header.resize(30);
  Bytes short_data = npy("<i8", "(2,)", &v, 8);
  Bytes bad_utf8 = i8(1);
  // Byte 12 lies inside the header text, since the version 1 preamble is 10 bytes. Per the
  // expected message, an invalid UTF-8 byte there is reported as a truncated header.
  bad_utf8[12] = 0xff;
  // Only three bytes follow the version 2 preamble, too few for its four-byte length. Per the case
  // below, this is reported as an unsupported version 2, not as truncation.
  Bytes v2_short = {0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0, 1, 0, 0};
  Bytes v4 = i8(1);
  // Byte 6 is the major version.
  v4[6] = 4;
  struct Case {
    Bytes bytes;
    std::string error;
  };
  // Dimension cases: 99999999999999999999 does not fit in 64 bits, so it is a bad dimension. 2^32
  // × 2^32 = 2^64 overflows the element count. 2^62 elements fit, but the overflow case shows the
  // byte count at 8 bytes each, 2^65, is also checked.
  const std::vector<Case> cases = {
      {{0x93, 'N', 'U', 'M'}, "not an npy array"},
      {Bytes(20, 'x'), "not an npy array"},
      {v2_short, "unsupported npy version 2"},
      {v4, "unsupported npy version 4"},
      {truncated_header, "truncated npy header"},
      {bad_utf8, "truncated npy header"},
      {npy("<i8", "()", &v, 8, 1, "True"), "fortran-order arrays are not supported"},
      {npy("<i4", "()", &v, 4), "unsupported dtype <i4"},
      {npy(">i8", "()", &v, 8), "unsupported dtype >i8"},
      {npy("|u1", "()", &v, 1), "unsupported dtype |u1"},
      {npy("<i8", "[1]", &v, 8), "malformed npy shape"},
      {npy("<i8", "(1", &v, 8), "malformed npy shape"},
      {npy("<i8", "(-1,)", &v, 8), "bad npy dimension `-1`"},
      {npy("<i8", "(+,)", &v, 8), "bad npy dimension `+`"},
      {npy("<i8", "(2x,)", &v, 8), "bad npy dimension `2x`"},
      {npy("<i8", "(99999999999999999999,)", &v, 8), "bad npy dimension `99999999999999999999`"},
      {npy("<i8", "(4294967296, 4294967296)", &v, 8), "npy shape overflows"},
      {npy("<i8", "(4611686018427387904,)", &v, 8), "npy shape overflows"},
      {short_data, "npy data shorter than its shape"},
  };
  for (const auto& c : cases) {
    auto a = k::parse_npy(c.bytes);
    ASSERT_FALSE(a.ok()) << c.error;
    EXPECT_EQ(a.error(), c.error);
  }
  // A header without the keys.
  Bytes no_descr = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 14, 0};
  for (char ch : std::string("{'shape': ()}\n")) no_descr.push_back(static_cast<std::uint8_t>(ch));
  EXPECT_EQ(k::parse_npy(no_descr).error(), "npy header has no descr");
  // 19 is the length of "{'descr': '<i8', }\n".
  Bytes no_shape = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 19, 0};
  for (char ch : std::string("{'descr': '<i8', }\n")) no_shape.push_back(static_cast<std::uint8_t>(ch));
  EXPECT_EQ(k::parse_npy(no_shape).error(), "npy header has no shape");
  const std::uint64_t dims[] = {1ULL << 32, 1ULL << 32};
  EXPECT_EQ(k::shape_len(dims).error(), "npy shape overflows");
  // An empty shape is a scalar, with one element.
  EXPECT_EQ(*k::shape_len({}), 1u);
}

// Each case parses every valid member except one, which is replaced or left out, then checks the
// error from_npz reports for it. Integer constants must be int64 scalars, the rates must be
// float64 scalars, and silence_embeds must be float32.
TEST(SttDiarizeConstantsExtract, FirstFailureInTableOrder) {
  struct Case {
    const char* name;
    Bytes replacement;  // empty: the member is left out
    std::string error;
  };
  const double half = 0.5;
  const float f = 0.5f;
  const std::int64_t two[2] = {1, 2};
  const std::vector<Case> cases = {
      {"chunk_length", {}, "`chunk_length` missing"},
      {"fifo_length", npy("<i8", "(2,)", two, 16), "`fifo_length` is not a non-negative integer scalar"},
      {"fifo_length", i8(-1), "`fifo_length` is not a non-negative integer scalar"},
      {"fifo_length", f8(1.0), "`fifo_length` is not a non-negative integer scalar"},
      {"weak_boost_rate", npy("<f4", "()", &f, 4), "`weak_boost_rate` is not a float scalar"},
      {"weak_boost_rate", {}, "`weak_boost_rate` missing"},
      {"silence_embeds", {}, "`silence_embeds` missing"},
      {"silence_embeds", npy("<f8", "()", &half, 8), "`silence_embeds` is not float32"},
  };
  for (const auto& c : cases) {
    k::Arrays arrays;
    for (const auto& m : valid_members()) {
      // Strips the four-character ".npy" suffix, so the arrays are keyed by bare name.
      const std::string name = m.name.substr(0, m.name.size() - 4);
      if (name == c.name) {
        if (c.replacement.empty()) continue;
        arrays[name] = *k::parse_npy(c.replacement);
      } else {
        arrays[name] = *k::parse_npy(m.data);
      }
    }
    auto r = k::Constants::from_npz(arrays);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

// The base is valid: two silence values for hidden_size 2, and a 16-row cache that just holds 8
// speakers × 2 silence rows. Raising the silence rows to 3 per speaker needs 24 rows, more than
// 16, and is refused.
TEST(SttDiarizeConstantsValidate, Rules) {
  k::Constants base;
  base.hidden_size = 2;
  base.num_speakers = 8;
  base.subsampling_factor = 8;
  base.chunk_length = 6;
  base.speaker_cache_length = 16;
  base.speaker_cache_silence_frames_per_speaker = 2;
  base.silence_embeds = {0, 0};
  EXPECT_TRUE(k::Constants::validate(base).ok());
  auto c = base;
  c.silence_embeds = {0, 0, 0};
  EXPECT_EQ(k::Constants::validate(c).error(), "silence_embeds has 3 values for hidden_size 2");
  c = base;
  c.chunk_length = 0;
  EXPECT_EQ(k::Constants::validate(c).error(), "a size constant is zero");
  c = base;
  c.hidden_size = 0;
  c.silence_embeds = {};
  EXPECT_EQ(k::Constants::validate(c).error(), "a size constant is zero");
  c = base;
  c.speaker_cache_silence_frames_per_speaker = 3;
  EXPECT_EQ(k::Constants::validate(c).error(), "speaker cache smaller than its silence frames");
}

TEST_F(SttDiarizeConstantsArchive, LoadsAValidArchive) {
  auto members = valid_members();
  // Names with or without the suffix map to the same constant.
  members[0].name = "hidden_size";                 // no suffix: the same name
  members[1].name = "num_speakers.npy.npy";        // both suffixes go
  members.push_back({"notes.npy", f8(1.0)});       // other names are read and ignored
  auto r = k::Constants::load(write(zip(members)));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->hidden_size, 4u);
  EXPECT_EQ(r->num_speakers, 8u);
  EXPECT_EQ(r->chunk_right_context, 7u);
  EXPECT_EQ(r->speaker_cache_silence_frames_per_speaker, 2u);
  EXPECT_EQ(r->weak_boost_rate, 1.5);
  EXPECT_EQ(r->silence_embeds, (std::vector<float>{0.5f, -0.5f, 1.0f, 2.0f}));
}

TEST_F(SttDiarizeConstantsArchive, ArchiveFaults) {
  auto named_twice = valid_members();
  named_twice.insert(named_twice.begin(), {"fifo_length.npy", i8(-5)});  // the later one wins
  auto twice = k::Constants::load(write(zip(named_twice)));
  ASSERT_TRUE(twice.ok()) << twice.error();

  auto twice_bad = valid_members();
  // This invalid duplicate comes after the valid one, so it wins and its error is reported.
  twice_bad.push_back({"fifo_length", i8(-5)});
  EXPECT_EQ(k::Constants::load(write(zip(twice_bad))).error(),
            "`fifo_length` is not a non-negative integer scalar");

  auto bad_member = valid_members();
  const std::int32_t v = 3;
  // Member 5 is fifo_length. Errors from parsing a member are prefixed with its bare name.
  bad_member[5].data = npy("<i4", "()", &v, 4);
  EXPECT_EQ(k::Constants::load(write(zip(bad_member))).error(), "fifo_length: unsupported dtype <i4");

  auto missing = valid_members();
  missing.erase(missing.begin() + 3);
  EXPECT_EQ(k::Constants::load(write(zip(missing))).error(), "`chunk_length` missing");

  auto compressed = valid_members();
  // Every entry claims compression method 8, so the reader refuses the first entry, hidden_size.
  for (auto& m : compressed) m.method = 8;
  EXPECT_EQ(k::Constants::load(write(zip(compressed))).error(),
            "npz entry hidden_size: Compression method not supported");

  auto encrypted = valid_members();
  // Flag bit 0 marks entry 2 as encrypted. The expected message names this entry by its index, not
  // by its name.
  encrypted[2].flags = 1;
  EXPECT_EQ(k::Constants::load(write(zip(encrypted))).error(), "npz entry 2: No password provided");

  auto bad_crc = valid_members();
  bad_crc[1].bad_crc = true;
  EXPECT_EQ(k::Constants::load(write(zip(bad_crc))).error(), "npz entry num_speakers: CRC error");

  auto speakers4 = valid_members();
  speakers4[1].data = i8(3);  // 16 / 3 = 5 rows per speaker, fine; validation passes
  EXPECT_TRUE(k::Constants::load(write(zip(speakers4))).ok());

  Bytes whole = zip(valid_members());
  // Cutting the archive in half drops the central directory and the end record, so opening the
  // archive fails before any member is read.
  Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  auto r = k::Constants::load(write(cut));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("not an npz archive: ")) << r.error();

  r = k::Constants::load(write(Bytes{'n', 'o', 't', ' ', 'z', 'i', 'p'}));
  EXPECT_TRUE(r.error().starts_with("not an npz archive: ")) << r.error();

  // A missing file fails on the read, with the path and the system's message.
  r = k::Constants::load(dir_.path() / "absent.npz");
  EXPECT_EQ(r.error(), "read " + (dir_.path() / "absent.npz").string() + ": No such file or directory");
}

}  // namespace constants_test
