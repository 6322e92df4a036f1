/*
 * Checks which measured impulse response the "hrtf" table definition loads for an elevation,
 * azimuth, set and ear, and which definitions it refuses. The fixture turns a SOFA file into a
 * folder of stereo WAV files and names it in VEK_HRTF_DIR, which has to be set before a definition
 * is asked for. Expected samples come from sox decoding the WAV that should have been picked.
 * Elevation rounding is also tested alone, without files.
 */
#include "tables/hrtf.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tables/table_object.h"
#include "tests/tables/sound_test_support.h"
#include "tests/tables/table_test_support.h"

namespace vek::test {
namespace {

// A measurement set made from the MIT KEMAR data that Debian's libmysofa ships: one 16-bit
// stereo WAV per measured direction (left ear, right ear), azimuth counted clockwise from the
// front and rounded to whole degrees, 0 to 180 only, in the folder "compact".
class HrtfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string json = dir_->file("kemar.json");
    RunResult r =
        run({"sh", "-c", "mysofa2json /usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa > " + json},
            {}, *dir_);
    ASSERT_EQ(r.code, 0) << r.err;
    // Source azimuths run the other way round: 270 becomes (360 - 270) % 360 = 90, and 355 becomes
    // 5, written as H0e005a.wav at elevation 0. Data.IR is one flat list, 512 left then 512 right
    // samples per direction. The factor 20000 does not disturb the comparisons, because the
    // expected samples are read from these same WAV files.
    python(*dir_,
           "import json,struct,sys,os\n"
           "d=json.load(open(sys.argv[1]))['Variables']\n"
           "pos=d['SourcePosition']['Values']; ir=d['Data.IR']['Values']; n=512\n"
           "os.makedirs(sys.argv[2]+'/compact',exist_ok=True)\n"
           "for m in range(len(pos)//3):\n"
           "  az=(360-pos[3*m])%360; el=int(round(pos[3*m+1])); a=int(round(az))\n"
           "  if a>180: continue\n"
           "  l=ir[(2*m)*n:(2*m+1)*n]; r=ir[(2*m+1)*n:(2*m+2)*n]\n"
           "  "
           "pcm=b''.join(struct.pack('<hh',max(-32767,min(32767,int(x*20000))),max(-32767,min("
           "32767,int(y*20000)))) for x,y in zip(l,r))\n"
           "  h=b'RIFF'+struct.pack('<I',36+len(pcm))+b'WAVE'+b'fmt "
           "'+struct.pack('<IHHIIHH',16,1,2,44100,44100*4,4,16)\n"
           "  "
           "open(sys.argv[2]+'/compact/"
           "H%de%03da.wav'%(el,a),'wb').write(h+b'data'+struct.pack('<I',len(pcm))+pcm)\n",
           {json, dir_->path().string()});
    setenv("VEK_HRTF_DIR", dir_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("VEK_HRTF_DIR");
    delete dir_;
  }
  static std::string file(int e, int a) {
    char name[64];
    std::snprintf(name, sizeof name, "compact/H%de%03da.wav", e, a);
    return dir_->file(name);
  }
  // Channel c of a measurement, as sox decodes it.
  static std::vector<int16_t> measured(int e, int a, int c) {
    return channelOf(soxS16(*dir_, file(e, a)), 2, c);
  }
  static void expectTable(TableObject& t, const std::vector<int16_t>& want) {
    // The sizes must agree before the loop indexes `want`. A failed ASSERT returns from this
    // helper alone, so the calling test goes on with its next case.
    const std::vector<float> got = contents(t);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k)
      ASSERT_NEAR(got[k] * 32767.0, double(want[k]), 1.0) << k;
  }

  // Static because gtest builds a new fixture object for each test, while the folder has to last
  // for the whole suite.
  static TempDir* dir_;
};
TempDir* HrtfTest::dir_ = nullptr;

