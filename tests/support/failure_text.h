#pragma once
// The text of the Failure an action throws, or "" when it throws none.
#include <string>

#include "engine/failure.h"

namespace vek::test {

template <class Action>
std::string failureText(Action&& action) {
  try {
    action();
  } catch (const Failure& f) {
    return f.text();
  }
  return "";
}

}  // namespace vek::test
