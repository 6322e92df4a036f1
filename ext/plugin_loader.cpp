#include "ext/plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "engine/object_host.h"
#include "ext/lv2_effect.h"
#include "ext/plugin_api.h"
#include "ext/plugin_files.h"
#include "ext/plugin_isolation.h"
#include "ext/vst_effect.h"
#include "platform/program_folders.h"
#include "platform/regular_file.h"

namespace vek {

namespace {

struct Slot {
  void* handle = nullptr;  // empty when null
  PatchObject* object = nullptr;
};

// The process's table of loaded plug-in libraries. A library without delPlug keeps its slot
// until exit, as its code may still be needed by objects it handed out.
class PluginTable {
 public:
  ~PluginTable() {
    for (Slot& s : slots_)
      if (s.handle) dlclose(s.handle);
  }

  std::recursive_mutex& guard() { return guard_; }
  Slot* freeSlot() {
    for (Slot& s : slots_)
      if (!s.handle) return &s;
    return nullptr;
  }
  Slot* slotOf(const PatchObject* object) {
    if (!object) return nullptr;
    for (Slot& s : slots_)
      if (s.handle && s.object == object) return &s;
    return nullptr;
  }
  int used() const {
    int n = 0;
    for (const Slot& s : slots_)
      n += s.handle != nullptr;
    return n;
  }

 private:
  std::recursive_mutex guard_;  // plug-ins may create objects from within getPlug
  std::array<Slot, kPluginSlots> slots_{};
};

PluginTable& table() {
  static PluginTable t;
  return t;
}

// What the create callback builds from: the registry and the engine of the latest lookup (one
// engine per process).
const ObjectRegistry* installedRegistry = nullptr;
ObjectHost* latestHost = nullptr;
ObjectId latestId = 0;

void appendFolders(std::vector<std::string>& folders, const char* list) {
  if (!list) return;
  std::string_view rest(list);
  while (!rest.empty()) {
    const std::size_t colon = std::min(rest.find(':'), rest.size());
    std::string_view folder = rest.substr(0, colon);
    // Relative entries would name the working directory: only absolute folders count.
    if (!folder.empty() && folder.front() == '/') folders.emplace_back(folder);
    rest.remove_prefix(std::min(colon + 1, rest.size()));
  }
}

// The library `path` names with every link resolved, when it is a regular file whose folder is
// one of `folders` (resolved as well): a link in a plug-in folder cannot make the engine load a
// library from anywhere else. Empty otherwise.
std::string libraryInFolders(const std::string& path, const std::vector<std::string>& folders) {
  const std::string target = resolvedPath(path);
  const std::size_t slash = target.rfind('/');
  if (target.empty() || slash == std::string::npos) return {};
  const std::string_view folder =
      std::string_view(target).substr(0, std::max<std::size_t>(slash, 1));
  const bool inside = std::any_of(folders.begin(), folders.end(),
                                  [&](const std::string& f) { return !f.empty() && f == folder; });
  return inside && isReadableRegularFile(target.c_str()) ? target : std::string();
}

// The files a library of that name may be loaded from, in the folders' order, each resolved.
std::vector<std::string> libraryCandidates(std::string_view name) {
  const std::string file = std::string(name) + ".so";
  const std::vector<std::string> folders = pluginFolders();
  std::vector<std::string> resolvedFolders, candidates;
  for (const std::string& folder : folders)
    resolvedFolders.push_back(resolvedPath(folder));
  for (const std::string& folder : folders) {
    std::string path = libraryInFolders(folder + "/" + file, resolvedFolders);
    if (!path.empty()) candidates.push_back(std::move(path));
  }
  return candidates;
}

// The first library of that name that loads, with its resolved path; null handle when none does.
void* openLibrary(std::string_view name, std::string& path) {
  for (const std::string& candidate : libraryCandidates(name)) {
    if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      path = candidate;
      return handle;
    }
  }
  path.clear();
  return nullptr;
}

PatchObject* createForPlugin(const char* name) {
  if (!name || !latestHost) return nullptr;
  const std::string_view n(name);
  ObjectContext context{*latestHost, latestId, n};
  try {
    // Objects with a place of their own in the patch (devices, tables, engine values, polled
    // sources) cannot live inside another object.
    if (const ObjectRow* row = installedRegistry ? installedRegistry->find(n) : nullptr) {
      if ((row->roles & ~kSummingRole) != 0 || row->kind != kOrdinaryNode) return nullptr;
      return row->make(context).release();
    }
    uint16_t kind = kOrdinaryNode;
    return loadPlugin(n, context, kind).release();
  } catch (...) {
    return nullptr;
  }
}

void destroyForPlugin(PatchObject* object) {
  destroyPluginObject(object);
}

void sendFromEffect(void* host, int id, int output, float value) {
  static_cast<ObjectHost*>(host)->pushControl(value, ObjectId(id), output);
}

bool hostLive(void* host) {
  return static_cast<ObjectHost*>(host)->live();
}

// The engine's defaults: it sets its own block size and sample rate when it adopts the object.
constexpr int kFirstRate = 44100, kFirstBlock = 64;

void reportFromEffect(void* host, int id, const char* text) {
  static_cast<ObjectHost*>(host)->postMessage(text, ObjectId(id));
}

EffectHost engineHost(const ObjectContext& context) {
  return {&context.host, int(context.id), &sendFromEffect, &hostLive, &reportFromEffect};
}

std::unique_ptr<PatchObject> loadLv2Object(std::string_view uri, const ObjectContext& context,
                                           uint16_t& kind) {
  kind = kPluginNode;
  const EffectHost host = engineHost(context);
  if (pluginIsolation() == PluginIsolation::process)
    return makeIsolatedEffect(ForeignEffectKind::lv2, std::string(uri), kFirstRate, kFirstBlock,
                              host, kind);
  return loadLv2Effect(uri, kFirstRate, kFirstBlock, host);
}

// The object of a loaded library: its getPlug's, else a VST 2 effect's in this process.
std::unique_ptr<PatchObject> fromLibrary(void* handle, const std::string& path, uint16_t& kind,
                                         Slot& slot) {
  if (auto getPlug = reinterpret_cast<VekGetPlug>(dlsym(handle, "getPlug"))) {
    slot.handle = handle;  // taken before the call: getPlug may load other plug-ins
    PatchObject* object = getPlug(&createForPlugin, &destroyForPlugin);
    if (!object) {
      // Nothing to keep the library for.
      slot.handle = nullptr;
      dlclose(handle);
      return nullptr;
    }
    slot.object = object;
    kind = kPluginNode;
    return std::unique_ptr<PatchObject>(object);
  }
  dlclose(handle);
  return loadVstEffect(path, kind);
}

// Isolated, the engine does not load a library before its child has: the child tries each
// file of that name in turn, runs a VST 2 effect itself, and sends back a library with getPlug,
// which the engine then loads (its objects live in the engine's memory).
std::unique_ptr<PatchObject> loadIsolated(std::string_view name, const ObjectContext& context,
                                          uint16_t& kind, Slot& slot) {
  for (const std::string& path : libraryCandidates(name)) {
    IsolatedLoad outcome = IsolatedLoad::made;
    auto object = makeIsolatedEffect(ForeignEffectKind::vst, path, kFirstRate, kFirstBlock,
                                     engineHost(context), kind, &outcome);
    if (outcome == IsolatedLoad::unloadable) continue;
    if (outcome != IsolatedLoad::inProcess) return object;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle ? fromLibrary(handle, path, kind, slot) : nullptr;
  }
  return nullptr;
}

class LibraryLookup final : public PluginLookup {
 public:
  std::unique_ptr<PatchObject> make(std::string_view name, std::string_view,
                                    const ObjectContext& context, uint16_t& kind) override {
    // A URI names no file: lilv finds it in the LV2 folders.
    if (name.starts_with(kLv2Prefix))
      return loadLv2Object(name.substr(kLv2Prefix.size()), context, kind);
    return loadPlugin(name, context, kind);
  }
  void destroy(PatchObject* object) override { destroyPluginObject(object); }
};

}  // namespace

