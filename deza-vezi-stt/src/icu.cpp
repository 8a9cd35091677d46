#include "icu.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <string_view>

#include "host/library.hpp"
#include "utf8.hpp"

namespace deza_vezi_stt::icu {

struct Characters::Api {
  UBool (*has_binary_property)(UChar32, UProperty) = nullptr;
  int8_t (*char_type)(UChar32) = nullptr;
  int32_t (*str_to_lower)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*) = nullptr;
};

namespace {

namespace host = reda_vovu_zira::host;

constexpr const char* kSoname = "libicuuc.so." U_ICU_VERSION_SHORT;

// Debian's ICU carries its major version in every exported name
// ("u_charType_72"); a build without that renaming exports the plain name.
template <typename Fn>
void bind_icu(Fn*& slot, void* handle, const char* name, const char*& missing) {
  const std::string versioned = std::string(name) + "_" U_ICU_VERSION_SHORT;
  slot = reinterpret_cast<Fn*>(host::library_symbol(handle, versioned.c_str()));
  if (slot == nullptr) host::bind_function(slot, handle, name, missing);
}

// Kept open for the life of the process.
reda_vovu_zira::Result<const Characters::Api*> open_icu() {
  static const auto loaded = host::open_table<Characters::Api>(
      kSoname, "the Unicode character library", [](Characters::Api& api, void* handle, const char*& missing) {
        bind_icu(api.has_binary_property, handle, "u_hasBinaryProperty", missing);
        bind_icu(api.char_type, handle, "u_charType", missing);
        bind_icu(api.str_to_lower, handle, "u_strToLower", missing);
      });
  if (!loaded) return reda_vovu_zira::fail(loaded.error());
  return &*loaded;
}

}  // namespace

bool Characters::alphanumeric(char32_t c) const {
  const auto cp = static_cast<UChar32>(c);
  if (api_->has_binary_property(cp, UCHAR_ALPHABETIC)) return true;
  const int8_t type = api_->char_type(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool Characters::white_space(char32_t c) const {
  return api_->has_binary_property(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

void Characters::append_lower(std::string& out, char32_t c) const {
  UChar src[2];
  int32_t src_len = 0;
  if (c < 0x10000) {
    src[src_len++] = static_cast<UChar>(c);
  } else {
    src[src_len++] = static_cast<UChar>(0xD7C0 + (c >> 10));
    src[src_len++] = static_cast<UChar>(0xDC00 | (c & 0x3FF));
  }
  // A full mapping is at most three characters, each at most two units.
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  // The root locale (""): no language's special rules; one character alone
  // gives no context (a capital sigma always becomes the ordinary small one).
  const int32_t n = api_->str_to_lower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n <= 0 || n > 8) {
    reda_vovu_zira::utf8::append(out, static_cast<std::uint32_t>(c));
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    std::uint32_t u = dst[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && dst[i + 1] >= 0xDC00 && dst[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (static_cast<std::uint32_t>(dst[i + 1]) - 0xDC00);
      ++i;
    }
    reda_vovu_zira::utf8::append(out, u);
  }
}

const reda_vovu_zira::Result<Characters>& characters() {
  static const reda_vovu_zira::Result<Characters> loaded = [] () -> reda_vovu_zira::Result<Characters> {
    auto api = open_icu();
    if (!api) return std::move(api).take_error();
    return Characters(*api);
  }();
  return loaded;
}

}  // namespace deza_vezi_stt::icu
