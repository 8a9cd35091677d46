#include "acp/proto/frame_json.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace reda_vovu_zira::acp::proto {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Whether any byte of `w` is '"', '\\' or below 0x20 (exact for the word).
bool has_special(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * 0x22);
  const std::uint64_t slash = w ^ (kOnes * 0x5C);
  return (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w)) & kHighs;
}

// An open level. An object's members gather in a plain vector and become
// the object when it closes: the object's own storage would copy every member
// it has so far, with all that member holds, each time it grows.
struct Open {
  bool object = false;
  std::vector<std::pair<std::string, json::Json>> members;
  json::Json::array_t items;
  std::string key;  // objects: the key of the value being read
};

// The open levels of a document; kept from one document to the next on the
// thread, so a stream of similar frames reuses their room instead of
// growing it again for every frame.
class Levels {
 public:
  Levels() = default;
  Levels(const Levels&) = delete;
  Levels& operator=(const Levels&) = delete;
  // Gives the room back to the thread's spare levels (what a level kept
  // past a modest size is let go).
  ~Levels() {
    for (std::size_t i = 0; i < levels_.size() && i < kKeptLevels; ++i) {
      Open& o = levels_[i];
      o.members.clear();
      o.items.clear();
      if (o.members.capacity() > kKeptMembers) o.members = {};
      if (o.items.capacity() > kKeptMembers) o.items = {};
      if (o.key.capacity() > kKeptMembers) o.key = std::string();
    }
    if (levels_.size() > kKeptLevels) levels_.resize(kKeptLevels);
    spare() = std::move(levels_);
  }

  bool empty() const { return depth_ == 0; }
  std::size_t size() const { return depth_; }
  Open& back() { return levels_[depth_ - 1]; }
  Open& push() {
    if (depth_ == levels_.size()) levels_.emplace_back();
    return levels_[depth_++];
  }
  // Closes the top level; its containers were moved out or are cleared here.
  void pop() {
    Open& o = levels_[--depth_];
    o.members.clear();
    o.items.clear();
  }

 private:
  static constexpr std::size_t kKeptLevels = 8;
  static constexpr std::size_t kKeptMembers = 64;
  static std::vector<Open>& spare() {
    thread_local std::vector<Open> levels;
    return levels;
  }

  std::vector<Open> levels_ = std::move(spare());
  std::size_t depth_ = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<json::Json> document() {
    Levels stack;
    json::Json value;
    for (;;) {
      // Read one value; a container opens a level and reads its first member.
      skip_space();
      if (p_ == end_) return std::nullopt;
      const char c = *p_;
      if (c == '{' || c == '[') {
        // The new level would be number stack.size() + 1; an empty container
        // opens a level too.
        if (stack.size() >= json::kMaxDepth) return std::nullopt;
        ++p_;
        skip_space();
        if (p_ == end_) return std::nullopt;
        if (c == '{' && *p_ == '}') {
          ++p_;
          value = json::Json::object();
        } else if (c == '[' && *p_ == ']') {
          ++p_;
          value = json::Json::array();
        } else {
          stack.push().object = c == '{';
          if (c == '{' && !member_key(stack.back().key)) return std::nullopt;
          continue;
        }
      } else if (c == '"') {
        std::string s;
        if (!string(s)) return std::nullopt;
        value = json::Json(std::move(s));
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number(value)) return std::nullopt;
      } else if (!literal(value)) {
        return std::nullopt;
      }
      // The value is complete: hand it to the levels that are open.
      for (;;) {
        if (stack.empty()) {
          skip_space();
          if (p_ != end_) return std::nullopt;
          return std::optional<json::Json>(std::move(value));
        }
        auto& top = stack.back();
        const bool object = top.object;
        if (object) {
          // A repeated key keeps its first place and takes the last value.
          auto same = std::find_if(top.members.begin(), top.members.end(),
                                   [&](const auto& m) { return m.first == top.key; });
          if (same != top.members.end()) same->second = std::move(value);
          else top.members.emplace_back(std::move(top.key), std::move(value));
        } else {
          top.items.push_back(std::move(value));
        }
        skip_space();
        if (p_ == end_) return std::nullopt;
        if (*p_ == ',') {
          ++p_;
          if (object && !member_key(top.key)) return std::nullopt;
          break;  // read the next member
        }
        if (*p_ != (object ? '}' : ']')) return std::nullopt;
        ++p_;
        if (object) {
          json::Json::object_t members;
          members.reserve(top.members.size());
          for (auto& m : top.members) members.emplace_back(std::move(m.first), std::move(m.second));
          value = json::Json(std::move(members));
        } else {
          // Copied out at its own size: the level keeps its room.
          json::Json::array_t items(std::make_move_iterator(top.items.begin()),
                                    std::make_move_iterator(top.items.end()));
          value = json::Json(std::move(items));
        }
        stack.pop();
      }
    }
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // `"key" :` of an object member.
  bool member_key(std::string& key) {
    skip_space();
    if (p_ == end_ || *p_ != '"') return false;
    key.clear();
    if (!string(key)) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // A string value starting at its opening quote; the text is valid UTF-8.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (end_ - p_ >= 8 && !has_special(load8(p_))) p_ += 8;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return false;  // a raw control character
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8::append(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool number(json::Json& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = json::Json(v);
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = json::Json(v);
          return true;
        }
      }
      // Too large for 64 bits: a float, as the library reads it.
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero or a subnormal; overflow is refused below.
      std::string copy(start, p_);
      d = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != p_) {
      return false;
    }
    if (!std::isfinite(d)) return false;
    out = json::Json(d);
    return true;
  }

  bool literal(json::Json& out) {
    auto rest = static_cast<std::size_t>(end_ - p_);
    if (rest >= 4 && std::memcmp(p_, "true", 4) == 0) {
      p_ += 4;
      out = json::Json(true);
      return true;
    }
    if (rest >= 5 && std::memcmp(p_, "false", 5) == 0) {
      p_ += 5;
      out = json::Json(false);
      return true;
    }
    if (rest >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      out = json::Json(nullptr);
      return true;
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<json::Json> parse_frame(std::string_view text) {
  if (!utf8::valid(text)) return std::nullopt;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte order mark, as the library skips it
  return Reader(text).document();
}

}  // namespace reda_vovu_zira::acp::proto
