// Plug-in libraries are built against the object interface: its virtual operations must keep
// their slots. Under the Itanium C++ ABI a pointer to a virtual member holds 1 + the slot's
// byte offset; the destructor takes the first two slots.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/patch_object.h"

namespace vek::test {
namespace {

template <class M>
std::ptrdiff_t slotOf(M member) {
  std::ptrdiff_t raw[2];
  static_assert(sizeof(member) == sizeof raw);
  std::memcpy(raw, &member, sizeof raw);
  return (raw[0] - 1) / std::ptrdiff_t(sizeof(void*));
}

TEST(PatchObjectAbi, VirtualOperationsKeepTheirOrder) {
  EXPECT_EQ(slotOf(&PatchObject::kin), 2);
  EXPECT_EQ(slotOf(&PatchObject::kout), 3);
  EXPECT_EQ(slotOf(&PatchObject::process), 4);
  EXPECT_EQ(slotOf(&PatchObject::setbuffersize), 5);
  EXPECT_EQ(slotOf(&PatchObject::setsamplerate), 6);
  EXPECT_EQ(slotOf(&PatchObject::setinterqual), 7);
  EXPECT_EQ(slotOf(&PatchObject::isAudioSource), 8);
  EXPECT_EQ(slotOf(&PatchObject::isPolledSource), 9);
  EXPECT_EQ(slotOf(&PatchObject::reset), 10);
  EXPECT_EQ(slotOf(&PatchObject::reserved), 11);
  EXPECT_EQ(slotOf(&PatchObject::conversate), 12);
  EXPECT_EQ(slotOf(&PatchObject::help), 13);
  EXPECT_EQ(slotOf(&PatchObject::info), 14);
}

TEST(PatchObjectAbi, BaseDefaults) {
  PatchObject o;
  EXPECT_EQ(o.blockSize, 2);
  o.setbuffersize(64);
  EXPECT_EQ(o.blockSize, 64);
  float v = 0;
  EXPECT_FALSE(o.kin(1, 0));
  EXPECT_FALSE(o.kout(&v, 0));
  EXPECT_FALSE(o.isAudioSource());
  EXPECT_FALSE(o.isPolledSource());
}

}  // namespace
}  // namespace vek::test
