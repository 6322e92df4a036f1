/*
 * Loads an installed LV2 plug-in by its URI and runs it as an engine effect. The loader checks the
 * plug-in's files and required features, then the constructor sorts its ports by kind, derives the
 * control layout and start values from them, and makes the instance last, since that step connects
 * the buffers sized before it. Control values and MIDI messages are parked in atomics as they come
 * in; process copies them into the plug-in's port memory, runs one block and sends changed control
 * outputs back. An instance is tied to one block length and sample rate, so changing either
 * releases it and makes another, while the parked values live on outside it.
 */
#include "ext/lv2_effect.h"

#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/midi/midi.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/failure.h"
#include "engine/node_record.h"
#include "engine/numeric.h"
#include "ext/foreign_blocks.h"
#include "ext/lv2_world.h"
#include "ext/plugin_files.h"

namespace vek {

namespace {

// describe starts no further parameter line once its text has reached this length; a line begun
// just below the limit may still run past it.
constexpr std::size_t kHelpLength = 1900;
constexpr std::size_t kShownUri = 180;  // messages stay within the 255 bytes "_geterror" keeps

// The features the host gives; a plug-in that requires any other is refused.
constexpr const char* kGivenFeatures[] = {
    LV2_URID__map,           LV2_URID__unmap,           LV2_OPTIONS__options,
    LV2_BUF_SIZE__boundedBlockLength, LV2_BUF_SIZE__fixedBlockLength, LV2_WORKER__schedule,
    LV2_CORE__hardRTCapable, LV2_CORE__inPlaceBroken,  // inputs never share an output's buffer
};

std::string shown(std::string_view uri) {
  return std::string(uri.substr(0, kShownUri));
}

// The last two digits decide before the last one, because 11, 12 and 13 take "th": 1 gives "1st
// input", 11 gives "11th input", 21 gives "21st input" and 112 gives "112th input".
std::string ordinalInput(int fromOne) {
  const int tens = fromOne % 100, ones = fromOne % 10;
  const char* suffix = (tens >= 11 && tens <= 13) ? "th"
                       : ones == 1                ? "st"
                       : ones == 2                ? "nd"
                       : ones == 3                ? "rd"
                                                  : "th";
  return std::to_string(fromOne) + suffix + " input";
}

// Six significant digits at most, so 0.1f reads "0.1" and 22050 reads "22050". A bound the port
// does not declare is infinite and reads "inf" or "-inf".
std::string number(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", double(v));
  return text;
}

// lilv allocates the parsed path, so it is copied and then freed here. A URI that does not parse
// as a file gives an empty path.
std::string pathOf(const LilvNode* fileUri) {
  char* path = lilv_file_uri_parse(lilv_node_as_uri(fileUri), nullptr);
  std::string p = path ? path : "";
  lilv_free(path);
  return p;
}

// The bytes of a MIDI message with that status.
uint32_t midiLength(uint8_t status) {
  // A byte below 0x80 is data, not a status; the length 0 makes writeMidi leave the message out.
  if (status < 0x80) return 0;
  // The tests build on each other: 0x90 (note on) and 0xE1 (pitch bend) give 3 here, so that of
  // the channel messages only 0xC0 to 0xDF reach the next line, where 0xC5 (program change) gives
  // 2.
  if (status < 0xC0 || (status >= 0xE0 && status < 0xF0) || status == 0xF2) return 3;
  if (status < 0xE0 || status == 0xF1 || status == 0xF3) return 2;
  return 1;
}

}  // namespace

std::unique_ptr<Lv2Effect> loadLv2Effect(std::string_view uri, int sampleRate, int blockSize,
                                         EffectHost host) {
  Lv2World& world = Lv2World::of(lv2Folders());
  const LilvPlugin* plugin = world.find(uri);
  if (!plugin)
    failf("Can't add new object: no LV2 plug-in %s in the LV2 folders.", shown(uri).c_str());
  // Everything lilv reads or loads for the plug-in lies in the LV2 folders. The data files are
  // known from the manifests and checked before any question that makes lilv read them.
  auto check = [&](const std::string& file) {
    if (!isPluginFileInside(file, world.folders()))
      failf("Can't add new object: LV2 plug-in %s: %s is no regular file in the LV2 folders.",
            shown(uri).c_str(), shown(file).c_str());
  };
  // These nodes belong to the plug-in and must not be freed here, unlike the list of required
  // features below.
  const LilvNodes* data = lilv_plugin_get_data_uris(plugin);
  LILV_FOREACH(nodes, i, data) check(pathOf(lilv_nodes_get(data, i)));
  const LilvNode* library = lilv_plugin_get_library_uri(plugin);
  check(library ? pathOf(library) : std::string());
  LilvNodes* required = lilv_plugin_get_required_features(plugin);
  // Holds the first required feature that is not in kGivenFeatures, as a copy: the nodes are freed
  // before the refusal, which leaves this function, is raised.
  std::string missing;
  LILV_FOREACH(nodes, i, required) {
    const char* feature = lilv_node_as_uri(lilv_nodes_get(required, i));
    if (missing.empty() && std::none_of(std::begin(kGivenFeatures), std::end(kGivenFeatures),
                                        [&](const char* f) { return std::strcmp(f, feature) == 0; }))
      missing = feature;
  }
  lilv_nodes_free(required);
  if (!missing.empty())
    failf("Can't add new object: LV2 plug-in %s requires the feature %s, which Vek does not give.",
          shown(uri).c_str(), shown(missing).c_str());
  return std::make_unique<Lv2Effect>(world, plugin, sampleRate, blockSize, host);
}

Lv2Effect::Lv2Effect(Lv2World& world, const LilvPlugin* plugin, int sampleRate, int blockSize,
                     EffectHost host)
    : plugin_(plugin),
      uri_(lilv_node_as_uri(lilv_plugin_get_uri(plugin))),
      host_(host),
      rate_(sampleRate) {
  // Set before anything else is derived. setbuffersize at the end gets this same length and goes
  // on to make the instance because there is none yet.
  this->blockSize = blockSize;
  LilvNode* name = lilv_plugin_get_name(plugin);
  name_ = name ? lilv_node_as_string(name) : uri_;
  lilv_node_free(name);
  // The cut comes before buildLayout, which puts the name at the head of its refusal texts.
  name_.resize(std::min<std::size_t>(name_.size(), 63));
  midiEventType_ = mapUri(LV2_MIDI__MidiEvent);
  sequenceType_ = mapUri(LV2_ATOM__Sequence);
  chunkType_ = mapUri(LV2_ATOM__Chunk);
  // The order matters: buildLayout needs the controls and the MIDI port found by readPorts, and
  // the arrays below take their sizes from the same lists.
  readPorts(world);
  buildLayout();
  values_ = std::make_unique<std::atomic<float>[]>(controls_.size());
  for (std::size_t k = 0; k < controls_.size(); ++k) {
    const ControlPort& p = controls_[k];
    // A port marked as per sample rate declares its range and default as fractions of the rate: a
    // default of 0.25 at 48000 Hz starts at 12000. The clamp is left out when the declared range
    // is upside down, as std::clamp requires low <= high.
    const float scale = p.perSampleRate ? float(rate_) : 1.0f;
    const float v = p.fallback * scale;
    values_[k].store(low(p) <= high(p) ? std::clamp(v, low(p), high(p)) : v,
                     std::memory_order_relaxed);
  }
  // With the indexed layout two inputs (parameter number, value) stand for the whole set of
  // controls; otherwise there is one input per control. A MIDI port adds one more after them: 3
  // controls and MIDI make 4 inputs, 12 controls and MIDI make 3.
  const int indexedInputs = layout_.indexed ? 2 : int(controls_.size());
  setPorts(int(std::min<std::size_t>(audioIns_.size(), kMaxPorts)),
           int(std::min<std::size_t>(audioOuts_.size(), kMaxPorts)),
           indexedInputs + (layout_.noteInput >= 0 ? 1 : 0),
           int(std::min<std::size_t>(controlOuts_.size(), kMaxPorts)));
  // The plug-in is given the addresses of these elements when it is instantiated, so the vectors
  // must not be resized while an instance exists. They cover the full port lists, also those
  // beyond kMaxPorts that the engine does not see.
  controlPorts_.assign(controls_.size(), 0.0f);
  outputPorts_.assign(controlOuts_.size(), 0.0f);
  sent_.assign(controlOuts_.size(), 0.0f);
  // Made of 64-bit words because LV2 atoms must be aligned to 8 bytes. The input buffers come
  // first, then the outputs; instantiate and writeMidi index them that way.
  atomBuffers_.assign(atomIns_.size() + atomOuts_.size(),
                      std::vector<uint64_t>(kAtomBytes / sizeof(uint64_t)));
  setbuffersize(blockSize);
}

Lv2Effect::~Lv2Effect() {
  release();
}

void Lv2Effect::readPorts(Lv2World& world) {
  const LilvNode* audio = world.node(LV2_CORE__AudioPort);
  const LilvNode* cv = world.node(LV2_CORE__CVPort);
  const LilvNode* control = world.node(LV2_CORE__ControlPort);
  const LilvNode* atom = world.node(LV2_ATOM__AtomPort);
  const LilvNode* input = world.node(LV2_CORE__InputPort);
  const LilvNode* midi = world.node(LV2_MIDI__MidiEvent);
  const LilvNode* optional = world.node(LV2_CORE__connectionOptional);
  const LilvNode* perRate = world.node(LV2_CORE__sampleRate);
  const uint32_t count = lilv_plugin_get_num_ports(plugin_);
  std::vector<float> lows(count), highs(count), defaults(count);
  // lilv writes NaN where a port declares no bound or default; the control branch below turns
  // these into usable numbers.
  lilv_plugin_get_port_ranges_float(plugin_, lows.data(), highs.data(), defaults.data());
  const int latencyPort =
      lilv_plugin_has_latency(plugin_) ? int(lilv_plugin_get_latency_port_index(plugin_)) : -1;
  // Each list keeps the plug-in's own port index, since connecting needs it, while the place in
  // the list becomes the engine's port number.
  for (uint32_t i = 0; i < count; ++i) {
    const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, i);
    const bool in = lilv_port_is_a(plugin_, port, input);
    LilvNode* label = lilv_port_get_name(plugin_, port);
    std::string name = label ? lilv_node_as_string(label)
                             : lilv_node_as_string(lilv_port_get_symbol(plugin_, port));
    lilv_node_free(label);
    name.resize(std::min<std::size_t>(name.size(), 63));
    if (lilv_port_is_a(plugin_, port, audio) || lilv_port_is_a(plugin_, port, cv)) {
      (in ? audioIns_ : audioOuts_).push_back(i);
    } else if (lilv_port_is_a(plugin_, port, control)) {
      constexpr float inf = std::numeric_limits<float>::infinity();
      // A missing bound becomes infinite, so the range stays open on that side. A missing default
      // becomes the lower bound if that is finite, else 0: a port declaring just a minimum of 20
      // starts at 20.
      const float lo = std::isnan(lows[i]) ? -inf : lows[i];
      const float hi = std::isnan(highs[i]) ? inf : highs[i];
      float fallback = defaults[i];
      if (std::isnan(fallback)) fallback = std::isfinite(lo) ? lo : 0.0f;
      ControlPort p{i,  name, lilv_node_as_string(lilv_port_get_symbol(plugin_, port)), lo, hi,
                    fallback, lilv_port_has_property(plugin_, port, perRate)};
      // Taken before the port is appended, so the size is the index it is about to get: with two
      // outputs already listed, the latency is output 2.
      if (!in && int(i) == latencyPort) latencyOutput_ = int(controlOuts_.size());
      (in ? controls_ : controlOuts_).push_back(std::move(p));
    } else if (lilv_port_is_a(plugin_, port, atom)) {
      // The first atom input that accepts MIDI gets the messages; further atom inputs are handed
      // empty sequences.
      if (in && midiPort_ < 0 && lilv_port_supports_event(plugin_, port, midi)) midiPort_ = int(i);
      (in ? atomIns_ : atomOuts_).push_back(i);
    } else if (lilv_port_has_property(plugin_, port, optional)) {
      // A port of an unknown kind is acceptable if it may stay unconnected; instantiate connects
      // it to null.
      unused_.push_back(i);
    } else {
      failf("Can't add new object: LV2 plug-in %s has a port of a kind Vek does not know: %s.",
            shown(uri_).c_str(), name.c_str());
    }
  }
}

