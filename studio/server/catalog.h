#pragma once
// The palette's contents: every object name the engine lists, each with its help text and the
// ports it has when made, asked of an engine of its own so that the patch being edited keeps
// its ids. It is built once, on a thread, while the page loads.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace vek::studio {

class Catalog {
 public:
  explicit Catalog(std::string enginePath);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Waits until it is built: [{"name", "help", "specs"}...].
  nlohmann::json objects();

 private:
  void build();

  std::string enginePath_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool built_ = false;
  nlohmann::json objects_ = nlohmann::json::array();
  std::thread thread_;
};

}  // namespace vek::studio
