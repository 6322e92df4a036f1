/*
 * Loads a VST 2 library and drives its effect as a patch object. loadVstEffect finds the entry
 * point and checks the record; the constructor then opens the effect and derives the ports from
 * its channel and parameter counts. Control values go straight to the effect, except MIDI
 * messages, which wait in a ring until process hands them over ahead of the next block. The effect
 * is switched on by the first process call after a reset, and setbuffersize must have sized the
 * buffers before that.
 */
#include "ext/vst_effect.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/node_record.h"
#include "engine/numeric.h"
#include "ext/foreign_blocks.h"

namespace vek {

namespace {

std::atomic<int> effectsLoaded{0};
// The last rate and block size given to any effect in the process; an effect loaded later starts
// with them.
std::atomic<float> hostSampleRate{44100.0f};
std::atomic<int> hostBlockSize{512};

constexpr std::size_t kLibraryNameLength = 31;
constexpr std::size_t kDisplayNameLength = 63;
constexpr std::size_t kHelpLength = 1900;  // the engine refuses help texts of 2048 characters

// The host's side of the interface. `user` of a record is ours once the effect is wrapped;
// before that (inside the entry point) the effect is not ready for calls.
intptr_t hostCallback(vst2::Effect* effect, int32_t opcode, int32_t, intptr_t, void*, float) {
  // Null while the entry point is still running, since the constructor has not set `user` yet; the
  // cases below then do nothing.
  VstEffect* self = effect && effect->magic == vst2::kEffectMagic
                        ? static_cast<VstEffect*>(effect->user)
                        : nullptr;
  switch (opcode) {
    case vst2::kHostVersion:
      return 2;
    case vst2::kHostIdle:
      if (self) self->requestEditorRefresh();
      return 0;
    case vst2::kHostGetSampleRate:
      // The effect gets the rate through a nested dispatcher call, not through the return value,
      // which stays 0.
      if (self)
        effect->dispatcher(effect, vst2::kSetSampleRate, 0, 0, nullptr,
                           hostSampleRate.load(std::memory_order_relaxed));
      return 0;
    case vst2::kHostGetBlockSize:
      if (self)
        effect->dispatcher(effect, vst2::kSetBlockSize, 0,
                           hostBlockSize.load(std::memory_order_relaxed), nullptr, 0.0f);
      return 0;
    default:
      return 0;
  }
}

// An effect that leaves the buffer alone yields an empty string, because the buffer starts zeroed;
// longer texts are cut to the interface's length.
std::string effectString(vst2::Effect* e, int32_t opcode) {
  char text[256] = {};  // generous: some effects write past the interface's 64 characters
  e->dispatcher(e, opcode, 0, 0, text, 0.0f);
  text[vst2::kStringCapacity - 1] = 0;
  return text;
}

}  // namespace

int vstEffectsLoaded() {
  return effectsLoaded.load(std::memory_order_relaxed);
}

std::unique_ptr<PatchObject> loadVstEffect(const std::string& path, uint16_t& kind) {
  // RTLD_LOCAL keeps the libraries' symbols apart: they export entry points of the same name.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  auto entry = reinterpret_cast<vst2::EntryPoint>(dlsym(library, "VSTPluginMain"));
  if (!entry) entry = reinterpret_cast<vst2::EntryPoint>(dlsym(library, "main"));
  vst2::Effect* effect = entry ? entry(&hostCallback) : nullptr;
  // Current effects answer the deprecated identify request with 0; the record's magic number
  // is what marks an effect, and the identify answer counts as a sign too.
  const bool isEffect =
      effect && effect->dispatcher &&
      (effect->magic == vst2::kEffectMagic ||
       effect->dispatcher(effect, vst2::kIdentify, 0, 0, nullptr, 0.0f) == vst2::kIdentifyAnswer);
  // `kind` is left as it was on this path; it is written only for a real effect.
  if (!isEffect) {
    dlclose(library);
    return nullptr;
  }
  // "/opt/vst/Reverb.so" gives "Reverb.so"; a path without a slash is taken whole.
  const std::size_t slash = path.rfind('/');
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  auto object = std::make_unique<VstEffect>(library, effect, std::move(name));
  kind = (effect->flags & vst2::kHasEditor) ? kVstEditorNode : kPluginNode;
  return object;
}

VstEffect::VstEffect(void* library, vst2::Effect* effect, std::string libraryName)
    : library_(library), effect_(effect), libraryName_(std::move(libraryName)) {
  libraryName_.resize(std::min(libraryName_.size(), kLibraryNameLength));
  effectsLoaded.fetch_add(1, std::memory_order_relaxed);
  // Must precede the calls below, since the effect may call the host back from inside them and
  // hostCallback finds this object through `user`.
  effect_->user = this;
  dispatch(vst2::kSetProgram, 0, 0);
  dispatch(vst2::kOpen);
  dispatch(vst2::kSetSampleRate, 0, 0, nullptr, hostSampleRate.load(std::memory_order_relaxed));
  dispatch(vst2::kSetBlockSize, 0, hostBlockSize.load(std::memory_order_relaxed));

  const int parameters = std::max(0, effect_->parameterCount);
  // An instrument's MIDI input comes after the parameter inputs. With 12 parameters it is port 2
  // of 3, behind number and value; with 8 parameters it is port 8 of 9.
  int controls = parameters <= 8 ? parameters : 2;
  indexed_ = parameters > 8;
  if (effect_->flags & vst2::kIsSynth) noteInput_ = controls++;
  setPorts(std::clamp(effect_->inputCount, 0, kOwnBuffers),
           std::clamp(effect_->outputCount, 0, kOwnBuffers), controls, 0);
  // Sized by the effect's own counts, not the clamped port counts: the effect expects a pointer
  // for each channel it declares.
  inputs_.assign(std::size_t(std::max(0, effect_->inputCount)), nullptr);
  outputs_.assign(std::size_t(std::max(0, effect_->outputCount)), nullptr);

  displayName_ = libraryName_;
  const std::string vendor = effectString(effect_, vst2::kGetVendorString);
  const std::string product = effectString(effect_, vst2::kGetProductString);
  // The library name stays unless both strings have at least two characters.
  if (vendor.size() > 1 && product.size() > 1) displayName_ = vendor + " - " + product;
  displayName_.resize(std::min(displayName_.size(), kDisplayNameLength));

  // The list points at this object's own events, so it is wired once and sendQueuedMidi only fills
  // in bytes and the count.
  for (int k = 0; k < kMidiQueue; ++k) {
    events_[k].type = vst2::kMidiEventType;
    events_[k].byteSize = 24;
    eventList_.events[k] = &events_[k];
  }
}

VstEffect::~VstEffect() {
  // The editor goes first: its thread calls into the effect, so it has to be joined before the
  // effect closes and its code is unloaded. The switch-off likewise has to come before the close.
  editor_.reset();
  reset();
  // Effects free their own object on close; releasing it here as well would free it twice.
  dispatch(vst2::kClose);
  dlclose(library_);
}

intptr_t VstEffect::dispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
  return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
}

