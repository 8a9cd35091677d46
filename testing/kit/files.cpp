/*
 * Serves named byte blobs over the test Service. put and remove edit a mutex-guarded map of
 * shared, immutable strings, and one GET route under the prefix answers a name with its current
 * bytes as octet-stream, or 404; url builds the address a client fetches.
 */
#include "testkit/files.hpp"

namespace testkit {

FileRoutes::FileRoutes(Service& service, std::string prefix) : service_(service), prefix_(std::move(prefix)) {
  // The handler captures the store handle rather than this, and holds the lock only long enough to
  // take the shared pointer, so a put racing a request replaces the entry without touching the
  // bytes being answered.
  service_.route("GET", prefix_ + "/{name}", [store = store_](const HttpRequest& req) {
    std::shared_ptr<const std::string> file;
    {
      std::lock_guard lock(store->mutex);
      auto it = store->files.find(req.params.at("name"));
      if (it != store->files.end()) file = it->second;
    }
    if (!file) return HttpResponse::text(404, "not found");
    HttpResponse r;
    r.status = 200;
    r.body = *file;
    r.content_type = "application/octet-stream";
    return r;
  });
}

void FileRoutes::put(const std::string& name, std::string bytes) {
  std::lock_guard lock(store_->mutex);
  store_->files[name] = std::make_shared<const std::string>(std::move(bytes));
}

void FileRoutes::remove(const std::string& name) {
  std::lock_guard lock(store_->mutex);
  store_->files.erase(name);
}

std::string FileRoutes::url(const std::string& name) const { return service_.base_url() + prefix_ + "/" + name; }

}  // namespace testkit