// The bound in real units: 0.5 on a per-rate port at 44100 Hz is 22050. It follows rate_, so
// results kept elsewhere, such as layout_, go stale when the rate changes.
float Lv2Effect::low(const ControlPort& p) const {
  return p.perSampleRate ? p.low * float(rate_) : p.low;
}

float Lv2Effect::high(const ControlPort& p) const {
  return p.perSampleRate ? p.high * float(rate_) : p.high;
}

void Lv2Effect::buildLayout() {
  layout_ = ControlLayout{};
  // Nine or more controls share two inputs. The MIDI input follows directly after the control
  // inputs, at 2 when indexed and at the number of controls otherwise, which must agree with the
  // count given to setPorts.
  layout_.indexed = controls_.size() > 8;
  const int count = int(controls_.size());
  if (midiPort_ >= 0) layout_.noteInput = layout_.indexed ? 2 : count;
  layout_.missingPrefix = name_ + ":: 1st input: parameter nr. ";
  layout_.missingSuffix =
      " does not exist. Select this object and press F1 to see a full list of parameters";
  for (int k = 0; k < count; ++k) {
    const ControlPort& p = controls_[std::size_t(k)];
    // In the indexed layout a value arrives at the second input whatever parameter it is for, so
    // each refusal text names the 2nd input; otherwise parameter 0 belongs to the 1st.
    const std::string input = ordinalInput(layout_.indexed ? 2 : k + 1);
    layout_.parameters.push_back({low(p), high(p),
                                  name_ + ":: " + input + " (" + p.name +
                                      "): values are in the range " + number(low(p)) + "..." +
                                      number(high(p))});
  }
}

