/*
 * Cuts a streamed chat body into lines and turns each "data: " line into callbacks and kept
 * results. feed buffers an unfinished line in partial_ across calls and hands each complete line
 * to line. line drops a trailing carriage return, checks UTF-8 and spots the end marker. chunk
 * parses the JSON, records usage, passes content and reasoning text to the callbacks and merges
 * tool-call pieces by index. A failure sets error_ and ended_, after which feed and finish do
 * nothing more.
 */
#include "llama/stream.hpp"

#include "json.hpp"
#include "log.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::llama::server {

namespace {
auto logger() { return log::get("reda_vovu_zira::llama::server"); }
}  // namespace

ChatStreamReader::ChatStreamReader(PieceFn on_content, PieceFn on_reasoning)
    : on_content_(std::move(on_content)), on_reasoning_(std::move(on_reasoning)) {}

void ChatStreamReader::fail(std::string message) {
  error_ = runtime::InferenceError{std::move(message), std::nullopt};
  ended_ = true;
}

bool ChatStreamReader::feed(std::string_view bytes) {
  // The loop stops mid-buffer once ended_ is set, so bytes after the end marker or an error are
  // never read.
  while (!ended_ && !bytes.empty()) {
    const auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // The cap counts the buffered part plus the new bytes: with 16 MiB already held, one more
      // byte without a line feed fails the stream.
      if (partial_.size() + bytes.size() > kMaxLine) {
        fail("read stream: a line of the stream exceeds 16 MiB");
        break;
      }
      partial_.append(bytes);
      break;
    }
    // A line that lies wholly inside this call's bytes is read in place, without copying.
    if (partial_.empty()) {
      line(bytes.substr(0, nl));
    } else {
      if (partial_.size() + nl > kMaxLine) {
        fail("read stream: a line of the stream exceeds 16 MiB");
        break;
      }
      partial_.append(bytes.substr(0, nl));
      // partial_ is cleared after the move because a moved-from string need not be empty, and the
      // next line must start from nothing.
      std::string whole = std::move(partial_);
      partial_.clear();
      line(whole);
    }
    bytes.remove_prefix(nl + 1);
  }
  return !ended_;
}

void ChatStreamReader::finish() {
  if (ended_) return;
  // A body that ends without a final line feed still has its last line read; ended_ is then set
  // even if that line was not the end marker.
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    line(last);
  }
  ended_ = true;
}

void ChatStreamReader::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (!utf8::valid(text)) {
    fail("read stream: stream did not contain valid UTF-8");
    return;
  }
  // Blank lines and lines of any other field are ignored without ending the stream.
  if (text.size() < 6 || !text.starts_with("data: ")) return;
  if (text == "data: [DONE]") {
    ended_ = true;
    return;
  }
  chunk(text.substr(6));
}

void ChatStreamReader::chunk(std::string_view data) {
  auto parsed = json::parse(data);
  if (!parsed.ok()) {
    logger()->debug("llama stream: skipping unparseable SSE chunk: {}", parsed.error());
    return;
  }
  const json::Json& v = parsed.value();
  if (!v.is_object()) return;
  if (auto e = v.find("error"); e != v.end() && !e->is_null()) {
    fail("llama-server error: " + json::compact(*e));
    return;
  }
  // Each usage object replaces earlier counts, and a missing or non-integer field leaves its count
  // at 0. The cast to 32 bits keeps only the low bits of a larger value.
  if (auto u = v.find("usage"); u != v.end() && u->is_object()) {
    usage_seen_ = true;
    prompt_ = 0;
    completion_ = 0;
    if (auto p = u->find("prompt_tokens"); p != u->end())
      if (auto n = json::as_u64(*p)) prompt_ = static_cast<std::uint32_t>(*n);
    if (auto c = u->find("completion_tokens"); c != u->end())
      if (auto n = json::as_u64(*c)) completion_ = static_cast<std::uint32_t>(*n);
  }
  auto choices = v.find("choices");
  if (choices == v.end() || !choices->is_array() || choices->empty()) return;
  const json::Json& first = choices->front();
  if (!first.is_object()) return;
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return;
  if (auto c = delta->find("content"); c != delta->end() && c->is_string()) {
    const auto& s = c->get_ref<const std::string&>();
    if (!s.empty()) on_content_(s);
  }
  if (auto r = delta->find("reasoning_content"); r != delta->end() && r->is_string()) {
    const auto& s = r->get_ref<const std::string&>();
    if (!s.empty()) on_reasoning_(s);
  }
  auto calls = delta->find("tool_calls");
  if (calls == delta->end() || !calls->is_array()) return;
  for (const auto& el : *calls) {
    if (!el.is_object()) continue;
    std::int64_t index = 0;
    if (auto i = el.find("index"); i != el.end())
      if (auto n = json::as_i64(*i)) index = *n;
    // The first piece for an index creates its call. Later pieces fill in id and name only when
    // those are non-empty, and append to arguments, so argument text split across chunks joins in
    // arrival order. A piece without a usable index goes to call 0.
    ToolCall& call = calls_[index];
    if (auto id = el.find("id"); id != el.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
      call.id = id->get<std::string>();
    auto fn = el.find("function");
    if (fn == el.end() || !fn->is_object()) continue;
    if (auto n = fn->find("name"); n != fn->end() && n->is_string() && !n->get_ref<const std::string&>().empty())
      call.name = n->get<std::string>();
    if (auto a = fn->find("arguments"); a != fn->end() && a->is_string())
      call.arguments += a->get_ref<const std::string&>();
  }
}

// std::map iterates by key, so pieces with indexes 2 and 0 come out as call 0, then call 2.
std::vector<ToolCall> ChatStreamReader::tool_calls() const {
  std::vector<ToolCall> out;
  out.reserve(calls_.size());
  for (const auto& [index, call] : calls_) out.push_back(call);
  return out;
}

}  // namespace reda_vovu_zira::llama::server
