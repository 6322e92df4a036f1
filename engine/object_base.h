#pragma once
// Conveniences for built-in objects on top of the PatchObject interface: port counts set in
// one call, and text commands, help and port descriptions written through a bounded TextOut.
#include <string_view>

#include "engine/failure.h"
#include "engine/patch_object.h"
#include "engine/text_out.h"

namespace vek {

class ObjectBase : public PatchObject {
 public:
  // The engine hands conversate, help and info buffers of kObjectTextCapacity bytes.
  bool conversate(char* text) override;
  void help(char* out) override;
  void info(char* out, int kind, int index) override;

 protected:
  void setPorts(int audioIns, int audioOuts, int controlIns, int controlOuts) {
    audioInCount = audioIns;
    audioOutCount = audioOuts;
    controlInCount = controlIns;
    controlOutCount = controlOuts;
  }

  // A text command. Command thread. Return false for an empty reply; throw Failure to fail.
  virtual bool command(std::string_view text, TextOut& reply) { return false; }
  virtual void describe(TextOut& out) {}
  // kind: 0 audio input, 1 audio output, 2 control input, 3 control output.
  virtual void describePort(TextOut& out, int kind, int index) {}
};

}  // namespace vek