// Returns false on every path, so a value arriving here never makes the interpreter's kon queue a
// control run.
bool VstEffect::kin(float value, int port) {
  if (port == noteInput_) {
    // The two indices run on without wrapping to the ring size; their unsigned difference is the
    // number of waiting messages, even after overflow. With write 70 and read 10, 60 wait and the
    // next goes to slot 6. At 64 waiting the new message is dropped.
    const uint32_t w = midiWrite_.load(std::memory_order_relaxed);
    if (w - midiRead_.load(std::memory_order_acquire) < kMidiQueue) {
      midi_[w % kMidiQueue].store(floatToBits(value), std::memory_order_relaxed);
      // Release publishes the slot written above to the acquire load in sendQueuedMidi.
      midiWrite_.store(w + 1, std::memory_order_release);
    }
    return false;
  }
  if (indexed_ && port == 0) {
    if (!inRange(value, effect_->parameterCount))
      failf(
          "%s:: 1st input: parameter nr. %i does not exist. Select this object and press F1 "
          "to see a full list of parameters",
          libraryName_.c_str(), saturatingInt(value));
    // Reached only by a valid number, so a refused one leaves the previous selection in force.
    parameter_ = saturatingInt(value);
    return false;
  }
  if (indexed_ && port == 1)
    setParameterChecked(parameter_, value, 2);
  else if (!indexed_ && port >= 0 && port < effect_->parameterCount)
    setParameterChecked(port, value, port);
  return false;
}

