// The agent's text file reads and writes, confined to the session's roots.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "acp/client/handler.hpp"
#include "acp/roots.hpp"
#include "host/fs.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::acp::client {

namespace {

// Reads at most `max` bytes from the current offset. 0 or the errno value.
int read_at_most(int fd, std::string& out, std::size_t max) {
  out.resize(max);
  std::size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(fd, out.data() + got, max - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return 0;
}

}  // namespace

proto::Answer ClientHandler::read_text_file(const ReadTextFile& request) const {
  auto confined = roots::confine(sessions_.roots(request.session_id), request.path);
  if (!confined.ok()) return denied(confined.error());
  const std::filesystem::path& path = *confined;

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return io_error(path, host::error_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kReadLimit)
    return denied(fmt::format("{} is {} bytes, over the {}-byte read limit", path.string(), st.st_size, kReadLimit));

  // Never through a link in the last place, never held by a FIFO or device.
  host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return io_error(path, host::error_text(errno));
  if (::fstat(fd.get(), &st) != 0) return io_error(path, host::error_text(errno));
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return io_error(path, host::error_text(EISDIR));
    return io_error(path, "not a regular file");
  }

  std::string content;
  if (int err = read_at_most(fd.get(), content, kReadLimit + 1); err != 0) return io_error(path, host::error_text(err));
  if (content.size() > kReadLimit) return denied("ACP file read size limit exceeded");
  if (!utf8::valid(content)) return io_error(path, "stream did not contain valid UTF-8");

  json::Json out = json::Json::object();
  out["content"] = slice_lines(content, request.line, request.limit);
  return out;
}

proto::Answer ClientHandler::write_text_file(const WriteTextFile& request) const {
  auto confined = roots::confine(sessions_.roots(request.session_id), request.path);
  if (!confined.ok()) return denied(confined.error());
  const std::filesystem::path& path = *confined;

  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto ec = host::make_dirs(path.parent_path())) return io_error(path.parent_path(), ec);
  }
  // In place; never through a link in the last place. An existing target that
  // is not a regular file is refused before anything is written (opening
  // without blocking, so a FIFO never holds the job).
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return io_error(path, "not a regular file");
  host::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return io_error(path, host::error_text(errno));
  if (::fstat(fd.get(), &st) != 0) return io_error(path, host::error_text(errno));
  if (!S_ISREG(st.st_mode)) return io_error(path, "not a regular file");
  if (::ftruncate(fd.get(), 0) != 0) return io_error(path, host::error_text(errno));
  // Back to blocking writes for the content itself.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (int err = host::write_all(fd.get(), request.content); err != 0) return io_error(path, host::error_text(err));
  return json::Json::object();
}

}  // namespace reda_vovu_zira::acp::client
