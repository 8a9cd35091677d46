/*
 * Runs a private D-Bus session bus for tests, optionally with gnome-keyring-daemon serving an
 * unlocked login collection on it. The constructor writes a bus config into its own directory,
 * starts dbus-daemon, reads the address it prints and connects a GDBus control connection; for an
 * unlocked keyring it then starts the daemon, feeds it a password on stdin and polls over the
 * control connection until the default alias names a collection. env() gives the variables that
 * point a child at this bus and at a private home, and secret_tool, lookup and count run the CLI
 * with them. The destructor closes the GDBus connections, then stops and reaps the keyring and the
 * bus. SilentSocket is a listening Unix socket that never accepts.
 */
#include "testkit/secret_service.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testkit {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Walks PATH one colon-separated entry at a time and reports whether any directory holds an
// executable of that name. An unset PATH falls back to /usr/bin:/bin, and empty entries are
// skipped rather than meaning the current directory; start <= size lets a trailing colon yield one
// last empty entry, which is skipped too.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find(':', start);
    std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// The inherited environment with some entries replaced or removed.
std::vector<std::string> child_env(const std::vector<std::string>& set, const std::vector<std::string>& unset) {
  // A map makes a later entry replace an earlier one with the same name and yields the result
  // sorted by name; environ entries without '=' are dropped.
  std::map<std::string, std::string> m;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string s = *e;
    auto eq = s.find('=');
    if (eq != std::string::npos) m[s.substr(0, eq)] = s.substr(eq + 1);
  }
  // Removals run before additions, so a name that is both unset and set ends up set.
  for (auto& u : unset) m.erase(u);
  for (auto& s : set) {
    auto eq = s.find('=');
    m[s.substr(0, eq)] = s.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (auto& [k, v] : m) out.push_back(k + "=" + v);
  return out;
}

// Spawns a background program. stdin_fd/stdout_fd of -1 mean /dev/null;
// stderr goes to log_path.
pid_t spawn_bg(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd, int stdout_fd,
               const fs::path& log_path) {
  // The file actions run in the child before exec, in order: stdin from the given fd or /dev/null,
  // stdout from the given fd or otherwise appended to the log, and stderr always appended to the
  // log, which is created with mode 0600.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  // SIGPIPE goes back to its default in the child, because a signal the parent ignores stays
  // ignored across exec.
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  // Copies give mutable buffers for the char* arrays posix_spawnp takes; they only need to live
  // until the call returns, since the child has its own copy by then.
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> args, envp;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0] and reports failure in its return value, not in errno.
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Stops one of our own children: SIGTERM, up to 5 s, then SIGKILL; reaps it.
void stop_child(pid_t& pid) {
  // A non-positive pid means no child, and the pid is set to -1 at the end, so a second call does
  // nothing.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int st = 0;
  while (true) {
    // Polls every 10 ms with WNOHANG; a waitpid error other than EINTR, such as a child already
    // reaped elsewhere, also ends the wait.
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      // After SIGKILL the wait blocks and is retried only on EINTR.
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid = -1;
}

// Returns the first line read from fd without its newline, or an empty string when the limit
// passes, or EOF or an error comes before a newline; bytes after the newline are discarded.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = Clock::now() + limit;
  while (out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // poll waits at most the time left, so the whole call stays within the limit; EINTR retries
    // with the remainder recomputed.
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[512];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  auto nl = out.find('\n');
  return nl == std::string::npos ? std::string() : out.substr(0, nl);
}

// Drops every method call that reaches the connection: its callers get no answer.
GDBusMessage* drop_calls(GDBusConnection* /*c*/, GDBusMessage* msg, gboolean incoming, gpointer /*data*/) {
  // A GDBus filter drops a message by unreffing it and returning null. Only incoming method calls
  // are dropped; replies and signals pass, so the name stays owned while each caller waits until
  // its own timeout.
  if (incoming != FALSE && g_dbus_message_get_message_type(msg) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(msg);
    return nullptr;
  }
  return msg;
}

// Opens a new connection to the given address rather than the shared session bus; the message-bus
// flag makes GDBus register with the bus, so the connection gets a unique name and can own names.
GDBusConnection* connect_private(const std::string& address) {
  GError* err = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
  if (c == nullptr) {
    std::string m = err->message;
    g_error_free(err);
    throw std::runtime_error("connect to test bus: " + m);
  }
  // Ensures that a bus closing under the connection does not end the test process.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

}  // namespace

// Returns the first of the three programs the bus needs that is not on PATH, so a test can skip
// naming it; nullopt when all are present.
std::optional<std::string> SecretServiceBus::missing_program() {
  for (const char* p : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"})
    if (!on_path(p)) return std::string(p);
  return std::nullopt;
}

SecretServiceBus::SecretServiceBus(Keyring keyring) {
  // home and run live in the temporary directory; run becomes XDG_RUNTIME_DIR and gets mode 0700,
  // as the XDG base directory spec asks of a runtime directory.
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "run");
  fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  fs::path socket = dir_.path() / "run" / "bus";
  // No service directories: nothing on this bus is ever activated, so a
  // missing service or prompter fails at once instead of starting a program.
  write_file(dir_ / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:path=" + socket.string() + "</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "    <allow own=\"*\"/>\n"
             "  </policy>\n"
             "</busconfig>\n");
  // The address comes through a close-on-exec pipe whose write end is dup2'd onto the daemon's
  // stdout (the copy loses close-on-exec). The parent closes its own write end at once, so
  // read_line sees EOF if the daemon dies without printing.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  bus_pid_ = spawn_bg({"dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string(), "--print-address=1"},
                      child_env({}, {}), -1, out[1], dir_ / "bus.log");
  ::close(out[1]);
  // Up to 10 s for the daemon to print its address. An empty result means it failed: the daemon is
  // stopped and the bus log's text goes into the exception.
  address_ = read_line(out[0], std::chrono::seconds(10));
  ::close(out[0]);
  if (address_.empty()) {
    stop_child(bus_pid_);
    throw std::runtime_error("dbus-daemon did not print its address: " + read_file(dir_ / "bus.log"));
  }
  control_ = connect_private(address_);

  // Only the unlocked variant starts a keyring, so otherwise nothing owns the Secret Service name;
  // serve_silent_secret_service requires exactly that.
  if (keyring == Keyring::unlocked) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The daemon gets this bus's variables and its private home, with DISPLAY and WAYLAND_DISPLAY
    // removed, and its stdin is the read end of the pipe the password is written into.
    keyring_pid_ = spawn_bg({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                            child_env(env(), {"DISPLAY", "WAYLAND_DISPLAY"}), in[0], -1, dir_ / "keyring.log");
    ::close(in[0]);
    const std::string password = "test-keyring-password";
    // Closing the write end after the password gives the daemon EOF on stdin; a short or failed
    // write is not checked.
    ssize_t n = ::write(in[1], password.data(), password.size());
    (void)n;
    ::close(in[1]);
    wait_for_keyring();
  }
}

