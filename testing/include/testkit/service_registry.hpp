// The package registries on the local test service: the ACP registry's
// document at "/registry/v1/latest/registry.json", npm's "/{package}/latest"
// (scoped names included) and PyPI's "/pypi/{package}/json", all on one base
// (what DEZA_VEZI_TEST_REGISTRY_BASE points the test build at). Each answer
// can be replaced by any HttpResponse (an error status, a body that is not
// JSON or is too large, a delay that stalls the client); requests are
// recorded by the Service and counted here per path.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "json.hpp"
#include "testkit/service.hpp"

namespace testkit {

class ServiceRegistry {
 public:
  explicit ServiceRegistry(Service& service);
  ~ServiceRegistry();
  ServiceRegistry(const ServiceRegistry&) = delete;
  ServiceRegistry& operator=(const ServiceRegistry&) = delete;

  // The ACP registry's document (an empty {"agents": []} until set).
  void set_document(const reda_vovu_zira::json::Json& document);
  void set_document_answer(HttpResponse answer);
  // npm's record of a package's latest version: {"name": …, "version": …}.
  void set_npm_version(const std::string& package, const std::string& version);
  void set_npm_answer(const std::string& package, HttpResponse answer);
  // PyPI's record: {"info": {"name": …, "version": …}}.
  void set_pypi_version(const std::string& package, const std::string& version);
  void set_pypi_answer(const std::string& package, HttpResponse answer);

  // How many requests reached the document, a package's npm or PyPI record.
  std::size_t document_requests() const;
  std::size_t npm_requests(std::string_view package) const;
  std::size_t pypi_requests(std::string_view package) const;
  // Requests to any of the three registries.
  std::size_t requests() const;

  struct Impl;

 private:
  Service& service_;
  std::shared_ptr<Impl> impl_;
};

// The document path, and the path of a package's npm and PyPI records.
inline constexpr std::string_view kRegistryDocumentPath = "/registry/v1/latest/registry.json";
std::string npm_path(std::string_view package);
std::string pypi_path(std::string_view package);

}  // namespace testkit