bool isPlainLibraryName(std::string_view name) {
  if (name.empty() || name.size() > 252 || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::vector<std::string> pluginFolders() {
  std::vector<std::string> folders;
  for (const std::string& folder : libraryFolders()) {
    folders.push_back(folder);
    folders.push_back(folder + "/plugins");
  }
  appendFolders(folders, std::getenv("VST_PATH"));
  appendFolders(folders, std::getenv("VEK_PLUGIN_PATH"));
  return folders;
}

std::unique_ptr<PatchObject> loadPlugin(std::string_view name, const ObjectContext& context,
                                        uint16_t& kind) {
  if (!isPlainLibraryName(name)) return nullptr;
  std::lock_guard lock(table().guard());
  latestHost = &context.host;
  latestId = context.id;
  Slot* slot = table().freeSlot();
  if (!slot) return nullptr;
  if (pluginIsolation() == PluginIsolation::process)
    return loadIsolated(name, context, kind, *slot);
  std::string path;
  void* handle = openLibrary(name, path);
  if (!handle) return nullptr;
  return fromLibrary(handle, path, kind, *slot);
}

void destroyPluginObject(PatchObject* object) {
  if (!object) return;
  std::lock_guard lock(table().guard());
  Slot* slot = table().slotOf(object);
  auto delPlug = slot ? reinterpret_cast<VekDelPlug>(dlsym(slot->handle, "delPlug")) : nullptr;
  if (!delPlug) {
    if (slot) slot->object = nullptr;  // the library stays loaded until exit
    delete object;
    return;
  }
  delPlug(object);
  dlclose(slot->handle);
  *slot = Slot{};
}

int loadedPluginSlots() {
  std::lock_guard lock(table().guard());
  return table().used();
}

void installPlugins(const ObjectRegistry& registry) {
  static LibraryLookup lookup;
  installedRegistry = &registry;
  installPluginLookup(&lookup);
}

}  // namespace vek