// Overwrites instance_, so a former instance must be released first. Options, features and the
// schedule record are members because the plug-in may keep pointers to them as long as it lives.
void Lv2Effect::instantiate() {
  // Equal minimum, maximum and nominal lengths state a fixed block. A block size of 0 is announced
  // as 1.
  minBlock_ = maxBlock_ = nominalBlock_ = std::max(1, blockSize);
  rateOption_ = float(rate_);
  const LV2_URID intType = mapUri(LV2_ATOM__Int);
  options_[0] = {LV2_OPTIONS_INSTANCE, 0, mapUri(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t),
                 intType, &minBlock_};
  options_[1] = {LV2_OPTIONS_INSTANCE, 0, mapUri(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t),
                 intType, &maxBlock_};
  options_[2] = {LV2_OPTIONS_INSTANCE, 0, mapUri(LV2_BUF_SIZE__nominalBlockLength),
                 sizeof(int32_t), intType, &nominalBlock_};
  options_[3] = {LV2_OPTIONS_INSTANCE, 0, mapUri(LV2_PARAMETERS__sampleRate), sizeof(float),
                 mapUri(LV2_ATOM__Float), &rateOption_};
  // The zeroed entry ends the option list, as the null pointer ends the feature list below.
  options_[4] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
  schedule_ = {this, &scheduleWork};
  mapFeature_ = {LV2_URID__map, uridMap()};
  unmapFeature_ = {LV2_URID__unmap, uridUnmap()};
  optionsFeature_ = {LV2_OPTIONS__options, options_.data()};
  boundedFeature_ = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
  fixedFeature_ = {LV2_BUF_SIZE__fixedBlockLength, nullptr};
  scheduleFeature_ = {LV2_WORKER__schedule, &schedule_};
  features_ = {&mapFeature_,   &unmapFeature_,    &optionsFeature_, &boundedFeature_,
               &fixedFeature_, &scheduleFeature_, nullptr};
  instance_ = lilv_plugin_instantiate(plugin_, double(rate_), features_.data());
  if (!instance_)
    failf("Can't add new object: LV2 plug-in %s could not be made.", shown(uri_).c_str());
  // Control and atom ports keep their memory for the instance's life and are connected once. Audio
  // ports are connected in process, because the engine's buffers come with each call.
  for (std::size_t k = 0; k < controls_.size(); ++k)
    lilv_instance_connect_port(instance_, controls_[k].index, &controlPorts_[k]);
  for (std::size_t k = 0; k < controlOuts_.size(); ++k)
    lilv_instance_connect_port(instance_, controlOuts_[k].index, &outputPorts_[k]);
  for (std::size_t k = 0; k < atomIns_.size(); ++k)
    lilv_instance_connect_port(instance_, atomIns_[k], atomBuffers_[k].data());
  for (std::size_t k = 0; k < atomOuts_.size(); ++k)
    lilv_instance_connect_port(instance_, atomOuts_[k], atomBuffers_[atomIns_.size() + k].data());
  for (uint32_t port : unused_)
    lilv_instance_connect_port(instance_, port, nullptr);
  // The worker needs the instance's handle, so it can't exist earlier: work requested during
  // instantiation is refused by scheduleWork. It stands ready before activation.
  if (auto* worker = static_cast<const LV2_Worker_Interface*>(
          lilv_instance_get_extension_data(instance_, LV2_WORKER__interface)))
    if (worker->work) worker_ = std::make_unique<Lv2Worker>(worker, lilv_instance_get_handle(instance_));
  lilv_instance_activate(instance_);
}

