#include "keychain.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "host/library.hpp"
#include "utf8.hpp"

// Calls go through the table of functions opened at run time, never the
// library's own symbols (the program does not link it).
#undef g_object_ref

namespace reda_vovu_zira::keychain {
namespace {

// The Secret Service client library and the GLib family under it are opened
// on the first keychain call, not at program start: most commands never use
// the keychain, and the program starts and runs without them.
#define DV_KEYCHAIN_FUNCTIONS(X) \
  X(g_object_unref) \
  X(g_object_ref) \
  X(g_clear_error) \
  X(g_error_copy) \
  X(g_error_free) \
  X(g_dbus_error_strip_remote_error) \
  X(g_main_context_new) \
  X(g_main_context_push_thread_default) \
  X(g_main_context_pop_thread_default) \
  X(g_main_context_iteration) \
  X(g_main_context_unref) \
  X(g_cancellable_new) \
  X(g_cancellable_cancel) \
  X(g_timeout_source_new) \
  X(g_source_set_callback) \
  X(g_source_attach) \
  X(g_source_destroy) \
  X(g_source_unref) \
  X(g_bus_get) \
  X(g_bus_get_finish) \
  X(g_dbus_connection_set_exit_on_close) \
  X(g_hash_table_new) \
  X(g_hash_table_insert) \
  X(g_hash_table_unref) \
  X(g_str_hash) \
  X(g_str_equal) \
  X(g_list_append) \
  X(g_list_free) \
  X(g_list_free_full) \
  X(g_io_error_quark) \
  X(g_spawn_error_quark) \
  X(g_spawn_exit_error_quark) \
  X(g_dbus_error_quark) \
  X(secret_service_get_type) \
  X(secret_service_open) \
  X(secret_service_open_finish) \
  X(secret_collection_for_alias) \
  X(secret_collection_for_alias_finish) \
  X(secret_collection_get_locked) \
  X(secret_service_unlock) \
  X(secret_service_unlock_finish) \
  X(secret_collection_search) \
  X(secret_collection_search_finish) \
  X(secret_item_get_locked) \
  X(secret_item_get_secret) \
  X(secret_item_load_secret) \
  X(secret_item_load_secret_finish) \
  X(secret_value_get) \
  X(secret_value_unref) \
  X(secret_value_new) \
  X(secret_service_store) \
  X(secret_service_store_finish) \
  X(secret_item_delete) \
  X(secret_item_delete_finish) \
  X(secret_error_get_quark)

struct ClientLibrary {
#define X(name) decltype(&::name) name = nullptr;
  DV_KEYCHAIN_FUNCTIONS(X)
#undef X
};

// Opens `soname` and finds every function the keychain calls.
Result<ClientLibrary> open_client(const char* soname) {
  // Kept open for the life of the process: GLib cannot be unloaded safely.
  return host::open_table<ClientLibrary>(
      soname, "the Secret Service client library", [](ClientLibrary& api, void* handle, const char*& missing) {
#define X(name) host::bind_function(api.name, handle, #name, missing);
        DV_KEYCHAIN_FUNCTIONS(X)
#undef X
      });
}

const Result<ClientLibrary>& client() {
  static const Result<ClientLibrary> loaded = open_client(kClientLibrary);
  return loaded;
}

// The loaded library; only after client() succeeded.
const ClientLibrary& lib() { return *client(); }


// Owned reference to a GObject-derived value, dropped with g_object_unref.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() { reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_ != nullptr) lib().g_object_unref(p_);
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// Owned GError.
class Err {
 public:
  Err() = default;
  ~Err() { lib().g_clear_error(&e_); }
  Err(const Err&) = delete;
  Err& operator=(const Err&) = delete;
  GError** out() { return &e_; }
  GError* get() const { return e_; }
  explicit operator bool() const { return e_ != nullptr; }

