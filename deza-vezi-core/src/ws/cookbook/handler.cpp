#include "ws/cookbook/handler.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "atomic.hpp"
#include "download/hashed_file.hpp"
#include "http/request.hpp"
#include "proc/child.hpp"
#include "proc/fd.hpp"
#include "rt/blocking.hpp"
#include "rt/task.hpp"
#include "ws/client/router.hpp"
#include "ws/cookbook/archive.hpp"
#include "ws/cookbook/request.hpp"
#include "ws/cookbook/staging.hpp"

namespace reda_vovu_zira::ws::cookbook {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using request::Request;

constexpr std::size_t kMaxFrame = 262'144;

void reply(const outbox::Sender& sender, const std::string& request_id, const json::Json* receipt,
           const std::string& code) {
  json::Json f = json::Json::object();
  f["action"] = "cookbook_result";
  f["protocol"] = 1;
  f["request_id"] = request_id;
  if (receipt != nullptr) {
    f["receipt"] = *receipt;
  } else {
    f["error"] = code;
    f["error_code"] = code;
  }
  (void)sender.send(outbox::Message::text(json::compact(f)));
}

void answer(const outbox::Sender& sender, const std::string& id, const json::Json& receipt) {
  reply(sender, id, &receipt, {});
}
void refuse(const outbox::Sender& sender, const std::string& id, const std::string& code) {
  reply(sender, id, nullptr, code);
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A receipt read as interrupted may be that of a start the node did not live
// to finish, whose staging then goes.
void tidy_interrupted(const fs::path& root, const fs::path& dir, const json::Json& receipt) {
  if (!receipt.is_object()) return;
  const auto state = receipt.find("state");
  const auto error = receipt.find("error");
  if (state != receipt.end() && *state == "uncertain" && error != receipt.end() && *error == "process_interrupted")
    staging::remove_unfinished(root, dir);
}

// Removes the download and the extracted kit unless released: on a failure,
// and when the node stops in the middle of a start (the task is destroyed).
// It also tells a download still running on the blocking pool to give up.
struct Staging {
  fs::path dir;
  std::shared_ptr<std::atomic<bool>> abandon = std::make_shared<std::atomic<bool>>(false);
  bool armed = true;
  ~Staging() {
    abandon->store(true);
    if (armed) (void)staging::remove(dir);
  }
};

// The archive passes through a buffer of this size on its way to its file.
constexpr std::size_t kArchiveBuffer = std::size_t{256} << 10;

// Streams the archive at `address` into `fd` (the file `file`) as it
// arrives, hashing it on the way: the receipt's code, empty when the whole
// archive is in the file, synced, with the digest asked for.
std::string fetch_archive(int fd, const fs::path& file, const std::string& address, const std::string& want_sha256,
                          const Limits& limits, const std::atomic<bool>* abandon) {
  download::HashedFile out(fd, file.string(), kArchiveBuffer);
  if (!out.ready()) return "download_failed";
  http::Limits l;
  l.connect = limits.download;
  l.read = std::nullopt;
  l.total = limits.download;
  l.follow_redirects = false;
  l.extra_ca_pem = limits.extra_ca_pem;
  l.abandon = abandon;
  http::Request req;
  req.url = address;
  bool too_large = false;
  bool unwritable = false;
  std::size_t received = 0;
  long seen = 0;
  const auto got = http::stream(req, l, [&](long status, std::string_view piece) {
    seen = status;
    if (status < 200 || status > 299) return false;
    if (piece.size() > limits.max_archive - received) {
      too_large = true;
      return false;
    }
    received += piece.size();
    if (!out.write(piece).ok()) {
      unwritable = true;
      return false;
    }
    return true;
  });
  const long status = got.status != 0 ? got.status : seen;
  if (too_large) return "archive_too_large";
  if (status != 0 && (status < 200 || status > 299)) return "archive_unavailable";
  if (unwritable) return "storage_unavailable";
  if (got.error || status == 0) return "download_failed";
  if (!out.flush().ok() || ::fsync(fd) != 0) return "storage_unavailable";
  if (out.hex() != want_sha256) return "checksum_mismatch";
  return "";
}

// The file the archive arrives in: created new, private.
Result<proc::Fd> open_arriving(const fs::path& file) {
  proc::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || ::fchmod(fd.get(), 0600) != 0) return fail("create {}: {}", file.string(), proc::errno_text(errno));
  return fd;
}

// Renames the arrived archive to its name and syncs the directory.
bool publish(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  proc::Fd dir(::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && ::fsync(dir.get()) == 0;
}

// The extractor's outcome as a receipt code; empty when the kit is in place.
asio::awaitable<std::string> extract(const fs::path& dir, const std::string& folder, const Limits& limits) {
  const auto ex = co_await asio::this_coro::executor;
  proc::Command cmd = archive::python({"-I", "-c", std::string(archive::extractor_script()), dir.string(), folder},
                                      limits.python_path);
  cmd.group = proc::Group::new_group;
  cmd.kill_on_drop = proc::KillOnDrop::group;
  auto spawned = proc::spawn(ex, cmd);
  if (!spawned.ok()) co_return "python_unavailable";
  proc::Child child = std::move(spawned).value();
  auto waited = co_await child.wait_for(limits.extraction);
  if (!waited.ok()) co_return "python_unavailable";
  if (!waited.value()) {
    (void)child.signal_group(SIGKILL);
    (void)child.kill(SIGKILL);
    (void)co_await child.wait_for(std::chrono::seconds(5));
    co_return "extraction_timeout";
  }
  const proc::ExitStatus st = *waited.value();
  if (st.code() == 0) co_return "";
  if (st.code() == 78) co_return "python_version_required";
  co_return "unsafe_archive";
}

asio::awaitable<void> start(const Request& req, const std::string& address, const Ctx& ctx,
                            const outbox::Sender& sender, const Limits& limits) {
  const std::string& id = req.request_id;
  // Admission.
  fs::path root = ctx.paths.dir() / "cookbooks";
  if (!store::private_dir(root).ok()) co_return refuse(sender, id, "storage_unavailable");
  std::error_code ec;
  root = fs::canonical(root, ec);
  if (ec) co_return refuse(sender, id, "unknown_execution");
  const fs::path dir = store::path(root, req);
  json::Json receipt;
  // This node's own from before its receipt exists until its supervisor ends.
  std::shared_ptr<staging::Claim> claim;
  {
    auto held = store::lock(root, limits.store);
    if (!held.ok()) co_return refuse(sender, id, held.error());
    if (exists_no_follow(dir)) {
      auto existing = store::read(dir, limits.store);
      if (!existing.ok()) co_return refuse(sender, id, existing.error());
      const json::Json& r = existing.value();
      tidy_interrupted(root, dir, r);
      const bool same = r.is_object() && r.contains("fingerprint") && r["fingerprint"].is_string() &&
                        r["fingerprint"].get<std::string>() == req.fingerprint();
      if (same) co_return answer(sender, id, r);
      co_return refuse(sender, id, "execution_conflict");
    }
    if (!store::private_dir(dir.parent_path()).ok() || !store::private_dir(dir).ok())
      co_return refuse(sender, id, "storage_unavailable");
    claim = std::make_shared<staging::Claim>(dir);
    receipt = store::initial(req);
    if (!store::write(dir / "receipt.json", receipt).ok()) co_return refuse(sender, id, "storage_unavailable");
  }

  // Preparation.
  Staging staging{dir};
  std::string code;
  {
    // The file is created here, so that a start ended meanwhile (which
    // removes the staging) never leaves it behind; the download owns its
    // descriptor until it returns.
    const fs::path arriving = atomic::temp_path(dir / "archive.zip");
    auto opened = open_arriving(arriving);
    if (!opened.ok()) {
      code = "storage_unavailable";
    } else {
      auto fetch = [fd = std::move(opened).value(), arriving, address, want = req.start->archive_sha256, limits,
                    abandon = staging.abandon] {
        return fetch_archive(fd.get(), arriving, address, want, limits, abandon.get());
      };
      code = co_await rt::blocking(std::move(fetch));
      if (code.empty() && !publish(arriving, dir / "archive.zip")) code = "storage_unavailable";
    }
  }
  if (code.empty()) code = co_await extract(dir, req.kit_folder(), limits);
  if (!code.empty()) {
    (void)staging::remove(dir);
    staging.armed = false;
    auto failed = store::fail(dir, std::move(receipt), code);
    if (!failed.ok()) co_return refuse(sender, id, failed.error());
    co_return answer(sender, id, failed.value());
  }

  // Execution: from here on the staging belongs to the supervisor.
  staging.armed = false;
  json::Json kit = json::Json::object();
  kit["action"] = req.start->action;
  kit["answers"] = req.start->answers;
  kit["digest"] = req.start->digest ? json::Json(*req.start->digest) : json::Json(nullptr);
  kit["expected"] = json::Json{{"api_url", req.expected.api_url},
                               {"user_id", req.expected.user_id},
                               {"tenant_id", req.expected.tenant_id},
                               {"device_id", req.expected.device_id}};
  if (!store::write(dir / "kit-request.json", kit).ok()) co_return refuse(sender, id, "storage_unavailable");
  const fs::path runner = dir / "runner.py";
  if (!atomic::replace(runner, archive::supervisor_script(), 0600, true).ok())
    co_return refuse(sender, id, "storage_unavailable");
  const auto ex = co_await asio::this_coro::executor;
  auto spawned = proc::spawn(ex, archive::python({"-I", runner.string(), dir.string(), root.string()}, limits.python_path));
  if (!spawned.ok()) {
    auto failed = store::fail(dir, std::move(receipt), "python_unavailable");
    if (!failed.ok()) co_return refuse(sender, id, failed.error());
    co_return answer(sender, id, failed.value());
  }
  // The supervisor runs on its own; a task of its own only reaps it, and
  // keeps the execution this node's own until then.
  auto child = std::make_shared<proc::Child>(std::move(spawned).value());
  (void)rt::spawn(
      ex, [child, claim]() -> asio::awaitable<void> { (void)co_await child->wait(); }, "cookbook supervisor");
  answer(sender, id, receipt);
}

asio::awaitable<void> status_or_cancel(const Request& req, const Ctx& ctx, const outbox::Sender& sender,
                                       const Limits& limits) {
  const std::string& id = req.request_id;
  std::error_code ec;
  const fs::path root = fs::canonical(ctx.paths.dir() / "cookbooks", ec);
  if (ec) co_return refuse(sender, id, "unknown_execution");
  const fs::path dir = store::path(root, req);
  auto read = store::read(dir, limits.store);
  if (!read.ok()) co_return refuse(sender, id, read.error());
  json::Json& receipt = read.value();
  tidy_interrupted(root, dir, receipt);
  if (req.operation == "cancel" && receipt.is_object()) {
    auto state = receipt.find("state");
    const bool live = state != receipt.end() && state->is_string() &&
                      (*state == "running" || *state == "preparing" || *state == "uncertain");
    if (live && !atomic::replace(dir / "cancel", "cancel", 0600, true).ok())
      co_return refuse(sender, id, "storage_unavailable");
  }
  answer(sender, id, receipt);
}

}  // namespace

asio::awaitable<void> handle(json::Json frame, std::string text, Ctx ctx, outbox::Sender sender,
                             std::string presence_url, Limits limits) {
  // 1. A frame without a usable request id gets no answer at all.
  if (!frame.is_object()) co_return;
  auto rid = frame.find("request_id");
  if (rid == frame.end() || !rid->is_string() || !request::identifier(rid->get_ref<const std::string&>())) co_return;
  const std::string id = rid->get<std::string>();
  // 2. The size.
  if (json::compact(frame).size() > kMaxFrame) co_return refuse(sender, id, "request_too_large");
  // 3. The strict reader (a repeated key is refused too).
  if (!text.empty() && !json::parse(text, json::ParseOptions{true}).ok())
    co_return refuse(sender, id, "invalid_request");
  auto read = Request::read(frame);
  if (!read.ok()) co_return refuse(sender, id, "invalid_request");
  const Request req = std::move(read).value();
  // 4. Bound to this service and device.
  const auto checked = req.validate(presence_url);
  if (!checked.ok()) co_return refuse(sender, id, checked.code());
  // 5. By operation.
  if (req.operation == "capabilities") {
    const json::Json caps = json::Json{{"protocol", 1}, {"state", "ready"}, {"radi_version", DEZA_VEZI_VERSION}};
    co_return answer(sender, id, caps);
  }
  if (req.operation == "start") co_return co_await start(req, checked.address(), ctx, sender, limits);
  co_await status_or_cancel(req, ctx, sender, limits);
}

void install(Limits limits) {
  auto shared = std::make_shared<const Limits>(std::move(limits));
  (void)client::handlers::set_task("cookbook_request", [shared](client::TaskInput in) -> asio::awaitable<void> {
    return handle(std::move(in.frame), std::move(in.text), std::move(in.ctx), std::move(in.sender),
                  std::move(in.url), *shared);
  });
}

}  // namespace reda_vovu_zira::ws::cookbook
