#!/usr/bin/env bash
# Follows the README's "Adding an object" in a copy of the tree: a new family file with one
# object, its registry row, its line in the family list and its test; builds the copy, plays
# the object through the engine (its samples, its variant step), runs its test and the
# registry-wide tests, and checks that includes across the layers do not compile.
#   tools/check_adding_an_object.sh [WORK_DIR]     # about 3 minutes on 6 cores
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d)}
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
copy=$work/tree
build=$work/build
rm -rf "$copy"
mkdir -p "$copy"
# The working tree as it stands, without what git ignores (the build folders).
(cd "$source" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - ) |
  tar -xf - -C "$copy"

# 1. The family file.
cat >"$copy/objects/halve.h" <<'EOF'
#pragma once
// halve: half of its input, at audio or at control rate.
#include "engine/object_registry.h"
#include "kit/object_kit.h"

namespace vek {

class Halve final : public KitObject {
 public:
  explicit Halve(const ObjectContext& context);
  bool kin(float value, int port) override;
  bool kout(float* value, int) override {
    *value = half_;
    return true;
  }
  void process(float** in, float** out) override;

 private:
  ObjectHost& host_;
  ObjectId id_;
  float half_ = 0;
};

}  // namespace vek
EOF
cat >"$copy/objects/halve.cpp" <<'EOF'
#include "objects/halve.h"

#include "engine/object_host.h"

namespace vek {

namespace {
enum Mode { kAudio, kControl };
constexpr std::string_view kSignal[] = {"signal"};
constexpr std::string_view kValue[] = {"value"};
constexpr Variant kVariants[] = {
    {{1, 1, 0, 0}, {{kSignal, kSignal, {}, {}}}, kAudio},
    {{0, 0, 1, 1}, {{{}, {}, kValue, kValue}}, kControl},
};
}  // namespace

Halve::Halve(const ObjectContext& context)
    : KitObject(kVariants), host_(context.host), id_(context.id) {
  useHelp("halve: half of its input; \"_UP\" steps to control rate.");
}

bool Halve::kin(float value, int) {
  if (value != value) host_.postMessage("halve:: the value is not a number.", id_);
  half_ = value * 0.5f;
  return true;
}

void Halve::process(float** in, float** out) {
  if (mode() != kAudio) return;
  for (int k = 0; k < blockSize; ++k) out[0][k] = in[0][k] * 0.5f;
}

// 2. The registry row.
namespace {
constexpr ObjectRow kRows[] = {
    {"halve", make<Halve>},
};
}  // namespace

extern constinit const ObjectFamily kHalveObjects{kRows, __FILE__};

}  // namespace vek
EOF
# The family's line in the declarations and in the lookup order.
library=$copy/host/object_library.cpp
sed -i 's/^extern const ObjectFamily kVideoObjects;$/&\nextern const ObjectFamily kHalveObjects;/' "$library"
sed -i 's/^    kVideoObjects,$/&\n    kHalveObjects,/' "$library"
[ "$(grep -c kHalveObjects "$library")" = 2 ] || { echo "the family list has changed its form"; exit 1; }

# 3. The test.
cat >"$copy/tests/objects/halve_test.cpp" <<'EOF'
#include "objects/halve.h"

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "host/object_library.h"

namespace vek::test {
namespace {

TEST(Halve, HalvesItsInputAtAudioAndAtControlRate) {
  Engine engine{builtInObjects()};
  engine.detachThreads();
  Halve halve(ObjectContext{engine, ObjectId(0), "halve"});
  halve.setbuffersize(4);
  float samples[4] = {1, -2, 3, 0.25f}, result[4];
  float* in[] = {samples};
  float* out[] = {result};
  halve.process(in, out);
  EXPECT_EQ(result[3], 0.125f);
  char step[kObjectTextCapacity] = "_UP";
  halve.conversate(step);
  EXPECT_EQ(halve.controlInCount, 1);
  float value = 0;
  EXPECT_TRUE(halve.kin(7, 0));
  EXPECT_TRUE(halve.kout(&value, 0));
  EXPECT_EQ(value, 3.5f);
}

}  // namespace
}  // namespace vek::test
EOF

cmake -S "$copy" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_TESTS=ON -DVEK_BENCH=OFF \
  -DVEK_TEST_UNITY=ON >/dev/null
cmake --build "$build" -j "$jobs" --target vek-engine vek-tests >/dev/null

# The object plays: a sine through halve is the sine's samples times one half, exactly.
patches=$work/patches
mkdir -p "$patches"
printf '%s\n' _newobj=sinus _kon=0,1138491392,0 _newobj=audioOut _newwire=0,30,1,10 \
  >"$patches/sine.vek"
printf '%s\n' _newobj=sinus _kon=0,1138491392,0 _newobj=halve _newwire=0,30,1,10 \
  _newobj=audioOut _newwire=1,30,2,10 >"$patches/halved.vek"
for p in sine halved; do
  "$build/vek-engine" --render "$patches/$p.wav" --seconds 1 "$patches/$p.vek" \
    >"$work/render-$p.log" 2>&1 || { cat "$work/render-$p.log"; exit 1; }
done
python3 - "$patches/sine.wav" "$patches/halved.wav" <<'EOF'
import struct, sys
def samples(name):
    data = open(name, 'rb').read()
    at = data.index(b'data') + 8
    return struct.unpack('<%df' % ((len(data) - at) // 4), data[at:])
sine, halved = samples(sys.argv[1]), samples(sys.argv[2])
assert len(sine) == len(halved) and max(sine) > 0.9, 'the renders differ in length or are silent'
assert all(h == s * 0.5 for s, h in zip(sine, halved)), 'halve does not halve'
EOF

# Its variant steps on "_UP" and back on "_DWN" through the kit's own command.
specs=$(printf '_newobj=halve\n_specs=0\n0,text:_UP\n_specs=0\n0,text:_DWN\n_specs=0\n0,help\n' |
  "$build/vek-engine" _engine742 2>/dev/null)
[ "$(sed -n 2p <<<"$specs")" = "$(sed -n 6p <<<"$specs")" ] &&
  [ "$(sed -n 2p <<<"$specs")" != "$(sed -n 4p <<<"$specs")" ] ||
  { echo "halve's variant does not step:"; echo "$specs"; exit 1; }
grep -q '^halve: half of its input' <<<"$specs" || { echo "no help text"; exit 1; }

# Its test, and the registry-wide tests it joined by its row.
"$build/tests/vek-tests" --gtest_brief=1 --gtest_filter='Halve.*:ObjectLibrary*' >/dev/null

# An include across the layers does not compile: the object families see neither the host nor
# the engine's own structure.
for header in host/object_library.h engine/engine.h; do
  cp "$copy/objects/halve.h" "$work/halve.h"
  sed -i "s|#include \"kit/object_kit.h\"|&\n#include \"$header\"|" "$copy/objects/halve.h"
  if cmake --build "$build" --target vek_objects >"$work/crossing.log" 2>&1; then
    echo "objects/ included $header and still compiled"
    exit 1
  fi
  grep -q "$header: No such file or directory" "$work/crossing.log" ||
    { tail -20 "$work/crossing.log"; exit 1; }
  cp "$work/halve.h" "$copy/objects/halve.h"
done
echo "adding an object: the recipe builds, plays, steps and tests; crossing includes fail"