 private:
  GError* e_ = nullptr;
};

// The error's message without the "GDBus.Error:name: " prefix of remote errors.
std::string message_of(const GError* e) {
  if (e == nullptr) return "unknown error";
  GError* copy = lib().g_error_copy(e);
  lib().g_dbus_error_strip_remote_error(copy);
  std::string text = copy->message != nullptr ? copy->message : "unknown error";
  lib().g_error_free(copy);
  return text;
}

Error no_access(std::string_view reason) { return fail("Couldn't access platform storage: {}", reason); }

// Whether the client library could be opened; every call checks it first.
Status have_client() {
  if (!client().ok()) return no_access(client().error());
  return {};
}

// Failures that mean the Secret Service cannot be used at all (as opposed to
// a refusal of one operation).
bool is_access_failure(const GError* e) {
  if (e->domain == lib().g_io_error_quark() || e->domain == lib().g_spawn_error_quark() || e->domain == lib().g_spawn_exit_error_quark()) return true;
  if (e->domain == lib().secret_error_get_quark()) return e->code == SECRET_ERROR_IS_LOCKED;
  if (e->domain == lib().g_dbus_error_quark()) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  return false;
}

std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// The pending result of one asynchronous step. Heap-allocated so that a step
// abandoned after its deadline can leave it behind for a late completion.
struct Slot {
  GAsyncResult* result = nullptr;
};

void on_ready(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  static_cast<Slot*>(data)->result = static_cast<GAsyncResult*>(lib().g_object_ref(result));
}

// One keychain call: a private main context made the thread default for the
// call's duration, one cancellable shared by every step, and a deadline that
// cancels it. Every libsecret step runs asynchronously on this context, so
// completions, the deadline and cancellation are all handled on the calling
// thread; no helper thread is needed and none can outlive the call.
class Call {
 public:
  explicit Call(const Limits& limits)
      : limits_(limits), ctx_(lib().g_main_context_new()), cancel_(lib().g_cancellable_new()) {
    lib().g_main_context_push_thread_default(ctx_);
    deadline_ = lib().g_timeout_source_new(static_cast<guint>(std::max<long long>(limits.call_timeout.count(), 0)));
    lib().g_source_set_callback(deadline_, &Call::on_deadline, this, nullptr);
    lib().g_source_attach(deadline_, ctx_);
  }

  ~Call() {
    for (GSource* s : {deadline_, grace_}) {
      if (s != nullptr) {
        lib().g_source_destroy(s);
        lib().g_source_unref(s);
      }
    }
    if (abandoned_) {
      // A step still owns a pending completion aimed at this context; the
      // context is never iterated again, so leaving it behind keeps that safe.
      lib().g_main_context_pop_thread_default(ctx_);
      return;
    }
    // Let libsecret and GDBus release what they queued on this context.
    for (int i = 0; i < 1000 && lib().g_main_context_iteration(ctx_, FALSE); ++i) {
    }
    lib().g_main_context_pop_thread_default(ctx_);
    lib().g_object_unref(cancel_);
    lib().g_main_context_unref(ctx_);
  }

  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* cancellable() const { return cancel_; }

  // Starts one step with start(callback, user_data) and runs the context
  // until it completes. Returns the (owned) result, or nullptr when the step
  // was abandoned after the deadline and grace.
  template <typename Start>
  GAsyncResult* step(Start&& start) {
    if (abandoned_ || timed_out_) return nullptr;
    auto* slot = new Slot();
    start(&on_ready, static_cast<gpointer>(slot));
    while (slot->result == nullptr && !abandoned_) lib().g_main_context_iteration(ctx_, TRUE);
    if (slot->result == nullptr) return nullptr;  // slot left to the late completion
    GAsyncResult* r = slot->result;
    delete slot;
    return r;
  }

  bool timed_out() const { return timed_out_; }

  Error timeout_error() const {
    return no_access(fmt::format("the Secret Service did not answer within {}", describe(limits_.call_timeout)));
  }

  // The error of a failed step: the time-out when the deadline passed,
  // otherwise the Secret Service client's own text.
  Error error_of(const GError* e, bool while_connecting) const {
    if (timed_out_) return timeout_error();
    if (while_connecting || is_access_failure(e)) return no_access(message_of(e));
    return fail("Secret Service failure: {}", message_of(e));
  }

 private:
  static gboolean on_deadline(gpointer data) {
    auto* self = static_cast<Call*>(data);
    self->timed_out_ = true;
    lib().g_cancellable_cancel(self->cancel_);
    self->grace_ = lib().g_timeout_source_new(static_cast<guint>(std::max<long long>(self->limits_.cancel_grace.count(), 0)));
    lib().g_source_set_callback(self->grace_, &Call::on_grace, self, nullptr);
    lib().g_source_attach(self->grace_, self->ctx_);
    lib().g_source_unref(self->deadline_);
    self->deadline_ = nullptr;
    return G_SOURCE_REMOVE;
  }

  static gboolean on_grace(gpointer data) {
    auto* self = static_cast<Call*>(data);
    self->abandoned_ = true;
    lib().g_source_unref(self->grace_);
    self->grace_ = nullptr;
    return G_SOURCE_REMOVE;
  }

