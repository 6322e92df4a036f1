/*
 * Serialises OSC messages and nested bundles straight into a fixed buffer, with a state variable
 * deciding which step may come next. A packet is either one bare message, or a bundle opened first
 * and filled with messages and further bundles. Elements inside a bundle get a zero size word that
 * is overwritten once their end is known. Room is checked before bytes are written, and a refused
 * step hands back 1 with its text kept for the caller.
 */
#include "net/osc_builder.h"

#include <cstring>

namespace vek::net {

namespace {

// Adding 4 before rounding down leaves space for at least one terminating zero: 7 characters take
// 8 bytes, 8 take 12.
std::size_t paddedLength(std::size_t textLength) {
  return (textLength + 4) & ~std::size_t(3);
}

bool isPrintable(const char* text) {
  for (; *text; ++text)
    if (static_cast<unsigned char>(*text) < 0x20 || static_cast<unsigned char>(*text) > 0x7e)
      return false;
  return true;
}

}  // namespace

OscBuilder::OscBuilder(uint8_t* buffer, std::size_t capacity, OscTags tags)
    : buffer_(buffer), capacity_(capacity), tags_(tags) {}

void OscBuilder::reset() {
  position_ = 0;
  state_ = State::Empty;
  messageInBundle_ = false;
  depth_ = 0;
  expectedTags_.clear();
  nextTag_ = 0;
}

int OscBuilder::refuse(const char* text) {
  lastError_ = text;
  return 1;
}

// Writes the most significant byte first on any host. There is no bounds check here, so callers
// must have asked room() beforehand.
void OscBuilder::putWord(uint32_t word) {
  buffer_[position_++] = uint8_t(word >> 24);
  buffer_[position_++] = uint8_t(word >> 16);
  buffer_[position_++] = uint8_t(word >> 8);
  buffer_[position_++] = uint8_t(word);
}

void OscBuilder::putPadded(const char* text, std::size_t length) {
  const std::size_t padded = paddedLength(length);
  std::memcpy(buffer_ + position_, text, length);
  std::memset(buffer_ + position_ + length, 0, padded - length);
  position_ += padded;
}

// Counts the bytes after the size word, so the word itself is excluded, then restores the write
// position. A word at 16 with the packet now ending at 44 gets 44 - 16 - 4 = 24.
void OscBuilder::patchSize(std::size_t sizeWordAt) {
  const uint32_t size = uint32_t(position_ - sizeWordAt - 4);
  const std::size_t end = position_;
  position_ = sizeWordAt;
  putWord(size);
  position_ = end;
}

bool OscBuilder::beginElement(std::size_t elementBytes) {
  if (!room(4 + elementBytes)) return false;
  messageSizeAt_ = position_;
  putWord(0);
  return true;
}

int OscBuilder::openBundle(uint64_t timeTag) {
  switch (state_) {
    case State::SingleMessage:
      return refuse("Can't open a bundle inside a one-message packet");
    case State::Finished:
      return refuse("Packet is finished; can't open a bundle");
    case State::InMessage:
      // The open message must end first so that its size word is filled in before the nested
      // bundle's bytes follow; otherwise they would be counted as part of it.
      if (int failed = endMessage()) return failed;
      break;
    default:
      break;
  }
  constexpr std::size_t kHeader = 16;
  if (state_ == State::Empty) {
    if (!room(kHeader)) return refuse("buffer overflow");
  } else {
    if (depth_ >= kMaxBundleNesting)
      return refuse("Bundles nested too deeply; change MAX_BUNDLE_NESTING in OpenSoundControl");
    if (!room(4 + kHeader)) return refuse("buffer overflow");
    // Slot depth_ belongs to the bundle being opened, as depth_ rises only below; closeBundle
    // finds it again at depth_ - 1.
    bundleSizeAt_[depth_] = position_;
    putWord(0);
  }
  putPadded("#bundle", 7);
  putWord(uint32_t(timeTag >> 32));
  putWord(uint32_t(timeTag));
  ++depth_;
  state_ = State::BundleAwaitingElement;
  return 0;
}

int OscBuilder::closeBundle() {
  if (state_ == State::InMessage)
    if (int failed = endMessage()) return failed;
  if (depth_ == 0) return refuse("Can't close bundle; no bundle is open!");
  if (depth_ > 1) patchSize(bundleSizeAt_[depth_ - 1]);
  --depth_;
  state_ = depth_ == 0 ? State::Finished : State::BundleAwaitingElement;
  return 0;
}

int OscBuilder::closeAllBundles() {
  if (depth_ == 0) return refuse("Can't close all bundles; no bundle is open!");
  while (depth_ > 0)
    if (int failed = closeBundle()) return failed;
  return 0;
}

int OscBuilder::beginMessage(const char* address, const char* typeTags) {
  if (state_ == State::SingleMessage || state_ == State::Finished)
    return refuse("Packet is finished; it can't take another message");
  if (!address || *address != '/' || !isPrintable(address))
    return refuse("Message address must be a printable text beginning with /");
  if (!typeTags) typeTags = "";
  for (const char* tag = typeTags; *tag; ++tag)
    if (*tag != 'i' && *tag != 'f' && *tag != 's') return refuse("Unsupported type tag");
  // Ending the previous message comes after the address and tag checks, so a bad address leaves
  // that message open and untouched.
  if (state_ == State::InMessage)
    if (int failed = endMessage()) return failed;

  const std::size_t addressLength = std::strlen(address);
  const std::size_t tagLength = std::strlen(typeTags) + 1;  // with the comma
  std::size_t bytes = paddedLength(addressLength);
  if (tags_ == OscTags::Tagged) bytes += paddedLength(tagLength);
  const bool inBundle = state_ == State::BundleAwaitingElement;
  // Only the address and tags are reserved here; addArgument checks room for each argument as it
  // comes. In a bundle, beginElement needs 4 bytes more for the size word.
  if (inBundle ? !beginElement(bytes) : !room(bytes)) return refuse("buffer overflow");
  putPadded(address, addressLength);
  if (tags_ == OscTags::Tagged) {
    const std::string tagString = std::string(",") + typeTags;
    putPadded(tagString.c_str(), tagString.size());
  }
  expectedTags_ = typeTags;
  nextTag_ = 0;
  messageInBundle_ = inBundle;
  state_ = inBundle ? State::InMessage : State::SingleMessage;
  return 0;
}

int OscBuilder::endMessage() {
  if (state_ != State::InMessage && state_ != State::SingleMessage)
    return refuse("No message is open");
  // A message short of arguments stays open: with tags "if" and only the integer added, nextTag_
  // is 1 against 2.
  if (nextTag_ != expectedTags_.size())
    return refuse("Message ended before all of its type-tagged arguments were added");
  if (messageInBundle_) {
    patchSize(messageSizeAt_);
    state_ = State::BundleAwaitingElement;
  } else {
    state_ = State::Finished;
  }
  return 0;
}

int OscBuilder::addArgument(char tag, std::size_t bytes) {
  if (state_ != State::InMessage && state_ != State::SingleMessage)
    return refuse("No message is open for an argument");
  if (nextTag_ >= expectedTags_.size() || expectedTags_[nextTag_] != tag)
    return refuse("Argument doesn't match the message's type tags");
  if (!room(bytes)) return refuse("buffer overflow");
  // The tag counter moves only after the checks pass, so a refused argument leaves the message
  // expecting the same tag.
  ++nextTag_;
  return 0;
}

int OscBuilder::addInt(int32_t value) {
  if (int failed = addArgument('i', 4)) return failed;
  putWord(uint32_t(value));
  return 0;
}

int OscBuilder::addFloat(float value) {
  if (int failed = addArgument('f', 4)) return failed;
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  putWord(bits);
  return 0;
}

int OscBuilder::addString(const char* text) {
  if (!text) text = "";
  const std::size_t length = std::strlen(text);
  if (int failed = addArgument('s', paddedLength(length))) return failed;
  putPadded(text, length);
  return 0;
}

bool OscBuilder::finish() {
  // A failed endMessage leaves the state as it was, so the test below also reports a message with
  // missing arguments as incomplete.
  if (state_ == State::InMessage || state_ == State::SingleMessage) endMessage();
  return state_ == State::Finished;
}

int addParamMessage(OscBuilder& builder, int32_t parameter, float value) {
  const OscBuilder before = builder;  // a refused step leaves the packet as it was
  int failed = builder.beginMessage(kParamAddress, "if");
  if (!failed) failed = builder.addInt(parameter);
  if (!failed) failed = builder.addFloat(value);
  if (!failed) failed = builder.endMessage();
  if (failed) {
    const std::string error = builder.lastError();
    // The copy brings back the old error text along with the position and state, hence the new
    // text is saved first and put back after.
    builder = before;
    builder.lastError_ = error;
  }
  return failed;
}

}  // namespace vek::net
