// Files served by the local test service over plain GET: the update manifest,
// its signature and archives that a test puts, changes or takes away.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testkit/service.hpp"

namespace testkit {

class FileRoutes {
 public:
  // Serves GET {prefix}/{name} from the files put here; 404 for others.
  FileRoutes(Service& service, std::string prefix = "/files");
  void put(const std::string& name, std::string bytes);
  void remove(const std::string& name);
  // The address of `name` on the service.
  std::string url(const std::string& name) const;

 private:
  struct Store {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const std::string>> files;
  };
  Service& service_;
  std::string prefix_;
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
};

}  // namespace testkit
