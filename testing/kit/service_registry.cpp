/*
 * Serves fake package-registry answers through routes added to a test Service: npm-style
 * "/name/latest" and "/scope/name/latest", pypi-style "/pypi/name/json", and a fixed registry
 * document path. Answers live in a shared Impl guarded by one mutex, so tests may change them
 * while handlers run on the service's threads. Handlers hold only a weak pointer and answer 404
 * once the registry is destroyed. Request counts are not kept here but are recomputed from the
 * service's recorded HTTP requests on each call.
 */
#include "testkit/service_registry.hpp"

#include <map>
#include <mutex>

namespace testkit {

namespace json = reda_vovu_zira::json;

// mu guards the document and both tables. std::less<> lets the tables be searched without building
// a key string.
struct ServiceRegistry::Impl {
  std::mutex mu;
  HttpResponse document = HttpResponse::json(200, {{"agents", json::Json::array()}});
  std::map<std::string, HttpResponse, std::less<>> npm;
  std::map<std::string, HttpResponse, std::less<>> pypi;

  // Returns a copy made under the lock, so a later set_* call cannot change an answer already
  // handed out. An unknown package gives a 404 JSON error.
  HttpResponse answer(const std::map<std::string, HttpResponse, std::less<>>& table, const std::string& package) {
    std::lock_guard lk(mu);
    auto it = table.find(package);
    if (it == table.end()) return HttpResponse::json(404, {{"error", "Not found"}});
    return it->second;
  }
};

// The scoped route rejoins scope and name with '/', so package "a/b" maps to "/a/b/latest", the
// same key the handler builds.
std::string npm_path(std::string_view package) { return "/" + std::string(package) + "/latest"; }
std::string pypi_path(std::string_view package) { return "/pypi/" + std::string(package) + "/json"; }

ServiceRegistry::ServiceRegistry(Service& service) : service_(service), impl_(std::make_shared<Impl>()) {
  // A weak pointer keeps the routes left on the service from holding Impl alive after the registry
  // is gone.
  std::weak_ptr<Impl> weak = impl_;
  auto npm = [weak](const HttpRequest& req) {
    auto impl = weak.lock();
    if (!impl) return HttpResponse::json(404, {{"error", "Not found"}});
    auto scope = req.params.find("scope");
    // For the scoped route the table key is "scope/name", matching what set_npm_answer was given.
    std::string package = scope != req.params.end() ? scope->second + "/" + req.params.at("name") : req.params.at("name");
    return impl->answer(impl->npm, package);
  };
  service.route("GET", "/{name}/latest", npm);
  service.route("GET", "/{scope}/{name}/latest", npm);
  service.route("GET", "/pypi/{name}/json", [weak](const HttpRequest& req) {
    auto impl = weak.lock();
    if (!impl) return HttpResponse::json(404, {{"error", "Not found"}});
    return impl->answer(impl->pypi, req.params.at("name"));
  });
  service.route("GET", std::string(kRegistryDocumentPath), [weak](const HttpRequest&) {
    auto impl = weak.lock();
    if (!impl) return HttpResponse::json(404, {{"error", "Not found"}});
    std::lock_guard lk(impl->mu);
    return impl->document;
  });
}

ServiceRegistry::~ServiceRegistry() = default;

void ServiceRegistry::set_document(const json::Json& document) { set_document_answer(HttpResponse::json(200, document)); }

void ServiceRegistry::set_document_answer(HttpResponse answer) {
  std::lock_guard lk(impl_->mu);
  impl_->document = std::move(answer);
}

void ServiceRegistry::set_npm_version(const std::string& package, const std::string& version) {
  set_npm_answer(package, HttpResponse::json(200, {{"name", package}, {"version", version}}));
}

void ServiceRegistry::set_npm_answer(const std::string& package, HttpResponse answer) {
  std::lock_guard lk(impl_->mu);
  impl_->npm.insert_or_assign(package, std::move(answer));
}

void ServiceRegistry::set_pypi_version(const std::string& package, const std::string& version) {
  // PyPI-style answers nest name and version under "info", while npm-style ones keep them at the
  // top level.
  set_pypi_answer(package, HttpResponse::json(200, {{"info", {{"name", package}, {"version", version}}}}));
}

void ServiceRegistry::set_pypi_answer(const std::string& package, HttpResponse answer) {
  std::lock_guard lk(impl_->mu);
  impl_->pypi.insert_or_assign(package, std::move(answer));
}

namespace {
// Counts recorded requests whose path equals the given one exactly.
std::size_t count_path(const Service& service, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : service.http_requests()) n += r.path == path ? 1 : 0;
  return n;
}
}  // namespace

std::size_t ServiceRegistry::document_requests() const { return count_path(service_, kRegistryDocumentPath); }
std::size_t ServiceRegistry::npm_requests(std::string_view package) const {
  return count_path(service_, npm_path(package));
}
std::size_t ServiceRegistry::pypi_requests(std::string_view package) const {
  return count_path(service_, pypi_path(package));
}
// Counts every recorded request that looks like a registry path, whether or not a package was set
// for it.
std::size_t ServiceRegistry::requests() const {
  std::size_t n = 0;
  for (const auto& r : service_.http_requests())
    n += r.path == kRegistryDocumentPath || r.path.ends_with("/latest") || (r.path.starts_with("/pypi/") && r.path.ends_with("/json"));
  return n;
}

}  // namespace testkit
