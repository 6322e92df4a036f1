#pragma once
// scoreToDisk: control values and their times as a Structured Audio score (SASL): one
// instance of the instrument at time 0 and a control event per arrived value.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/engine_clock.h"
#include "engine/object_base.h"
#include "engine/object_registry.h"

namespace vek {

class ScoreToDisk : public ObjectBase {
 public:
  static constexpr std::size_t kMaxName = 127;
  static constexpr std::size_t kMaxInputName = 63;
  static constexpr int kMaxInputs = 9;
  explicit ScoreToDisk(EngineClock& clock = liveClock());
  explicit ScoreToDisk(const ObjectContext& context);
  ~ScoreToDisk() override;
  bool kin(float value, int port) override;

 protected:
  bool command(std::string_view text, TextOut& reply) override;
  void describePort(TextOut& out, int kind, int index) override;

 private:
  void begin();
  void end();
  double seconds() const;

  std::string name_;
  std::array<std::string, 10> inputNames_;
  std::FILE* out_ = nullptr;
  EngineClock& clock_;
  uint32_t startMs_ = 0;
};

}  // namespace vek