  Limits limits_;
  GMainContext* ctx_;
  GCancellable* cancel_;
  GSource* deadline_ = nullptr;
  GSource* grace_ = nullptr;
  bool timed_out_ = false;
  bool abandoned_ = false;
};

// A text that may name an entry or be stored: D-Bus strings are UTF-8
// without NUL characters.
Status check_text(std::string_view what, std::string_view v) {
  if (v.find('\0') != std::string_view::npos) return fail("Value of '{}' is invalid: it contains a NUL character", what);
  if (!utf8::valid(v))
    return fail("Value of '{}' is invalid: it is not valid UTF-8", what);
  return {};
}

// Without DBUS_SESSION_BUS_ADDRESS and without the per-user bus socket the
// client would try to autolaunch a bus through an X11 helper; there is no
// bus to reach then, so say so at once.
Status check_bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return {};
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') {
    struct stat st {};
    std::string bus = std::string(runtime) + "/bus";
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return {};
  }
  return no_access("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
}

// The entry as the Secret Service sees it: an open store and the lookup
// attributes of one item.
struct Entry {
  std::string service;
  std::string account;
  Ref<GDBusConnection> bus;
  Ref<SecretService> store;
  GHashTable* attributes = nullptr;

  Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() {
    if (attributes != nullptr) lib().g_hash_table_unref(attributes);
  }
};

// Opens the Secret Service store and prepares the entry without touching it.
Status open_entry(Call& call, Entry& entry, std::string_view service, std::string_view account) {
  DV_TRY(check_text("service", service));
  DV_TRY(check_text("account", account));
  DV_TRY(check_bus_present());
  entry.service = std::string(service);
  entry.account = std::string(account);

  GAsyncResult* r = call.step([&](GAsyncReadyCallback cb, gpointer data) {
    lib().g_bus_get(G_BUS_TYPE_SESSION, call.cancellable(), cb, data);
  });
  if (r == nullptr) return call.timeout_error();
  Err err;
  entry.bus = Ref<GDBusConnection>(lib().g_bus_get_finish(r, err.out()));
  lib().g_object_unref(r);
  if (!entry.bus) return call.error_of(err.get(), true);
  // The shared session connection would otherwise raise SIGTERM in this
  // process when the bus goes away.
  lib().g_dbus_connection_set_exit_on_close(entry.bus.get(), FALSE);

  r = call.step([&](GAsyncReadyCallback cb, gpointer data) {
    lib().secret_service_open(lib().secret_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, call.cancellable(), cb, data);
  });
  if (r == nullptr) return call.timeout_error();
  entry.store = Ref<SecretService>(lib().secret_service_open_finish(r, err.out()));
  lib().g_object_unref(r);
  if (!entry.store) return call.error_of(err.get(), true);

  entry.attributes = lib().g_hash_table_new(lib().g_str_hash, lib().g_str_equal);
  lib().g_hash_table_insert(entry.attributes, const_cast<char*>("service"), entry.service.data());
  lib().g_hash_table_insert(entry.attributes, const_cast<char*>("username"), entry.account.data());
  return {};
}

// The default collection, unlocked; none when the service has no default
// collection. A collection that stays locked (the unlock prompt failed or was
// dismissed) is an error, never "no entry".
Result<Ref<SecretCollection>> default_collection(Call& call, Entry& entry) {
  GAsyncResult* r = call.step([&](GAsyncReadyCallback cb, gpointer data) {
    lib().secret_collection_for_alias(entry.store.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                call.cancellable(), cb, data);
  });
  if (r == nullptr) return call.timeout_error();
  Err err;
  Ref<SecretCollection> coll(lib().secret_collection_for_alias_finish(r, err.out()));
  lib().g_object_unref(r);
  if (err) return call.error_of(err.get(), false);
  if (!coll || lib().secret_collection_get_locked(coll.get()) == FALSE) return coll;

  GList* objects = lib().g_list_append(nullptr, coll.get());
  r = call.step([&](GAsyncReadyCallback cb, gpointer data) {
    lib().secret_service_unlock(entry.store.get(), objects, call.cancellable(), cb, data);
  });
  lib().g_list_free(objects);
  if (r == nullptr) return call.timeout_error();
  GList* unlocked = nullptr;
  gint count = lib().secret_service_unlock_finish(entry.store.get(), r, &unlocked, err.out());
  lib().g_object_unref(r);
  lib().g_list_free_full(unlocked, lib().g_object_unref);
  if (err) return call.error_of(err.get(), false);
  if (count <= 0) return no_access("the default keychain collection is locked");
  return coll;
}

// The items of the default collection that carry the entry's attributes.
Result<GList*> find_items(Call& call, Entry& entry, SecretCollection* coll, bool load_secrets) {
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  GAsyncResult* r = call.step([&](GAsyncReadyCallback cb, gpointer data) {
    lib().secret_collection_search(coll, nullptr, entry.attributes, flags, call.cancellable(), cb, data);
  });
  if (r == nullptr) return call.timeout_error();
  Err err;
  GList* items = lib().secret_collection_search_finish(coll, r, err.out());
  lib().g_object_unref(r);
  if (err) {
    lib().g_list_free_full(items, lib().g_object_unref);
    return call.error_of(err.get(), false);
  }
  return items;
}

struct Items {
  GList* list = nullptr;
  ~Items() { lib().g_list_free_full(list, lib().g_object_unref); }
};

}  // namespace