// Repeats the rules and texts of kin and setParameterChecked as data; a change to either has to be
// made here too.
ControlLayout VstEffect::controlLayout() const {
  ControlLayout layout;
  layout.indexed = indexed_;
  layout.noteInput = noteInput_;
  layout.missingPrefix = libraryName_ + ":: 1st input: parameter nr. ";
  layout.missingSuffix =
      " does not exist. Select this object and press F1 to see a full list of parameters";
  for (int k = 0; k < std::max(0, effect_->parameterCount); ++k)
    layout.parameters.push_back(
        {0.0f, 1.0f,
         libraryName_ + ":: input " + std::to_string(indexed_ ? 2 : k) +
             ": all parameters are in the range 0...1"});
  return layout;
}

void VstEffect::setParameterChecked(int parameter, float value, int reportedInput) {
  // Written as a negation so that NaN, which fails both comparisons, is refused as well.
  if (!(value >= 0.0f && value <= 1.0f))
    failf("%s:: input %i: all parameters are in the range 0...1", libraryName_.c_str(),
          reportedInput);
  effect_->setParameter(effect_, parameter, value);
  requestEditorRefresh();
}

void VstEffect::requestEditorRefresh() {
  std::lock_guard lock(editorGuard_);
  if (editor_ && editor_->running()) editor_->requestRefresh();
}

unsigned long VstEffect::editorWindow() {
  std::lock_guard lock(editorGuard_);
  return editor_ && editor_->running() ? editor_->window() : 0;
}

void VstEffect::sendQueuedMidi() {
  const uint32_t r = midiRead_.load(std::memory_order_relaxed);
  const uint32_t w = midiWrite_.load(std::memory_order_acquire);
  if (r == w) return;
  int32_t n = 0;
  // At most 64 rounds, because kin stops at a full ring, so events_ cannot overflow. The lowest
  // byte goes first: 0x643C90 becomes 0x90, 0x3C, 0x64.
  for (uint32_t k = r; k != w; ++k, ++n) {
    const uint32_t message = midi_[k % kMidiQueue].load(std::memory_order_relaxed);
    vst2::MidiEvent& e = events_[std::size_t(n)];
    for (int b = 0; b < 3; ++b)
      e.midiData[b] = char((message >> (8 * b)) & 0xFF);
    e.midiData[3] = 0;
  }
  // The slots can be reused from here on, since their contents now sit in events_.
  midiRead_.store(w, std::memory_order_release);
  eventList_.count = n;
  dispatch(vst2::kProcessEvents, 0, 0, &eventList_);
}

void VstEffect::process(float** in, float** out) {
  if (!resumed_) {
    dispatch(vst2::kMainsChanged, 0, 1);
    resumed_ = true;
  }
  sendQueuedMidi();
  const int n = blockSize;
  const std::size_t block = std::size_t(std::max(0, n));
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    // Channels beyond the ports read the silent first half of scratch_. The others may need a
    // copy, because an effect writing its outputs would otherwise overwrite an input it has yet to
    // read.
    float* source = int(i) < audioInCount
                        ? inputApartFromOutputs(in[i], out, audioOutCount,
                                                inputCopies_.data() + i * block, block)
                        : scratch_.data();
    inputs_[i] = source;
  }
  const bool replacing = (effect_->flags & vst2::kCanReplacing) && effect_->processReplacing;
  for (std::size_t o = 0; o < outputs_.size(); ++o) {
    float* target = int(o) < audioOutCount ? out[o] : scratch_.data() + block;
    // The older process call adds to its outputs, so it gets cleared buffers of our own, copied to
    // the ports afterwards. With blocks of 512, channel 2 starts at sample 1024.
    if (!replacing) {
      target = outputBuffers_.data() + o * block;
      std::fill_n(target, block, 0.0f);
    }
    outputs_[o] = target;
  }
  if (replacing) {
    effect_->processReplacing(effect_, inputs_.data(), outputs_.data(), n);
    return;
  }
  effect_->process(effect_, inputs_.data(), outputs_.data(), n);
  for (int o = 0; o < audioOutCount; ++o)
    std::copy_n(outputs_[std::size_t(o)], block, out[o]);
}