void Lv2Effect::release() {
  if (!instance_) return;
  lilv_instance_deactivate(instance_);
  // The worker was made with the instance's handle, so it has to go before the instance is freed.
  worker_.reset();
  lilv_instance_free(instance_);
  // Makes a second release do nothing and process give silence, also when making the next instance
  // fails.
  instance_ = nullptr;
}

LV2_Worker_Status Lv2Effect::scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size,
                                          const void* data) {
  auto* self = static_cast<Lv2Effect*>(handle);
  if (!self->worker_) return LV2_WORKER_ERR_UNKNOWN;
  // A host that gives no live callback counts as not live.
  const bool live = self->host_.live && self->host_.live(self->host_.user);
  return self->worker_->schedule(size, data, !live);
}

bool Lv2Effect::kin(float value, int port) {
  int parameter = -1;
  switch (checkControl(layout_, value, port, selected_, parameter)) {
    case ControlAction::note: {
      const uint32_t w = midiWrite_.load(std::memory_order_relaxed);
      // The counters run on without being reduced, and their unsigned difference is the number of
      // waiting messages, right even after a wrap. When the queue is full the new message is
      // dropped. Plain load and store of midiWrite_ allow one writer at a time.
      if (w - midiRead_.load(std::memory_order_acquire) < kMidiQueue) {
        // The float's bits carry the message, not its numeric value. The slot is written before
        // the counter is released, so that writeMidi, which acquires the counter, finds it filled.
        midi_[w % kMidiQueue].store(floatToBits(value), std::memory_order_relaxed);
        midiWrite_.store(w + 1, std::memory_order_release);
      }
      break;
    }
    case ControlAction::setParameter:
      values_[std::size_t(parameter)].store(value, std::memory_order_relaxed);
      break;
    default:
      break;
  }
  return false;
}

