#pragma once
// Small objects with visible behaviour for driving the engine in tests.
#include <vector>

#include "engine/engine.h"
#include "engine/object_base.h"

namespace vek::test {

// An audio source writing a constant.
class ConstantSource : public ObjectBase {
 public:
  explicit ConstantSource(float value, int outputs = 1) : value_(value) {
    setPorts(0, outputs, 0, 0);
  }
  bool isAudioSource() override { return true; }
  void process(float**, float** out) override {
    ++calls;
    for (int o = 0; o < audioOutCount; ++o)
      for (int k = 0; k < blockSize; ++k)
        out[o][k] = value_ * float(o + 1);
  }
  int calls = 0;

 private:
  float value_;
};

// out = in * gain; remembers whether it ran in place.
class Gain : public ObjectBase {
 public:
  explicit Gain(float gain) : gain_(gain) { setPorts(1, 1, 0, 0); }
  void process(float** in, float** out) override {
    inPlace = in[0] == out[0];
    for (int k = 0; k < blockSize; ++k)
      out[0][k] = in[0][k] * gain_;
  }
  bool inPlace = false;

 private:
  float gain_;
};

// Keeps the first sample of each input of the last block.
// Keeps every sample of each input of the last block.
class Recorder : public ObjectBase {
 public:
  explicit Recorder(int inputs) { setPorts(inputs, 0, 0, 0); }
  void process(float** in, float**) override {
    samples.resize(std::size_t(audioInCount));
    for (int i = 0; i < audioInCount; ++i)
      samples[std::size_t(i)].assign(in[i], in[i] + blockSize);
  }
  std::vector<std::vector<float>> samples;
};

class Probe : public ObjectBase {
 public:
  explicit Probe(int inputs = 1) : first(std::size_t(inputs)), all(std::size_t(inputs)) {
    setPorts(inputs, 0, 0, 0);
  }
  void process(float** in, float**) override {
    ++calls;
    for (int i = 0; i < audioInCount; ++i) {
      first[std::size_t(i)] = in[i][0];
      all[std::size_t(i)] = true;
      for (int k = 0; k < blockSize; ++k)
        all[std::size_t(i)] = all[std::size_t(i)] && in[i][k] == in[i][0];
    }
  }
  std::vector<float> first;
  std::vector<bool> all;  // every sample equal to the first
  int calls = 0;
};

// Records every control value with its input, and passes it on (hot) when asked to.
class ControlRelay : public ObjectBase {
 public:
  ControlRelay(int inputs, int outputs, bool hot = true) : hot_(hot) {
    setPorts(0, 0, inputs, outputs);
  }
  struct Arrival {
    float value;
    int port;
    int sequence;  // across all relays, in order of arrival
  };
  bool kin(float value, int port) override {
    arrivals.push_back({value, port, sequence_++});
    last_ = value;
    return hot_;
  }
  bool kout(float* value, int port) override {
    asked.push_back(port);
    *value = last_;
    return true;
  }
  std::vector<Arrival> arrivals;
  std::vector<int> asked;

 private:
  bool hot_;
  float last_ = 0;
  static inline int sequence_ = 0;
};

}  // namespace vek::test

namespace vek {
extern const ObjectFamily kEngineValueObjects;  // engine/engine_values.cpp
}

namespace vek::test {

// The hidden adder of signals that meet at one input, as the engine uses it: two inputs, one
// output, in place or not.
class SumOfTwo : public ObjectBase {
 public:
  SumOfTwo() { setPorts(2, 1, 0, 0); }
  void process(float** in, float** out) override {
    for (int k = 0; k < blockSize; ++k)
      out[0][k] = in[0][k] + in[1][k];
  }
};

// The objects an engine has without any object family: its own value objects, and an adder.
inline const ObjectRegistry& engineObjects() {
  static constexpr ObjectRow kAdder[] = {{"+", make<SumOfTwo>, kOrdinaryNode, kSummingRole}};
  static const ObjectFamily families[] = {kEngineValueObjects, ObjectFamily(kAdder)};
  static const ObjectRegistry registry(families);
  return registry;
}

template <class T, class... Args>
T& addObject(Engine& engine, ObjectId& id, Args&&... args) {
  auto object = std::make_unique<T>(std::forward<Args>(args)...);
  T& ref = *object;
  id = engine.adopt(engine.nextId(), std::move(object));
  return ref;
}

}  // namespace vek::test

namespace vek::test {

// An audio-to-control object: pushes a value on its control output from inside process().
class Pusher : public ObjectBase {
 public:
  Pusher(Engine& engine, ObjectId id) : engine_(engine), id_(id) { setPorts(0, 0, 0, 1); }
  bool isAudioSource() override { return true; }
  void process(float**, float**) override { engine_.pushControl(next++, id_, 0); }
  float next = 1.0f;

 private:
  Engine& engine_;
  ObjectId id_;
};

}  // namespace vek::test