Result<std::optional<std::string>> read(std::string_view service, std::string_view account, const Limits& limits) {
  DV_TRY(have_client());
  Call call(limits);
  Entry entry;
  DV_TRY(open_entry(call, entry, service, account));
  DV_TRY_ASSIGN(Ref<SecretCollection> coll, default_collection(call, entry));
  if (!coll) return std::optional<std::string>{};
  Items items;
  DV_TRY_ASSIGN(items.list, find_items(call, entry, coll.get(), true));
  if (items.list == nullptr) return std::optional<std::string>{};

  auto* item = static_cast<SecretItem*>(items.list->data);
  if (lib().secret_item_get_locked(item) != FALSE) return no_access("the keychain entry is locked");
  SecretValue* value = lib().secret_item_get_secret(item);
  if (value == nullptr) {
    GAsyncResult* r = call.step([&](GAsyncReadyCallback cb, gpointer data) {
      lib().secret_item_load_secret(item, call.cancellable(), cb, data);
    });
    if (r == nullptr) return call.timeout_error();
    Err err;
    gboolean ok = lib().secret_item_load_secret_finish(item, r, err.out());
    lib().g_object_unref(r);
    if (!ok) return call.error_of(err.get(), false);
    value = lib().secret_item_get_secret(item);
    if (value == nullptr) return fail("Secret Service failure: the entry's secret could not be loaded");
  }
  gsize length = 0;
  const gchar* bytes = lib().secret_value_get(value, &length);
  std::optional<std::string> out;
  if (utf8::valid(std::string_view(bytes, length))) out.emplace(bytes, length);
  lib().secret_value_unref(value);  // libsecret wipes its copy
  if (!out) return fail("Password data is not valid UTF-8");
  return out;
}

Status write(std::string_view service, std::string_view account, std::string_view secret, const Limits& limits) {
  DV_TRY(check_text("secret", secret));
  DV_TRY(have_client());
  Call call(limits);
  Entry entry;
  DV_TRY(open_entry(call, entry, service, account));
  std::string label = fmt::format("{} ({})", entry.account, entry.service);
  SecretValue* value = lib().secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
  GAsyncResult* r = call.step([&](GAsyncReadyCallback cb, gpointer data) {
    lib().secret_service_store(entry.store.get(), nullptr, entry.attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                         call.cancellable(), cb, data);
  });
  lib().secret_value_unref(value);
  if (r == nullptr) return call.timeout_error();
  Err err;
  gboolean ok = lib().secret_service_store_finish(entry.store.get(), r, err.out());
  lib().g_object_unref(r);
  if (!ok) return call.error_of(err.get(), false);
  return {};
}

Status delete_entry(std::string_view service, std::string_view account, const Limits& limits) {
  DV_TRY(have_client());
  Call call(limits);
  Entry entry;
  DV_TRY(open_entry(call, entry, service, account));
  DV_TRY_ASSIGN(Ref<SecretCollection> coll, default_collection(call, entry));
  if (!coll) return {};
  Items items;
  DV_TRY_ASSIGN(items.list, find_items(call, entry, coll.get(), false));
  for (GList* l = items.list; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    GAsyncResult* r = call.step([&](GAsyncReadyCallback cb, gpointer data) {
      lib().secret_item_delete(item, call.cancellable(), cb, data);
    });
    if (r == nullptr) return call.timeout_error();
    Err err;
    gboolean ok = lib().secret_item_delete_finish(item, r, err.out());
    lib().g_object_unref(r);
    if (!ok) return call.error_of(err.get(), false);
  }
  return {};
}

}  // namespace reda_vovu_zira::keychain

namespace reda_vovu_zira::keychain {

Status load_client(const char* soname) {
  if (std::string_view(soname) == kClientLibrary) {
    if (!client().ok()) return fail("{}", client().error());
    return {};
  }
  auto opened = open_client(soname);
  if (!opened.ok()) return std::move(opened).take_error();
  return {};
}

}  // namespace reda_vovu_zira::keychain