void Lv2Effect::writeMidi() {
  for (std::size_t k = 0; k < atomIns_.size(); ++k) {
    auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(atomBuffers_[k].data());
    sequence->atom.type = sequenceType_;
    // The size of a sequence without events, set anew for each block: it discards the last block's
    // events and is where appending starts.
    sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
    sequence->body.unit = 0;
    sequence->body.pad = 0;
    if (int(atomIns_[k]) != midiPort_) continue;
    const uint32_t r = midiRead_.load(std::memory_order_relaxed);
    const uint32_t w = midiWrite_.load(std::memory_order_acquire);
    for (uint32_t m = r; m != w; ++m) {
      const uint32_t message = midi_[m % kMidiQueue].load(std::memory_order_relaxed);
      // The bytes must directly follow the event head, because appending copies head and message
      // as one stretch of memory.
      struct {
        LV2_Atom_Event head;
        uint8_t bytes[8];
      } event{};
      // Lowest byte first: 0x00643C90 becomes 0x90, 0x3C, 0x64, a note on of three bytes.
      for (int b = 0; b < 3; ++b)
        event.bytes[b] = uint8_t(message >> (8 * b));
      // Messages carry no time of their own, so they take effect at the block's first frame.
      event.head.time.frames = 0;
      event.head.body.type = midiEventType_;
      event.head.body.size = midiLength(event.bytes[0]);
      if (event.head.body.size)
        lv2_atom_sequence_append_event(sequence, uint32_t(kAtomBytes - sizeof(LV2_Atom)),
                                       &event.head);
    }
    // Released after the slots were read, so that kin reuses them no earlier.
    midiRead_.store(w, std::memory_order_release);
  }
  for (std::size_t k = 0; k < atomOuts_.size(); ++k) {
    // An output's size says how much room the plug-in has.
    auto* out = reinterpret_cast<LV2_Atom*>(atomBuffers_[atomIns_.size() + k].data());
    // Repeated for each block, since a run may replace this header with that of the atom it wrote.
    out->type = chunkType_;
    out->size = uint32_t(kAtomBytes - sizeof(LV2_Atom));
  }
}