void VstEffect::setbuffersize(int n) {
  blockSize = n;
  const std::size_t block = std::size_t(std::max(0, n));
  // The scratch input stays silent; the scratch output takes what no port carries.
  scratch_.assign(2 * block, 0.0f);
  inputCopies_.assign(inputs_.size() * block, 0.0f);
  outputBuffers_.assign(outputs_.size() * block, 0.0f);
  reset();  // effects change their block size only while switched off
  dispatch(vst2::kSetBlockSize, 0, n);
  hostBlockSize.store(n, std::memory_order_relaxed);
}

void VstEffect::setsamplerate(int rate) {
  dispatch(vst2::kSetSampleRate, 0, 0, nullptr, float(rate));
  hostSampleRate.store(float(rate), std::memory_order_relaxed);
}

void VstEffect::reset() {
  // Effects may refuse (and complain about) a switch-off while they are off.
  if (resumed_) dispatch(vst2::kMainsChanged, 0, 0);
  resumed_ = false;
}

// Sends the values past setParameterChecked and asks for one refresh for the whole text instead of
// one per parameter.
void VstEffect::setAll(std::string_view text) {
  forEachSetValue(text, effect_->parameterCount,
                  [&](int k, float v) { effect_->setParameter(effect_, k, v); });
  requestEditorRefresh();
}

// True means that `reply` holds an answer; a "get" for a parameter that does not exist returns
// false without text.
bool VstEffect::command(std::string_view text, TextOut& reply) {
  if (text.starts_with("set")) {
    setAll(text);
    return false;
  }
  if (text == "D") {
    const std::string dump =
        parameterDump(effect_->parameterCount, [&](int k) { return effect_->getParameter(effect_, k); });
    reply.append(dump);
    return true;
  }
  if (text.starts_with("get")) {
    // The number is read from the sixth character on: "get: 7" asks for parameter 7, and five
    // characters or fewer ask for parameter 0.
    const int k = text.size() > 5 ? saturatingInt(readNumber(text.substr(5))) : 0;
    if (k < 0 || k >= effect_->parameterCount) return false;
    reply.printf(" %.6g", double(effect_->getParameter(effect_, k)));
    return true;
  }
  if (text == "_effEditOpen") openEditor();
  return false;
}

void VstEffect::openEditor() {
  if (!(effect_->flags & vst2::kHasEditor)) return;
  // Held while the editor is replaced, so that requestEditorRefresh on another thread never uses
  // one being destroyed.
  std::lock_guard lock(editorGuard_);
  if (editor_ && editor_->running()) {
    editor_->raise();
    return;
  }
  editor_.reset();  // a window the user closed: its thread has ended
  editor_ = std::make_unique<VstEditor>(effect_, displayName_);
}

void VstEffect::describe(TextOut& out) {
  out.printf("%s: a VST effect. Parameters (0...1):", displayName_.c_str());
  // The length is checked before each line, so the last one may pass the limit; the gap up to 2048
  // takes it up.
  for (int k = 0; k < effect_->parameterCount && out.length() < kHelpLength; ++k) {
    char name[256] = {};
    dispatch(vst2::kGetParameterName, k, 0, name);
    name[vst2::kStringCapacity - 1] = 0;
    out.printf("\n%d: %s", k, name);
  }
}

void VstEffect::describePort(TextOut& out, int kind, int index) {
  switch (kind) {
    case kAudioInput:
      out.printf("audio input %d", index + 1);
      break;
    case kAudioOutput:
      out.printf("audio output %d", index + 1);
      break;
    case kControlInput:
      // Tested first, because in indexed mode the MIDI port is 2 and would otherwise be described
      // as the parameter value.
      if (index == noteInput_)
        out.append("MIDI message (status, data 1, data 2 packed lowest byte first)");
      else if (indexed_)
        out.append(index == 0 ? "parameter number" : "parameter value (0...1)");
      else
        out.printf("parameter %d (0...1)", index);
      break;
    default:
      break;
  }
}

}  // namespace vek
