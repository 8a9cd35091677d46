/*
 * Decodes MCP server answers into plain records. The listing readers build a whole page first and
 * append it to `out` only when every entry is valid, so a bad entry leaves `out` as it was. A
 * tools/call result is checked by tool_error_flag before its content list is copied or moved into
 * a ToolOutcome. A resources/read result is only checked for shape.
 */
#include "mcp/results.hpp"

#include <utility>

namespace reda_vovu_zira::mcp {

using json::Json;

namespace {

std::optional<std::string> text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // A key that is present but holds a non-string counts as absent.
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Status read_tools(const std::string& id, const Json& result, std::vector<McpToolInfo>& out) {
  auto tools = result.is_object() ? result.find("tools") : result.end();
  if (!result.is_object() || tools == result.end() || !tools->is_array()) return fail("invalid tools/list result");
  std::vector<McpToolInfo> page;
  for (const Json& t : *tools) {
    std::optional<std::string> name = t.is_object() ? text_member(t, "name") : std::nullopt;
    if (!name) return fail("invalid tools/list result");
    // The description defaults to empty. The input schema stays an empty object unless the tool
    // gives an object.
    McpToolInfo info{id, std::move(*name), text_member(t, "description").value_or(""), Json::object()};
    if (auto schema = t.find("inputSchema"); schema != t.end() && schema->is_object()) info.input_schema = *schema;
    page.push_back(std::move(info));
  }
  for (auto& p : page) out.push_back(std::move(p));
  return {};
}

Status read_resources(const std::string& id, const Json& result, std::vector<McpResourceInfo>& out) {
  auto list = result.is_object() ? result.find("resources") : result.end();
  if (!result.is_object() || list == result.end() || !list->is_array()) return fail("invalid resources/list result");
  std::vector<McpResourceInfo> page;
  for (const Json& r : *list) {
    std::optional<std::string> uri = r.is_object() ? text_member(r, "uri") : std::nullopt;
    std::optional<std::string> name = r.is_object() ? text_member(r, "name") : std::nullopt;
    // Both uri and name are required. A title, description or mimeType that is not a string
    // becomes nullopt.
    if (!uri || !name) return fail("invalid resources/list result");
    page.push_back(McpResourceInfo{id, std::move(*uri), std::move(*name), text_member(r, "title"),
                                   text_member(r, "description"), text_member(r, "mimeType")});
  }
  for (auto& p : page) out.push_back(std::move(p));
  return {};
}

std::string ToolOutcome::text() const {
  std::string out;
  if (!value.is_array()) return out;
  bool first = true;
  for (const Json& item : value) {
    // Non-object and non-"text" items are skipped, and a separator goes only between kept items.
    // For example, [text "a", image, text "b"] gives "a\nb".
    if (!item.is_object()) continue;
    auto type = item.find("type");
    auto text = item.find("text");
    if (type == item.end() || *type != "text" || text == item.end() || !text->is_string()) continue;
    if (!first) out.push_back('\n');
    out += text->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

namespace {

// Whether `result` is a tools/call result, and its flag.
Result<bool> tool_error_flag(const Json& result) {
  // The shape check comes first, so callers may read `content` afterwards without checking it
  // again.
  auto content = result.is_object() ? result.find("content") : result.end();
  if (!result.is_object() || content == result.end() || !content->is_array()) return fail("invalid MCP tool result");
  // The flag is a boolean or absent (null counts as absent); anything else
  // ("yes", 1) is a malformed result, never a success.
  if (auto flag = result.find("isError"); flag != result.end() && !flag->is_null()) {
    if (!flag->is_boolean()) return fail("invalid MCP tool result");
    return flag->get<bool>();
  }
  return false;
}

}  // namespace

Result<ToolOutcome> tool_outcome(const Json& result) {
  DV_TRY_ASSIGN(bool is_error, tool_error_flag(result));
  // `content` is known to exist here, so the const lookup finds it.
  return ToolOutcome{result["content"], is_error};
}

Result<ToolOutcome> tool_outcome(Json&& result) {
  DV_TRY_ASSIGN(bool is_error, tool_error_flag(result));
  // The content list is moved out, leaving `result` hollow. The flag was read before the move.
  return ToolOutcome{std::move(result["content"]), is_error};
}

Status check_resource(const Json& result) {
  // Only the list itself is checked; its items are not inspected.
  if (!result.is_object() || !result.contains("contents") || !result["contents"].is_array())
    return fail("invalid MCP resource result");
  return {};
}

}  // namespace reda_vovu_zira::mcp
