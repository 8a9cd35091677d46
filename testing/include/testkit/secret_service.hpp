// A private D-Bus session bus for keychain tests, optionally with a real
// gnome-keyring Secret Service whose login collection is created and unlocked
// in a private HOME, plus the faulty peers the bounded-wait tests need.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "testkit/testkit.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace testkit {

class SecretServiceBus {
 public:
  enum class Keyring {
    unlocked,  // gnome-keyring-daemon --unlock: the login collection is the default one, unlocked
    none,      // the bus alone: nothing owns org.freedesktop.secrets and nothing can be activated
  };

  // The first program the helper needs that is not installed, if any
  // (tests skip with it as the reason when run by hand).
  static std::optional<std::string> missing_program();

  // Starts the bus (and the keyring). Throws std::runtime_error on failure.
  explicit SecretServiceBus(Keyring keyring = Keyring::unlocked);
  ~SecretServiceBus();
  SecretServiceBus(const SecretServiceBus&) = delete;
  SecretServiceBus& operator=(const SecretServiceBus&) = delete;

  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // The environment entries that lead a child program to this bus and keyring.
  std::vector<std::string> env() const;

  // Runs secret-tool against this keyring.
  RunResult secret_tool(const std::vector<std::string>& args, const std::string& stdin_text = "") const;
  // The secret of the item with service/username attributes, via secret-tool; none when absent.
  std::optional<std::string> lookup(const std::string& service, const std::string& account) const;
  // How many items carry the service/username attributes, via secret-tool.
  int count(const std::string& service, const std::string& account) const;

  // Locks the default collection (unlocking it again needs a prompt, which
  // nothing on this bus can show).
  void lock_default_collection();

  // Takes org.freedesktop.secrets on this bus (Keyring::none only) and never
  // answers a call made to it.
  void serve_silent_secret_service();

  // Stops the keyring daemon where it stands (SIGSTOP), as a wedged daemon or
  // one waiting on an unlock prompt behaves: calls to the Secret Service wait
  // unanswered until resume_keyring lets it go on (SIGCONT).
  void pause_keyring();
  void resume_keyring();

 private:
  std::string call_bus_string(const char* dest, const char* path, const char* iface, const char* method,
                              const std::string& arg);
  void wait_for_keyring();

  TempDir dir_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  bool keyring_paused_ = false;
  GDBusConnection* control_ = nullptr;  // our own client connection to the bus
  GDBusConnection* silent_ = nullptr;   // owner of the silent Secret Service name
};

// A Unix socket that accepts connections and never says a word: a D-Bus
// address pointing at it makes the client wait in its handshake.
class SilentSocket {
 public:
  SilentSocket();
  ~SilentSocket();
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  std::string address() const;

 private:
  TempDir dir_;
  int fd_ = -1;
};

}  // namespace testkit
