#pragma once
// Shared by the peripheral tests: waiting for a value that a device or a child process delivers
// through a polled output.
#include <chrono>
#include <functional>
#include <thread>

#include "engine/patch_object.h"

namespace vek::test {

// Asks output `port` until it sends a value or ten seconds pass; true when it sent one.
inline bool awaitPolledValue(PatchObject& object, int port, float& value) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (object.kout(&value, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Waits up to ten seconds for `condition`.
inline bool awaitCondition(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace vek::test
