// Creating and deleting objects: the node table, the kinds, and the engine's lists.

#include "engine/audio_device.h"
#include "engine/engine.h"
#include "engine/failure.h"
#include "engine/presets.h"

namespace vek {

ObjectId Engine::createObject(std::string_view name) {
  const ObjectId id = nextId();
  ObjectContext context{*this, id, name};
  uint16_t kind = kOrdinaryNode;
  uint8_t roles = kNoRole;
  std::unique_ptr<PatchObject> object;
  if (const ObjectRow* row = objects_.find(name)) {
    object = row->make(context);
    kind = row->kind;
    roles = row->roles;
  } else {
    object = pluginLookup().make(name, ".", context, kind);
    if (!object) fail("Can't add new object: object does not exist or plugin not found.");
  }
  return adopt(id, std::move(object), kind, roles);
}

ObjectId Engine::adopt(ObjectId id, std::unique_ptr<PatchObject> object, uint16_t kind,
                       uint8_t roles) {
  // Everything is prepared before the engine threads are held, so that the hold only covers
  // entering the finished node.
  const bool audioSource = object->isAudioSource();
  if (kind != kDeviceNode && !audioSource && ((roles & kPolledRole) || object->isPolledSource()))
    kind = kPolledNode;
  object->setbuffersize(blockSize_);
  if (sampleRate_ != 44100) object->setsamplerate(sampleRate_);
  if (interQuality_ != 0) object->setinterqual(interQuality_);

  auto record = std::make_unique<NodeRecord>();
  record->object = std::move(object);
  record->id = id;
  record->kind = kind;
  record->inputsOffAudio = roles & kOffAudioInputsRole;
  NodeRecord* n = record.get();
  EngineHold hold(*this);
  nodes_.put(std::move(record));
  control_.reserve(nodes_.liveCount());
  if (audioSource) roots_.add(n);
  if (kind == kPresetManagerNode) presetManagers_.insert(id);
  if (roles & kStreamInputRole) audioInId_ = id;
  if (roles & kStreamOutputRole) audioOutId_ = id;
  if (roles & kStreamExtraRole) audioOutExtraId_ = id;
  if (roles & (kStreamInputRole | kStreamOutputRole | kStreamExtraRole)) findStreamClients();
  if (roles & kDeviceRole) {
    devices_.add(n);
    if (clockThread_.running()) {
      try {
        if (auto* d = dynamic_cast<AudioDevice*>(n->object.get())) d->open();
      } catch (const Failure& f) {
        postMessage(f.text(), id);
      }
    }
  }
  return id;
}

void Engine::deleteObject(int id) {
  NodeRecord* n = nodes_.find(id);
  if (!n) fail("Engine:: deleting object: object not found.");
  // A callback stream never plays on without one of its ends.
  if (streamRunning() && (id == audioInId_ || id == audioOutId_ || id == audioOutExtraId_)) stop();
  const std::vector<WireRef> wires = wiresOf(*n);
  const std::vector<std::size_t> calls = schedule_.callsOf(n->object.get());
  std::unique_ptr<NodeRecord> record;
  const bool plugin = n->kind == kPluginNode;
  {
    EngineHold hold(*this);
    // Until the next plan is installed the schedule goes on without the object; sums stay sums.
    schedule_.silence(calls, id == summingId_);
    record = nodes_.take(ObjectId(id));
    presetManagers_.erase(ObjectId(id));
    for (ObjectId manager : presetManagers_) {
      try {
        nodes_.find(manager)->object->kin(kDeletionNotice, id);
      } catch (const Failure& f) {
        postMessage(f.text(), manager);
      }
    }
    removeWires(*n, wires);
    n->kind = kOrdinaryNode;
    roots_.remove(n);
    polled_.remove(n);
    devices_.remove(n);
    control_.drop(ObjectId(id));
    if (id == audioInId_) audioInId_ = -1;
    if (id == audioOutId_) audioOutId_ = -1;
    if (id == audioOutExtraId_) audioOutExtraId_ = -1;
    findStreamClients();
    if (id == summingId_) {
      summingId_ = -1;
      summing_ = nullptr;
    }
  }
  // The object is destroyed here, after the new schedule is installed: nothing can reach it.
  if (plugin) pluginLookup().destroy(record->object.release());
}

void Engine::deleteAll() {
  // One hold and one plan for the whole patch instead of one per object.
  EngineHold hold(*this);
  crew_.quiesce();
  schedule_.clear(claims_);  // every call goes: nothing is left to silence one by one
  control_.clear();   // every queued object goes too
  for (int id = highestId(); id >= 0; --id)
    if (id != summingId_ && nodes_.find(id)) deleteObject(id);
  if (summingId_ >= 0) deleteObject(summingId_);
}

void Engine::destroyAllObjects() {
  pauseBoth();
  roots_.clear();
  polled_.clear();
  devices_.clear();
  sources_.clear();
  presetManagers_.clear();
  crew_.quiesce();
  schedule_.clear(claims_);
  audioInId_ = audioOutId_ = audioOutExtraId_ = summingId_ = -1;
  summing_ = nullptr;
  findStreamClients();
  nodes_.clear();
}

}  // namespace vek