void Lv2Effect::process(float** in, float** out) {
  const std::size_t block = std::size_t(std::max(0, blockSize));
  if (!instance_) {
    for (int o = 0; o < audioOutCount; ++o)
      std::fill_n(out[o], block, 0.0f);
    return;
  }
  // Responses of finished work are handed over before the block's controls and events are prepared
  // and before the plug-in runs.
  if (worker_) worker_->deliverResponses();
  for (std::size_t k = 0; k < controls_.size(); ++k)
    controlPorts_[k] = values_[k].load(std::memory_order_relaxed);
  writeMidi();
  for (std::size_t i = 0; i < audioIns_.size(); ++i) {
    // An input the engine does not feed reads the first half of scratch_, which holds zeros. A fed
    // input sharing an output's buffer is copied to its own stretch of inputCopies_: with blocks
    // of 64, input 2 starts at sample 128.
    float* source = int(i) < audioInCount
                        ? inputApartFromOutputs(in[i], out, audioOutCount,
                                                inputCopies_.data() + i * block, block)
                        : scratch_.data();
    lilv_instance_connect_port(instance_, audioIns_[i], source);
  }
  // Outputs beyond the engine's count write into the second half of scratch_, away from the
  // silence the unfed inputs read.
  for (std::size_t o = 0; o < audioOuts_.size(); ++o)
    lilv_instance_connect_port(instance_, audioOuts_[o],
                               int(o) < audioOutCount ? out[o] : scratch_.data() + block);
  lilv_instance_run(instance_, uint32_t(block));
  if (worker_) worker_->endRun();
  for (int o = 0; o < controlOutCount; ++o) {
    const float v = outputPorts_[std::size_t(o)];
    // Comparing bits sends an output when it changes and keeps a steady NaN, which is unequal to
    // itself, from being sent each block. As sent_ starts at zero, an output that begins at 0
    // sends nothing.
    if (floatToBits(v) == floatToBits(sent_[std::size_t(o)])) continue;
    sent_[std::size_t(o)] = v;
    if (host_.sendControl) host_.sendControl(host_.user, host_.id, o, v);
  }
  if (latencyOutput_ >= 0)
    latency_.store(outputPorts_[std::size_t(latencyOutput_)], std::memory_order_relaxed);
}

int Lv2Effect::parameterOf(std::string_view symbol) const {
  for (std::size_t k = 0; k < controls_.size(); ++k)
    if (controls_[k].symbol == symbol) return int(k);
  return -1;
}

int Lv2Effect::latency() const {
  return saturatingInt(latency_.load(std::memory_order_relaxed));
}

void Lv2Effect::setbuffersize(int n) {
  // The block length is fixed for an instance: a new length makes a new instance, which keeps
  // the control values.
  const bool changed = n != blockSize || !instance_;
  // Stored before instantiate, which announces blockSize to the plug-in.
  blockSize = n;
  const std::size_t block = std::size_t(std::max(0, n));
  // One block of silence for unfed inputs, then one block that takes surplus outputs. Even an
  // unchanged length clears both.
  scratch_.assign(2 * block, 0.0f);
  inputCopies_.assign(audioIns_.size() * block, 0.0f);
  if (!changed) return;
  release();
  instantiate();
}

void Lv2Effect::setsamplerate(int rate) {
  // A rate of zero or less is ignored, which also keeps rate_ fit to divide by below.
  if (rate == rate_ || rate <= 0) return;
  // Ranges in units of the sample rate move with it; the values keep their place in them.
  for (std::size_t k = 0; k < controls_.size(); ++k)
    if (controls_[k].perSampleRate)
      values_[k].store(values_[k].load(std::memory_order_relaxed) * float(rate) / float(rate_),
                       std::memory_order_relaxed);
  // The old rate is needed until the values are scaled (12000 at 48000 Hz becomes 24000 at 96000),
  // the new one by buildLayout and instantiate, so the assignment belongs between them.
  rate_ = rate;
  buildLayout();
  release();
  instantiate();
}