// Teardown runs in reverse order of set-up: the GDBus connections first, then the keyring daemon,
// then the bus daemon.
SecretServiceBus::~SecretServiceBus() {
  if (silent_ != nullptr) {
    g_dbus_connection_close_sync(silent_, nullptr, nullptr);
    g_object_unref(silent_);
  }
  if (control_ != nullptr) {
    g_dbus_connection_close_sync(control_, nullptr, nullptr);
    g_object_unref(control_);
  }
  if (keyring_paused_) resume_keyring();  // a stopped daemon would not hear its SIGTERM
  stop_child(keyring_pid_);
  stop_child(bus_pid_);
}

// SIGSTOP freezes the daemon while it keeps the name, so clients' calls hang until resume_keyring.
// The flag lets the destructor resume it before sending SIGTERM.
void SecretServiceBus::pause_keyring() {
  if (keyring_pid_ <= 0) throw std::runtime_error("no keyring daemon runs on this bus");
  if (::kill(keyring_pid_, SIGSTOP) != 0) throw std::runtime_error(std::string("SIGSTOP: ") + std::strerror(errno));
  keyring_paused_ = true;
}

void SecretServiceBus::resume_keyring() {
  if (keyring_pid_ <= 0) throw std::runtime_error("no keyring daemon runs on this bus");
  if (::kill(keyring_pid_, SIGCONT) != 0) throw std::runtime_error(std::string("SIGCONT: ") + std::strerror(errno));
  keyring_paused_ = false;
}

// Everything a child needs to reach this bus, and to keep its keyring and config files under the
// temporary home instead of the real user's.
std::vector<std::string> SecretServiceBus::env() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + address_,
          "HOME=" + (dir_ / "home").string(),
          "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
          "XDG_DATA_HOME=" + (dir_ / "home" / ".local" / "share").string(),
          "XDG_CONFIG_HOME=" + (dir_ / "home" / ".config").string()};
}

