#pragma once
// The video objects (scene, movie, image, text, effectLayer, effectFilter) stand for objects
// inside the video helper and pass it their control values and texts; videoMessage packs two
// numbers into the one value a video object's input takes.
#include <string>

#include "kit/object_kit.h"

namespace vek {

class VideoObject : public KitObject {
 public:
  VideoObject(const Variant& variant, std::string_view typeWord, bool linkable);
  ~VideoObject() override;
  bool kin(float value, int port) override;

  int helperId() const { return id_; }
  // Wires between linkable video objects are links inside the helper (a text takes part in
  // none).
  bool linkable() const { return linkable_; }

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  int id_ = 0;
  bool linkable_;
};

// A control wire from `source` into input `input` of `destination` was made or removed: between
// linkable video objects, into an input other than the first, it is a link in the helper.
void videoWireMade(VideoObject& source, VideoObject& destination, int input);
void videoWireRemoved(VideoObject& source, VideoObject& destination, int input);

class VideoMessage : public KitObject {
 public:
  VideoMessage();
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;

 private:
  int first_ = 0;
  int message_ = 0;
};

}  // namespace vek