void Lv2Effect::reset() {
  // Processing stopped: the plug-in starts from silence (delay lines, envelopes) next time.
  if (!instance_) return;
  // Activating clears what the plug-in remembers of past audio; connections and control values
  // stay as they are.
  lilv_instance_deactivate(instance_);
  lilv_instance_activate(instance_);
}

// Returns true when a reply was written. An unknown text, a "set" and a "get" outside the
// parameters give false and leave the reply alone.
bool Lv2Effect::command(std::string_view text, TextOut& reply) {
  const int count = int(controls_.size());
  if (text.starts_with("set")) {
    // Unlike an input, "set" refuses nothing; a value outside the port's range is taken at the
    // nearest end, since a plug-in may rely on the range it declares.
    forEachSetValue(text, count, [&](int k, float v) {
      // The layout's bounds are already in units of the current rate, so no scaling is needed
      // here.
      const ParameterRule& rule = layout_.parameters[std::size_t(k)];
      if (rule.low <= rule.high) v = std::clamp(v, rule.low, rule.high);
      values_[std::size_t(k)].store(v, std::memory_order_relaxed);
    });
    return false;
  }
  if (text == "D") {
    const std::string dump = parameterDump(count, [&](int k) { return parameter(k); });
    reply.append(dump);
    return true;
  }
  if (text.starts_with("get")) {
    // The number is read from the sixth character on; a text of five characters or fewer asks for
    // parameter 0.
    const int k = text.size() > 5 ? saturatingInt(readNumber(text.substr(5))) : 0;
    if (k < 0 || k >= count) return false;
    reply.printf(" %.6g", double(parameter(k)));
    return true;
  }
  return false;
}

void Lv2Effect::describe(TextOut& out) {
  out.printf("%s: an LV2 plug-in, %s.", name_.c_str(), shown(uri_).c_str());
  if (latencyOutput_ >= 0) out.printf(" Latency: %d samples.", latency());
  out.append(" Parameters (set/get/D):");
  for (std::size_t k = 0; k < controls_.size() && out.length() < kHelpLength; ++k) {
    const ControlPort& p = controls_[k];
    out.printf("\n%zu: %s (%g...%g, default %g)", k, p.name.c_str(), double(low(p)),
               double(high(p)), double(p.fallback * (p.perSampleRate ? float(rate_) : 1.0f)));
  }
}

void Lv2Effect::describePort(TextOut& out, int kind, int index) {
  // A negative index becomes a huge unsigned one and fails the size checks below, which leaves the
  // text empty.
  const std::size_t i = std::size_t(index);
  switch (kind) {
    case kAudioInput:
    case kAudioOutput: {
      const auto& ports = kind == kAudioInput ? audioIns_ : audioOuts_;
      if (i >= ports.size()) break;
      // Audio ports are listed by index alone, so the name is asked of lilv again, with the symbol
      // as the fallback.
      const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, ports[i]);
      LilvNode* name = lilv_port_get_name(plugin_, port);
      out.append(name ? lilv_node_as_string(name)
                      : lilv_node_as_string(lilv_port_get_symbol(plugin_, port)));
      lilv_node_free(name);
      break;
    }
    case kControlInput:
      // Tested first because the MIDI input lies just behind the controls; at index 2 of an
      // indexed layout it would otherwise be described as a parameter value.
      if (index == layout_.noteInput) {
        out.append("MIDI message (status, data 1, data 2 packed lowest byte first)");
      } else if (layout_.indexed) {
        if (index == 0)
          out.printf("parameter number (0...%zu)", controls_.size() - 1);
        else
          out.append("parameter value (in the range of the chosen parameter)");
      } else if (i < controls_.size()) {
        const ControlPort& p = controls_[i];
        out.printf("%s (%g...%g, default %g)", p.name.c_str(), double(low(p)), double(high(p)),
                   double(p.fallback * (p.perSampleRate ? float(rate_) : 1.0f)));
      }
      break;
    case kControlOutput:
      if (i < controlOuts_.size()) out.append(controlOuts_[i].name);
      break;
    default:
      break;
  }
}

}  // namespace vek
