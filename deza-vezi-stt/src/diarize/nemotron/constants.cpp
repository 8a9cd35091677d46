/*
 * Loads the diarizer's numeric settings from an npz archive. The whole file is read into memory
 * and opened through libzip, which is bound at run time on first use. Each stored member is parsed
 * as a .npy array and keyed by its name with ".npy" removed. Named integer and float scalars and
 * the silence embedding are then taken into Constants, and their sizes are checked against each
 * other. Constants::load runs these steps in that order, and from_npz and validate can also be
 * called on their own.
 */
#include "diarize/nemotron/constants.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "decimal.hpp"
#include "host/library.hpp"
#include "utf8.hpp"

namespace deza_vezi_stt::diarize::nemotron::constants {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;

// Counts elements, not bytes, of whichever of the three vector types the variant holds.
std::size_t Array::size() const {
  return std::visit([](const auto& v) { return v.size(); }, values);
}

// ---- the ZIP layer (libzip, opened on first use) ---------------------------

namespace {

// Function pointers filled from the shared library, so libzip is opened only when an archive is
// first read, not at program start.
struct Zip {
  zip_source_t* (*source_buffer_create)(const void*, zip_uint64_t, int, zip_error_t*);
  void (*source_free)(zip_source_t*);
  zip_t* (*open_from_source)(zip_source_t*, int, zip_error_t*);
  void (*discard)(zip_t*);
  zip_int64_t (*get_num_entries)(zip_t*, zip_flags_t);
  const char* (*get_name)(zip_t*, zip_uint64_t, zip_flags_t);
  int (*stat_index)(zip_t*, zip_uint64_t, zip_flags_t, zip_stat_t*);
  zip_file_t* (*fopen_index)(zip_t*, zip_uint64_t, zip_flags_t);
  zip_int64_t (*fread)(zip_file_t*, void*, zip_uint64_t);
  int (*fclose)(zip_file_t*);
  const char* (*strerror)(zip_t*);
  const char* (*file_strerror)(zip_file_t*);
  void (*error_init)(zip_error_t*);
  void (*error_init_with_code)(zip_error_t*, int);
  void (*error_fini)(zip_error_t*);
  const char* (*error_strerror)(zip_error_t*);
};

// The function-local static is built once per process, and the language makes that first build
// thread-safe. A failure to open or bind is stored too and returned on every later call, with no
// retry.
const Result<Zip>& zip_library() {
  static const Result<Zip> once = []() -> Result<Zip> {
    using reda_vovu_zira::host::bind_function;
    auto bind = [](Zip& z, void* h, const char*& missing) {
      bind_function(z.source_buffer_create, h, "zip_source_buffer_create", missing);
      bind_function(z.source_free, h, "zip_source_free", missing);
      bind_function(z.open_from_source, h, "zip_open_from_source", missing);
      bind_function(z.discard, h, "zip_discard", missing);
      bind_function(z.get_num_entries, h, "zip_get_num_entries", missing);
      bind_function(z.get_name, h, "zip_get_name", missing);
      bind_function(z.stat_index, h, "zip_stat_index", missing);
      bind_function(z.fopen_index, h, "zip_fopen_index", missing);
      bind_function(z.fread, h, "zip_fread", missing);
      bind_function(z.fclose, h, "zip_fclose", missing);
      bind_function(z.strerror, h, "zip_strerror", missing);
      bind_function(z.file_strerror, h, "zip_file_strerror", missing);
      bind_function(z.error_init, h, "zip_error_init", missing);
      bind_function(z.error_init_with_code, h, "zip_error_init_with_code", missing);
      bind_function(z.error_fini, h, "zip_error_fini", missing);
      bind_function(z.error_strerror, h, "zip_error_strerror", missing);
    };
    return reda_vovu_zira::host::open_table<Zip>("libzip.so.4", "the ZIP archive library", bind);
  }();
  return once;
}

// The message is copied into a std::string before error_fini releases the error struct that owns
// the text.
std::string code_text(const Zip& z, int code) {
  zip_error_t e;
  z.error_init_with_code(&e, code);
  std::string out = z.error_strerror(&e);
  z.error_fini(&e);
  return out;
}

// Removes every trailing ".npy".
std::string member_name(std::string name) {
  constexpr std::string_view suffix = ".npy";
  // For example, "weights.npy" becomes "weights", "a.npy.npy" becomes "a", and a name that is
  // exactly ".npy" becomes empty.
  while (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  return name;
}

Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read straight after the failure so the message carries the system's reason.
  if (!in) return fail("read {}: {}", path.string(), std::system_category().message(errno));
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Only bad() counts as failure here: reaching end of file sets eof and fail, which are expected.
  if (in.bad()) return fail("read {}: {}", path.string(), std::system_category().message(errno));
  return bytes;
}

Result<Arrays> read_archive(const Zip& z, const std::vector<std::uint8_t>& bytes) {
  zip_error_t err;
  z.error_init(&err);
  // freep is 0, so libzip never frees `bytes`; the caller's vector outlives the archive, which
  // Closer discards before this function returns.
  zip_source_t* src = z.source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = src ? z.open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (za == nullptr) {
    std::string why = z.error_strerror(&err);
    z.error_fini(&err);
    // When the open fails, the source is not owned by any archive yet and must be freed here;
    // after a successful open, discarding the archive frees it.
    if (src) z.source_free(src);
    return fail("not an npz archive: {}", why);
  }
  z.error_fini(&err);
  // Discards the archive on every return path, including the early failures inside the loop.
  struct Closer {
    const Zip& z;
    zip_t* za;
    ~Closer() { z.discard(za); }
  } closer{z, za};

  Arrays arrays;
  // A negative count would leave the loop unrun and give an empty map, which from_npz then rejects
  // as missing fields.
  const zip_int64_t n = z.get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_file_t* f = z.fopen_index(za, index, 0);
    if (f == nullptr) return fail("npz entry {}: {}", i, z.strerror(za));
    // Each member is closed before the next one is opened, and also when an early return leaves
    // the loop.
    struct FileCloser {
      const Zip& z;
      zip_file_t* f;
      ~FileCloser() { z.fclose(f); }
    } file_closer{z, f};
    const char* raw_name = z.get_name(za, index, 0);
    // A non-UTF-8 name still gives a key through the lossy decode, and a null name becomes the
    // empty string.
    const std::string name = member_name(reda_vovu_zira::utf8::lossy(raw_name ? raw_name : ""));
    zip_stat_t st;
    std::memset(&st, 0, sizeof st);
    if (z.stat_index(za, index, 0, &st) != 0) return fail("npz entry {}: {}", name, z.strerror(za));
    // Only stored (uncompressed) members are accepted. If libzip does not mark the method field as
    // valid, the member is read anyway.
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE)
      return fail("npz entry {}: {}", name, code_text(z, ZIP_ER_COMPNOTSUPP));
    std::vector<std::uint8_t> data;
    std::array<std::uint8_t, 65536> buf{};
    for (;;) {
      // Read in 64 KiB blocks and appended until fread returns 0; a negative count fails with the
      // member's own error text.
      const zip_int64_t got = z.fread(f, buf.data(), buf.size());
      if (got < 0) return fail("npz entry {}: {}", name, z.file_strerror(f));
      if (got == 0) break;
      data.insert(data.end(), buf.begin(), buf.begin() + got);
    }
    auto array = parse_npy(data);
    if (!array.ok()) return fail("{}: {}", name, array.error());
    // Names that match after the suffix is trimmed overwrite each other, so "x" and "x.npy" both
    // land on "x" and the later member wins.
    arrays.insert_or_assign(name, std::move(*array));
  }
  return arrays;
}

}  // namespace

