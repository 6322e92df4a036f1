#pragma once
// The LV2 plug-ins that lilv finds in the LV2 folders: LV2_PATH (colon-separated, absolute
// entries only), else lilv's own defaults (~/.lv2, /usr/local/lib/lv2, /usr/lib/lv2). Bundles
// are handed to lilv one by one, and only those that pass the plug-in file rules
// (ext/plugin_files.h): a bundle is a folder inside an LV2 folder and its manifest a regular
// file there, so a link that leads out of the folders is never read.
#include <lilv/lilv.h>
#include <lv2/urid/urid.h>

#include <string>
#include <string_view>
#include <vector>

namespace vek {

std::vector<std::string> lv2Folders();

// The lilv world of one list of folders, loaded once and kept for the process (instances keep
// pointers into it). Command thread; the first call for a list scans its bundles.
class Lv2World {
 public:
  static Lv2World& of(const std::vector<std::string>& folders);

  LilvWorld* world() const { return world_; }
  const std::vector<std::string>& folders() const { return folders_; }
  // The plug-in of that URI, or null.
  const LilvPlugin* find(std::string_view uri) const;
  // A URI node of this world, made once and kept.
  const LilvNode* node(const char* uri);

 private:
  explicit Lv2World(std::vector<std::string> folders);
  std::vector<std::string> folders_;
  LilvWorld* world_;
  std::vector<std::pair<std::string, LilvNode*>> nodes_;
};

// The process-wide URI map that the URID features hand to plug-ins: any thread, a mutex
// inside (plug-ins map their URIs when they are made, not in their audio calls).
LV2_URID_Map* uridMap();
LV2_URID_Unmap* uridUnmap();
LV2_URID mapUri(const char* uri);

}  // namespace vek
