#pragma once
// Writes Open Sound Control 1.0 packets into a caller's buffer: one message, or bundles (nested
// up to kMaxBundleNesting) of messages. Messages carry a type-tag string by default, which every
// OSC peer reads; the untagged form, the arguments right after the address, stays for old
// peers. The builder never throws: a step that cannot be done leaves the packet unchanged,
// returns nonzero and keeps a text in lastError().
#include <cstddef>
#include <cstdint>
#include <string>

namespace vek::net {

enum class OscTags { Tagged, Untagged };

class OscBuilder {
 public:
  static constexpr int kMaxBundleNesting = 32;  // "MAX_BUNDLE_NESTING"
  static constexpr uint64_t kImmediately = 1;   // the time tag: seconds 0, fraction 1

  OscBuilder(uint8_t* buffer, std::size_t capacity, OscTags tags = OscTags::Tagged);

  // Forgets the packet; the buffer is reused.
  void reset();

  int openBundle(uint64_t timeTag = kImmediately);
  int closeBundle();
  int closeAllBundles();
  // Starts a message; `typeTags` names its arguments in order ("if": an integer, a float),
  // and each add below must follow it. An open message ends when the next element starts,
  // its bundle closes, or the packet is taken.
  int beginMessage(const char* address, const char* typeTags);
  int endMessage();
  int addInt(int32_t value);
  int addFloat(float value);
  int addString(const char* text);

  // True when the packet is complete: its message ended (an open one is ended here) and every
  // bundle closed.
  bool finish();
  const uint8_t* data() const { return buffer_; }
  std::size_t size() const { return position_; }
  const std::string& lastError() const { return lastError_; }

 private:
  friend int addParamMessage(OscBuilder& builder, int32_t parameter, float value);
  enum class State { Empty, SingleMessage, BundleAwaitingElement, InMessage, Finished };

  int refuse(const char* text);
  bool room(std::size_t bytes) const { return capacity_ - position_ >= bytes; }
  void putWord(uint32_t word);
  void putPadded(const char* text, std::size_t length);
  void patchSize(std::size_t sizeWordAt);
  int addArgument(char tag, std::size_t bytes);
  // Starts an element of the innermost bundle: its size word, filled in when it ends.
  bool beginElement(std::size_t elementBytes);

  uint8_t* buffer_;
  std::size_t capacity_;
  std::size_t position_ = 0;
  OscTags tags_;
  State state_ = State::Empty;
  bool messageInBundle_ = false;
  std::size_t messageSizeAt_ = 0;
  std::size_t bundleSizeAt_[kMaxBundleNesting] = {};  // the outermost bundle has none
  int depth_ = 0;
  std::string expectedTags_;
  std::size_t nextTag_ = 0;
  std::string lastError_;
};

// One element of the packets the engine writes: "/vek/param" with a parameter number and its
// value.
constexpr const char* kParamAddress = "/vek/param";
int addParamMessage(OscBuilder& builder, int32_t parameter, float value);

}  // namespace vek::net