// Calls a one-string-argument method on the control connection, with a 5 s timeout and no
// auto-start, and returns the reply's first value as text: a boolean as "true" or "false", a
// string or object path as it is, and any other type as an empty string. A failed call throws,
// naming the method.
std::string SecretServiceBus::call_bus_string(const char* dest, const char* path, const char* iface,
                                              const char* method, const std::string& arg) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(control_, dest, path, iface, method, g_variant_new("(s)", arg.c_str()),
                                                nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &err);
  if (reply == nullptr) {
    std::string m = err->message;
    g_error_free(err);
    throw std::runtime_error(std::string(method) + ": " + m);
  }
  std::string out;
  GVariant* child = g_variant_get_child_value(reply, 0);
  if (g_variant_is_of_type(child, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(child) ? "true" : "false";
  else if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(child, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(child, nullptr);
  g_variant_unref(child);
  g_variant_unref(reply);
  return out;
}

void SecretServiceBus::wait_for_keyring() {
  auto deadline = Clock::now() + std::chrono::seconds(15);
  // The daemon takes its name first and creates the login collection next;
  // ready means the default alias names a collection.
  while (Clock::now() < deadline) {
    int st = 0;
    // A daemon that has exited is reaped here and its pid cleared, so the destructor does not
    // signal a pid that may since belong to another process.
    if (::waitpid(keyring_pid_, &st, WNOHANG) == keyring_pid_) {
      keyring_pid_ = -1;
      throw std::runtime_error("gnome-keyring-daemon exited: " + read_file(dir_ / "keyring.log"));
    }
    try {
      // Asking NameHasOwner first keeps ReadAlias from being sent to a name nobody owns yet; with
      // auto-start off, that call would only fail.
      if (call_bus_string("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          "org.freedesktop.secrets") == "true") {
        std::string alias = call_bus_string("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                            "org.freedesktop.Secret.Service", "ReadAlias", "default");
        // "/" is the empty object path, so an alias that resolves to it names no collection yet.
        if (!alias.empty() && alias != "/") return;
      }
    } catch (const std::runtime_error&) {
      // not ready yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("gnome-keyring-daemon did not provide an unlocked login collection: " +
                           read_file(dir_ / "keyring.log"));
}

void SecretServiceBus::lock_default_collection() {
  // Looks up the collection the default alias names, then asks the Secret Service to lock it;
  // "(^ao)" builds the array of object paths from the null-terminated string vector.
  std::string path = call_bus_string("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                     "org.freedesktop.Secret.Service", "ReadAlias", "default");
  const gchar* paths[] = {path.c_str(), nullptr};
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      control_, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
      g_variant_new("(^ao)", paths), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &err);
  if (reply == nullptr) {
    std::string m = err->message;
    g_error_free(err);
    throw std::runtime_error("Lock: " + m);
  }
  g_variant_unref(reply);
}

void SecretServiceBus::serve_silent_secret_service() {
  // Takes the Secret Service name on a second connection, so clients find the service but never
  // get an answer; the keyring must not already hold the name.
  if (keyring_pid_ > 0) throw std::runtime_error("the keyring already owns the Secret Service name");
  silent_ = connect_private(address_);
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(silent_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (reply == nullptr) {
    std::string m = err->message;
    g_error_free(err);
    throw std::runtime_error("RequestName: " + m);
  }
  g_variant_unref(reply);
  // From here on, incoming method calls on this connection are dropped, while replies and signals
  // still pass.
  g_dbus_connection_add_filter(silent_, drop_calls, nullptr, nullptr);
}

RunResult SecretServiceBus::secret_tool(const std::vector<std::string>& args, const std::string& stdin_text) const {
  // secret-tool runs against this bus with the display variables removed and a 15 s limit; a
  // non-zero exit shows up in the result's status.
  std::vector<std::string> argv{"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.env = env();
  opts.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  opts.stdin_text = stdin_text;
  opts.timeout_ms = 15000;
  return run(argv, opts);
}

std::optional<std::string> SecretServiceBus::lookup(const std::string& service, const std::string& account) const {
  auto r = secret_tool({"lookup", "service", service, "username", account});
  // A non-zero exit reads as no secret; otherwise the output is the secret exactly as secret-tool
  // printed it.
  if (r.status != 0) return std::nullopt;
  return r.out;
}

int SecretServiceBus::count(const std::string& service, const std::string& account) const {
  auto r = secret_tool({"search", "--all", "service", service, "username", account});
  // One "[/N]" header line per item, on either stream depending on the version.
  std::string text = "\n" + r.out + "\n" + r.err;
  int n = 0;
  // Each "\n[/" found counts one item. The "\n" prepended to the text lets a header on the very
  // first line count too, and each search restarts one character past the last match. For example,
  // two items on stdout and none on stderr give 2.
  for (std::size_t pos = 0; (pos = text.find("\n[/", pos)) != std::string::npos; ++pos) ++n;
  return n;
}

SilentSocket::SilentSocket() {
  fs::path p = dir_ / "silent.sock";
  // The socket is close-on-exec, so spawned children do not inherit the listener.
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The {} initializer zeroes sun_path, so copying at most size-1 bytes leaves it null-terminated.
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
    throw std::runtime_error("bind/listen failed");
  // Never accepted: the kernel completes connections into the backlog and
  // the peer waits for a greeting that never comes.
}

SilentSocket::~SilentSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// The address is in D-Bus form, so it can be handed out wherever a bus address is expected.
std::string SilentSocket::address() const { return "unix:path=" + (dir_ / "silent.sock").string(); }

}  // namespace testkit
