/*
 * Builds one lilv world per list of folders and holds the process-wide map between URIs and
 * numbers. Lv2World::of() looks the list up and, on first use, loads the bundles that bundlesOf()
 * accepts; find() and node() then query that world. The URID callbacks all go to a single UriMap
 * with its own mutex, separate from the one that guards the worlds and their nodes.
 */
#include "ext/lv2_world.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "ext/plugin_files.h"

namespace vek {

namespace {

std::mutex& worldGuard() {
  static std::mutex m;
  return m;
}

// Folders that can't be opened are skipped. The trailing slash matters: lilv expects a bundle URI
// to end in one.
std::vector<std::string> bundlesOf(const std::vector<std::string>& folders) {
  std::vector<std::string> bundles;
  for (const std::string& folder : folders) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) continue;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());  // the same order on every machine
    for (const std::string& name : names) {
      const std::string bundle = folder + "/" + name;
      if (isPluginFolderInside(bundle, {folder}) &&
          isPluginFileInside(bundle + "/manifest.ttl", {folder}))
        bundles.push_back(bundle + "/");
    }
  }
  return bundles;
}

// Keeps the mapped strings at fixed addresses for unmap.
class UriMap {
 public:
  // Ids are the count after adding, so the first URI gets 1 and 0 stays free for "no id". The keys
  // in ids_ view the strings in uris_, which must therefore be a deque: appending to it doesn't
  // move them.
  LV2_URID map(const char* uri) {
    std::lock_guard lock(guard_);
    auto found = ids_.find(uri);
    if (found != ids_.end()) return found->second;
    const std::string& kept = uris_.emplace_back(uri);
    const LV2_URID id = LV2_URID(uris_.size());
    ids_.emplace(kept, id);
    return id;
  }
  const char* unmap(LV2_URID id) {
    std::lock_guard lock(guard_);
    // Id 1 is uris_[0]. The pointer stays good after the lock is released, since entries are never
    // removed.
    return id >= 1 && id <= uris_.size() ? uris_[id - 1].c_str() : nullptr;
  }

 private:
  std::mutex guard_;
  std::deque<std::string> uris_;
  std::unordered_map<std::string_view, LV2_URID> ids_;
};

UriMap& uris() {
  static UriMap m;
  return m;
}

LV2_URID mapCallback(LV2_URID_Map_Handle, const char* uri) {
  return uri ? uris().map(uri) : 0;
}
const char* unmapCallback(LV2_URID_Unmap_Handle, LV2_URID id) {
  return uris().unmap(id);
}

}  // namespace

// An LV2_PATH that is set but empty gives no folders, not the defaults. "/a/:b:/c" gives "/a" and
// "/c".
std::vector<std::string> lv2Folders() {
  std::vector<std::string> folders;
  const char* list = std::getenv("LV2_PATH");
  if (!list) {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
      folders.push_back(std::string(home) + "/.lv2");
    folders.push_back("/usr/local/lib/lv2");
    folders.push_back("/usr/lib/lv2");
    return folders;
  }
  std::string_view rest(list);
  while (!rest.empty()) {
    const std::size_t colon = std::min(rest.find(':'), rest.size());
    std::string_view folder = rest.substr(0, colon);
    // A relative entry would name the working directory.
    if (!folder.empty() && folder.front() == '/') {
      while (folder.size() > 1 && folder.back() == '/')
        folder.remove_suffix(1);
      folders.emplace_back(folder);
    }
    // After the last entry colon + 1 lies past the end, and remove_prefix must not go beyond it.
    rest.remove_prefix(std::min(colon + 1, rest.size()));
  }
  return folders;
}

// The order of the folders is part of the key. The lock is held while a world loads, so a second
// caller waits for the finished one.
Lv2World& Lv2World::of(const std::vector<std::string>& folders) {
  std::lock_guard lock(worldGuard());
  // Kept for the process, never destroyed: a world is small, and instances and the plug-ins'
  // own exit handlers may still point into it while the process ends.
  static auto& worlds = *new std::map<std::vector<std::string>, Lv2World*>;
  Lv2World*& w = worlds[folders];
  if (!w) w = new Lv2World(folders);
  return *w;
}

Lv2World::Lv2World(std::vector<std::string> folders)
    : folders_(std::move(folders)), world_(lilv_world_new()) {
  // lilv reads nothing on its own: no LV2_PATH scan, only the bundles given here.
  for (const std::string& bundle : bundlesOf(folders_)) {
    LilvNode* uri = lilv_new_file_uri(world_, nullptr, bundle.c_str());
    lilv_world_load_bundle(world_, uri);
    lilv_node_free(uri);
  }
  // These two follow the bundles because lilv takes specifications and classes from what is
  // already loaded.
  lilv_world_load_specifications(world_);
  lilv_world_load_plugin_classes(world_);
}

const LilvPlugin* Lv2World::find(std::string_view uri) const {
  LilvNode* n = lilv_new_uri(world_, std::string(uri).c_str());
  if (!n) return nullptr;
  const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), n);
  lilv_node_free(n);
  return p;
}

// Takes the same non-recursive lock as of(), so it must not be called while that is held. Growth
// of nodes_ moves the pointers, not the nodes, so earlier results stay valid.
const LilvNode* Lv2World::node(const char* uri) {
  std::lock_guard lock(worldGuard());
  for (auto& [text, n] : nodes_)
    if (text == uri) return n;
  nodes_.emplace_back(uri, lilv_new_uri(world_, uri));
  return nodes_.back().second;
}

LV2_URID_Map* uridMap() {
  static LV2_URID_Map m{nullptr, &mapCallback};
  return &m;
}

LV2_URID_Unmap* uridUnmap() {
  static LV2_URID_Unmap m{nullptr, &unmapCallback};
  return &m;
}

// Unlike mapCallback, this has no null check: uri must not be null.
LV2_URID mapUri(const char* uri) {
  return uris().map(uri);
}

}  // namespace vek