TEST_F(HrtfTest, PicksTheFileTheEarAndTheNextMeasuredAzimuth) {
  ASSERT_TRUE(std::filesystem::exists(file(0, 90)));
  ASSERT_TRUE(std::filesystem::exists(file(0, 5)));
  // The case "hrtf 0 3 0 0" proves the step up to 5 degrees only while no file for 3 exists.
  ASSERT_FALSE(std::filesystem::exists(file(0, 3)));
  struct Case {
    std::string definition;
    int e, a, channel;
  };
  // Elevation 46 rounds to 50, where 90 was not measured, so 96 is taken. Azimuth 270 lies on the
  // far side: 360 - 270 = 90, and ear 0 then reads channel 1.
  const Case cases[] = {
      {"hrtf 0 90 0 0", 0, 90, 0},
      {"hrtf 0 90 0 1", 0, 90, 1},
      {"hrtf 0 90 0 0.7", 0, 90, 0},  // any value below 1 is the left ear
      {"hrtf 0 3 0 0", 0, 5, 0},      // the next measured azimuth above
      {"hrtf 44 90 0 1", 40, 90, 1},
      {"hrtf 46 90 0 1", 50, 96, 1},  // measured every 8 degrees there
      {"hrtf -44 90 0 0", -40, 90, 0},
      // The far side is the mirrored direction with the ears exchanged.
      {"hrtf 0 270 0 0", 0, 90, 1},
      {"hrtf 0 200 0 1", 0, 160, 0},
      {"hrtf 0 360 0 1", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    TableObject t;
    EXPECT_EQ(ask(t, c.definition), "");
    expectTable(t, measured(c.e, c.a, c.channel));
  }
}

TEST_F(HrtfTest, StoresTheRoundedDefinition) {
  TableObject t;
  // 46.7 is stored as 50, 200.9 as 200 and 0.5 as 0. The stored azimuth stays 200 although the
  // samples come from the mirrored direction, 360 - 200 = 160.
  EXPECT_EQ(ask(t, "hrtf 46.7 200.9 0.5 1"), "");
  TableGuard guard(*t.table());
  ASSERT_EQ(guard->params.size(), 4u);
  EXPECT_EQ(guard->params[0].value, 50.0f);
  EXPECT_EQ(guard->params[1].value, 200.0f);
  EXPECT_EQ(guard->params[2].value, 0.0f);
  EXPECT_EQ(guard->params[3].value, 1.0f);
  EXPECT_EQ(guard->generator, 16);
}

TEST_F(HrtfTest, RefusesWrongParametersAndMissingSets) {
  const std::string fewer =
      "!hrtf:: need at least four parameters (elevation <-90,90> , azimuth <0,360> (0=front of "
      "noose), which set, leftRight <0 or 1>)";
  const std::string wrong =
      "!hrtf:: wrong parameters...check elevation (between -90 and 90) and azimuth (between 0 "
      "and 360)";
  TableObject t;
  EXPECT_EQ(ask(t, "hrtf 0 90 0"), fewer);
  EXPECT_EQ(ask(t, "hrtf 91 90 0 0"), wrong);
  EXPECT_EQ(ask(t, "hrtf 0 -1 0 0"), wrong);
  EXPECT_EQ(ask(t, "hrtf 0 361 0 0"), wrong);
  EXPECT_EQ(ask(t, "hrtf 0 90 0 1.5"), wrong);
  // No diffuse set was made: the name for 180 is reported.
  EXPECT_EQ(ask(t, "hrtf 0 90 1 0"),
            "!table:: sample not found or invalid - " + dir_->file("diffuse/H0e180a.wav"));
  EXPECT_EQ(contents(t).size(), 16u);
}

TEST(HrtfElevation, RoundsToTensWithFivesTowardZero) {
  const int cases[][2] = {{45, 40},   {46, 50}, {-45, -40}, {-46, -50}, {44, 40},
                          {-44, -40}, {0, 0},   {90, 90},   {89, 90},   {-89, -90}};
  for (const auto& c : cases)
    EXPECT_EQ(roundHrtfElevation(c[0]), c[1]) << c[0];
}

}  // namespace
}  // namespace vek::test
