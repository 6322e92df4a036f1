/*
 * Wraps the raw buffers of kObjectTextCapacity bytes in a TextOut for the virtual command,
 * describe and describePort.
 */
#include "engine/object_base.h"

#include <string>

namespace vek {

bool ObjectBase::conversate(char* text) {
  if (!text) return false;
  std::string request(text);  // the reply overwrites the request's buffer
  TextOut reply(text, kObjectTextCapacity);
  bool answered = command(request, reply);
  // A command may write part of a reply and still return false.
  if (!answered) text[0] = 0;
  return answered;
}

void ObjectBase::help(char* out) {
  TextOut text(out, kObjectTextCapacity);
  describe(text);
}

void ObjectBase::info(char* out, int kind, int index) {
  TextOut text(out, kObjectTextCapacity);
  describePort(text, kind, index);
}

}  // namespace vek
