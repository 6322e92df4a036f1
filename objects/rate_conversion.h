#pragma once
// Rate conversion between audio, control values and blocks:
// - downsamp: the block's mean, or its sum weighted by a window table, once per block;
// - decimate: the block's first sample; k-rate: 0 once per block, a block tick;
// - audioControl: every sample as a control value, in order;
// - controlAudio: the control values of a block as the next block's samples;
// - upsamp: a control value as an audio signal, held, ramped, or shaped by a table.
//
// downsamp, decimate, k-rate and audioControl send from their process, on the audio thread
// (Engine::pushControl): everything downstream then runs on the audio thread, inside the block,
// while the command thread may hold other objects. Such values may drive only inputs that store
// or compute and never wait: operators, conversions, float, controlAudio's input, upsamp's value
// input, the len/shift/size inputs of fft and ifft, sblock's position inputs. Inputs that take
// tables (they look them up in the registry), that allocate (window and buffer lengths), or that
// reach a device, a file or the editor do not belong on the audio thread. The objects here send
// only after releasing every lock they take, so a receiver never waits on a lock held by its
// sender.
#include <vector>

#include "engine/object_registry.h"
#include "kit/object_kit.h"
#include "tables/table_registry.h"

namespace vek {

class ObjectHost;

// The base of the objects that send one or more values per block.
class BlockSender : public KitObject {
 protected:
  BlockSender(const Variant& variant, const ObjectContext& context)
      : KitObject(variant), host_(context.host), id_(context.id) {}
  void send(float value);

 private:
  ObjectHost& host_;
  ObjectId id_;
};

class Downsamp final : public BlockSender {
 public:
  explicit Downsamp(const ObjectContext& context);
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;

 private:
  TableInput window_;
};

class Decimate final : public BlockSender {
 public:
  explicit Decimate(const ObjectContext& context);
  void process(float** in, float**) override { send(in[0][0]); }
};

class KRate final : public BlockSender {
 public:
  explicit KRate(const ObjectContext& context);
  void process(float**, float**) override { send(0); }
};

class AudioControl final : public BlockSender {
 public:
  explicit AudioControl(const ObjectContext& context);
  void process(float** in, float** out) override;
};

// The values of a block are kept while fewer than B arrived; a block with exactly B becomes the
// output, any other count a silent block. kin stores only, so values pushed from the audio
// thread may drive it.
class ControlAudio final : public KitObject {
 public:
  ControlAudio();
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  void setbuffersize(int n) override;
  bool isAudioSource() override { return true; }

 private:
  std::vector<float> values_;
  int count_ = 0;
};

class Upsamp final : public RatedObject {
 public:
  Upsamp();
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  void setsamplerate(int rate) override;
  bool isAudioSource() override { return true; }

 private:
  void startRamp(float value);
  void applyRampTime();

  float current_ = 0, target_ = 0;
  float rampTime_ = 2.0f / 44100;  // seconds
  bool ramping_ = false;
  TableInput shape_;
  int64_t rampLength_ = 2;  // samples
  float increment_ = 0;
  int64_t remaining_ = 0;
};

}  // namespace vek