// ---- the ".npy" parser -----------------------------------------------------

namespace {

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  // An all-whitespace or empty input gives an empty view.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string_view trim_start(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

// The caller must guarantee that p holds count × sizeof(T) bytes. On big-endian hosts each
// element's bytes are reversed after the copy.
template <typename T>
std::vector<T> little_endian(const std::uint8_t* p, std::size_t count) {
  std::vector<T> out(count);
  if (count) std::memcpy(out.data(), p, count * sizeof(T));
  if constexpr (std::endian::native != std::endian::little) {
    for (auto& v : out) {
      auto b = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(v);
      std::reverse(b.begin(), b.end());
      v = std::bit_cast<T>(b);
    }
  }
  return out;
}

// Assembles up to 4 bytes, least significant first.
std::uint32_t read_le(const std::uint8_t* p, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

// An empty shape gives 1, a 0-d scalar; any zero dimension gives 0. Overflow is tested before each
// multiply, so (3, 4) gives 12 and never wraps.
Result<std::uint64_t> shape_len(std::span<const std::uint64_t> dims) {
  std::uint64_t product = 1;
  for (std::uint64_t d : dims) {
    if (d != 0 && product > std::numeric_limits<std::uint64_t>::max() / d) return fail("npy shape overflows");
    product *= d;
  }
  return product;
}

Result<Array> parse_npy(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::uint8_t, 6> kMagic{0x93, 'N', 'U', 'M', 'P', 'Y'};
  // Layout: 6 magic bytes, the major version at byte 6, then the header length at byte 8, taking 2
  // bytes in version 1 and 4 bytes in versions 2 and 3.
  if (bytes.size() < 10 || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) return fail("not an npy array");
  const std::uint8_t major = bytes[6];
  std::size_t header_len = 0;
  std::size_t header_at = 0;
  if (major == 1) {
    header_len = read_le(bytes.data() + 8, 2);
    header_at = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) return fail("unsupported npy version {}", major);
    header_len = read_le(bytes.data() + 8, 4);
    header_at = 12;
  } else {
    return fail("unsupported npy version {}", major);
  }
  // bytes.size() is at least header_at at this point, so the subtraction cannot wrap.
  if (header_len > bytes.size() - header_at) return fail("truncated npy header");
  const std::string_view header(reinterpret_cast<const char*>(bytes.data() + header_at), header_len);
  if (!reda_vovu_zira::utf8::valid(header)) return fail("truncated npy header");

  // The header is searched as text for its keys rather than parsed as a dictionary.
  if (header.find("'fortran_order': True") != std::string_view::npos)
    return fail("fortran-order arrays are not supported");

  const auto descr_at = header.find("'descr':");
  if (descr_at == std::string_view::npos) return fail("npy header has no descr");
  // The value runs up to the next comma and then loses its quotes, so "'descr': '<f4', " yields
  // <f4. Only three little-endian dtypes are accepted.
  std::string_view descr = trim_start(header.substr(descr_at + 8));
  descr = trim(descr.substr(0, descr.find(',')));
  if (descr.empty()) return fail("npy header has no descr");
  while (!descr.empty() && descr.front() == '\'') descr.remove_prefix(1);
  while (!descr.empty() && descr.back() == '\'') descr.remove_suffix(1);
  std::size_t element = 0;
  // 0 is int64, 1 is float64 and 2 is float32; the value selects the variant alternative filled at
  // the end.
  int kind = 0;
  if (descr == "<i8") {
    element = 8;
    kind = 0;
  } else if (descr == "<f8") {
    element = 8;
    kind = 1;
  } else if (descr == "<f4") {
    element = 4;
    kind = 2;
  } else {
    return fail("unsupported dtype {}", descr);
  }

  const auto shape_at = header.find("'shape':");
  if (shape_at == std::string_view::npos) return fail("npy header has no shape");
  const std::string_view after = trim_start(header.substr(shape_at + 8));
  if (after.empty() || after.front() != '(') return fail("malformed npy shape");
  const auto close = after.find(')');
  if (close == std::string_view::npos) return fail("malformed npy shape");
  // "(3, 4)" gives 3 and 4. In "(5,)" the empty piece after the comma is skipped, giving [5], and
  // "()" gives no dimensions and a count of 1.
  std::string_view inner = after.substr(1, close - 1);
  std::vector<std::uint64_t> dims;
  while (true) {
    const auto comma = inner.find(',');
    const std::string_view piece = trim(inner.substr(0, comma));
    if (!piece.empty()) {
      auto d = unsigned_decimal(piece);
      if (!d) return fail("bad npy dimension `{}`", piece);
      dims.push_back(*d);
    }
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  DV_TRY_ASSIGN(const std::uint64_t count, shape_len(dims));
  if (count > std::numeric_limits<std::uint64_t>::max() / element) return fail("npy shape overflows");
  const std::uint64_t needed = count * element;
  const std::size_t data_at = header_at + header_len;
  // Trailing bytes after the data are ignored, while too few bytes fail.
  if (needed > bytes.size() - data_at) return fail("npy data shorter than its shape");
  const std::uint8_t* p = bytes.data() + data_at;
  // The cast cannot truncate, since count × element is no larger than bytes.size().
  const auto n = static_cast<std::size_t>(count);
  Array a;
  if (kind == 0)
    a.values = little_endian<std::int64_t>(p, n);
  else if (kind == 1)
    a.values = little_endian<double>(p, n);
  else
    a.values = little_endian<float>(p, n);
  return a;
}

// ---- the constants ---------------------------------------------------------

namespace {

// Needs an int64 array of exactly one element that is not negative. The shape itself is not
// checked, so both (1,) and 0-d pass, and an integral float64 value is rejected.
Result<std::size_t> count_of(const Arrays& arrays, const char* name) {
  auto it = arrays.find(name);
  if (it == arrays.end()) return fail("`{}` missing", name);
  const auto* v = std::get_if<std::vector<std::int64_t>>(&it->second.values);
  if (v == nullptr || v->size() != 1 || (*v)[0] < 0) return fail("`{}` is not a non-negative integer scalar", name);
  return static_cast<std::size_t>((*v)[0]);
}

// Only float64 is accepted, so a float32 scalar fails here.
Result<double> float_of(const Arrays& arrays, const char* name) {
  auto it = arrays.find(name);
  if (it == arrays.end()) return fail("`{}` missing", name);
  const auto* v = std::get_if<std::vector<double>>(&it->second.values);
  if (v == nullptr || v->size() != 1) return fail("`{}` is not a float scalar", name);
  return (*v)[0];
}

}  // namespace

// arrays is taken by non-const reference because silence_embeds is moved out and its entry erased,
// while the other entries stay. The first missing or mistyped field ends the load.
Result<Constants> Constants::from_npz(Arrays& arrays) {
  Constants c;
  DV_TRY_ASSIGN(c.hidden_size, count_of(arrays, "hidden_size"));
  DV_TRY_ASSIGN(c.num_speakers, count_of(arrays, "num_speakers"));
  DV_TRY_ASSIGN(c.subsampling_factor, count_of(arrays, "subsampling_factor"));
  DV_TRY_ASSIGN(c.chunk_length, count_of(arrays, "chunk_length"));
  DV_TRY_ASSIGN(c.chunk_right_context, count_of(arrays, "chunk_right_context"));
  DV_TRY_ASSIGN(c.fifo_length, count_of(arrays, "fifo_length"));
  DV_TRY_ASSIGN(c.speaker_cache_update_period, count_of(arrays, "speaker_cache_update_period"));
  DV_TRY_ASSIGN(c.speaker_cache_length, count_of(arrays, "speaker_cache_length"));
  DV_TRY_ASSIGN(c.speaker_cache_silence_frames_per_speaker,
                count_of(arrays, "speaker_cache_silence_frames_per_speaker"));
  DV_TRY_ASSIGN(c.prediction_score_threshold, float_of(arrays, "prediction_score_threshold"));
  DV_TRY_ASSIGN(c.latest_frames_score_boost, float_of(arrays, "latest_frames_score_boost"));
  DV_TRY_ASSIGN(c.strong_boost_rate, float_of(arrays, "strong_boost_rate"));
  DV_TRY_ASSIGN(c.weak_boost_rate, float_of(arrays, "weak_boost_rate"));
  DV_TRY_ASSIGN(c.min_positive_scores_rate, float_of(arrays, "min_positive_scores_rate"));
  auto it = arrays.find("silence_embeds");
  if (it == arrays.end()) return fail("`silence_embeds` missing");
  auto* v = std::get_if<std::vector<float>>(&it->second.values);
  if (v == nullptr) return fail("`silence_embeds` is not float32");
  c.silence_embeds = std::move(*v);
  arrays.erase(it);
  return c;
}

Result<void> Constants::validate(const Constants& c) {
  // The length is checked before the zero test, so hidden_size 0 with an empty embedding passes
  // this check and then fails the next.
  if (c.silence_embeds.size() != c.hidden_size)
    return fail("silence_embeds has {} values for hidden_size {}", c.silence_embeds.size(), c.hidden_size);
  if (c.hidden_size == 0 || c.num_speakers == 0 || c.subsampling_factor == 0 || c.chunk_length == 0 ||
      c.speaker_cache_length == 0)
    return fail("a size constant is zero");
  // Uses integer division, which runs only after num_speakers is known to be non-zero. For
  // example, a cache length of 188 over 4 speakers gives 47, so up to 47 silence frames per
  // speaker are allowed.
  if (c.speaker_cache_length / c.num_speakers < c.speaker_cache_silence_frames_per_speaker)
    return fail("speaker cache smaller than its silence frames");
  return {};
}

Result<Constants> Constants::load(const std::filesystem::path& path) {
  // The file is read before libzip is opened, so a missing file reports its read error even on a
  // host without libzip.
  DV_TRY_ASSIGN(auto bytes, read_whole(path));
  const auto& z = zip_library();
  if (!z.ok()) return fail("not an npz archive: {}", z.error());
  DV_TRY_ASSIGN(Arrays arrays, read_archive(*z, bytes));
  DV_TRY_ASSIGN(Constants c, from_npz(arrays));
  DV_TRY(validate(c));
  return c;
}

}  // namespace deza_vezi_stt::diarize::nemotron::constants
