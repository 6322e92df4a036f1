#pragma once
// application: starts a configured program and turns the value lines it prints
// ("< k v k v ...") into values on its control outputs. clipClap: clamps a signal or control
// values between two bounds.
#include <memory>
#include <mutex>
#include <string>

#include "kit/object_kit.h"
#include "platform/child_process.h"
#include "platform/thread.h"

namespace vek {

class Application : public KitObject {
 public:
  static constexpr int kOutputs = 10;  // value lines address outputs 0..9
  static constexpr int kStackDepth = 15;
  // Appended as the last argument of every command line, so that a launched program can tell
  // it was started from a patch.
  static constexpr std::string_view kMarker = "-vekApplication";

  Application();
  ~Application() override;
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  bool isPolledSource() override { return true; }
  void reset() override;

  // The argument vector the next start uses.
  std::vector<std::string> arguments();

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  struct Stack {
    float values[kStackDepth];
    int count = 0;
  };

  void stop();
  void readOutput();
  // A line printed by the program or sent by the editor, other than the step commands.
  void take(std::string_view line);
  void pushValues(std::string_view line);

  std::mutex mutex_;  // guards the stacks and the command line (reader thread, control thread)
  Stack stacks_[kOutputs];
  std::string commandLine_;

  std::unique_ptr<Process> process_;
  Thread reader_;
  int wake_[2] = {-1, -1};  // written to end the reader's wait
};

class ClipClap : public KitObject {
 public:
  ClipClap();
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  void process(float** in, float** out) override;

 private:
  float clamp(float x) const { return x > upper_ ? upper_ : x < lower_ ? lower_ : x; }

  float upper_ = 1.0f;
  float lower_ = -1.0f;
  float last_ = 0.0f;
};

}  // namespace vek
