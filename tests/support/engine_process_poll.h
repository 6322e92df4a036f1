/*
 * Repeats a query every 2 ms until its reply passes a test or time runs out; it asks at least
 * once, even with no time.
 */
#pragma once
#include <chrono>
#include <thread>

namespace vek::test {

template <class Ask, class Done>
std::string pollUntil(Ask ask, Done done, int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string reply;
  for (;;) {
    reply = ask();
    if (done(reply) || std::chrono::steady_clock::now() > until) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace vek::test
