// cd and the CD layer against a CUE/BIN image made here: two audio tracks of silence. An image
// has a table of contents but no audio output of its own, so playing it reports the failure.
#include "periph/cd_player.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/failure_text.h"
#include "tests/support/numeric_peers.h"

namespace vek::test {
namespace {

constexpr int kSectorBytes = 2352;

class CdImage : public ::testing::Test {
 protected:
  void SetUp() override {
    cue_ = folder_.file("disc.cue");
    std::ofstream(folder_.file("disc.bin"), std::ios::binary)
        << std::string(std::size_t(400) * kSectorBytes, '\0');
    std::ofstream(cue_) << "FILE \"disc.bin\" BINARY\n"
                           "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                           "  TRACK 02 AUDIO\n    INDEX 01 00:02:00\n"
                           "  TRACK 03 AUDIO\n    INDEX 01 00:04:25\n";
    setCdDevices({folder_.file("no-drive"), cue_, folder_.file("disc.bin.absent")});
  }
  void TearDown() override { setCdDevices({"/dev/sr0", "/dev/sr1"}); }

  TempDir folder_;
  std::string cue_;
};

TEST_F(CdImage, TheTableOfContentsComesFromTheImage) {
  CdDrive drive;
  ASSERT_TRUE(drive.open(cue_));
  EXPECT_EQ(drive.firstTrack(), 1);
  EXPECT_EQ(drive.lastTrack(), 3);
  EXPECT_EQ(drive.trackStarts(), (std::vector<long>{0, 150, 325}));
  EXPECT_FALSE(drive.playTrack(0));
  EXPECT_FALSE(drive.playTrack(4));
  drive.close();
  EXPECT_FALSE(drive.open(folder_.file("absent.cue")));
  std::ofstream(folder_.file("text.cue")) << "no cue sheet\n";
  EXPECT_FALSE(drive.open(folder_.file("text.cue")));
  EXPECT_FALSE(drive.isOpen());
}

TEST_F(CdImage, DriveLettersChooseDevicesAndOpenAtOnce) {
  CdPlayer cd;
  EXPECT_EQ(failureText([&] { cd.kin(1, 2); }), "");     // E: the image, opened at once
  EXPECT_EQ(failureText([&] { cd.kin(1.7f, 2); }), "");  // still E: nothing happens
  EXPECT_EQ(failureText([&] { cd.kin(2, 2); }), "CD: error opening this drive.");
  EXPECT_EQ(failureText([&] { cd.kin(-1, 2); }), "CD: error opening this drive.");
  EXPECT_EQ(failureText([&] { cd.kin(1, 2); }), "");
  EXPECT_EQ(failureText([&] { cd.kin(9, 1); }),
            "CD: (2nd controlinput) could not play this track.");
  EXPECT_EQ(failureText([&] { cd.kin(2, 1); }),
            "CD: (2nd controlinput) could not play this track.");
  EXPECT_EQ(failureText([&] { cd.kin(1, 0); }), "Error starting the CD player.");
  EXPECT_EQ(failureText([&] { cd.kin(0, 0); }), "");
}

TEST_F(CdImage, ANewPlayerOpensDriveDOnFirstUse) {
  CdPlayer cd;
  EXPECT_EQ(failureText([&] { cd.kin(1, 0); }), "CD: error opening this drive.");
  EXPECT_EQ(failureText([&] { cd.kin(1, 1); }), "CD: error opening this drive.");
  EXPECT_EQ(failureText([&] { cd.kin(0, 0); }), "");  // stopping nothing is no failure
  setCdDevices({cue_});
  EXPECT_EQ(failureText([&] { cd.kin(1, 0); }), "Error starting the CD player.");
}

}  // namespace
}  // namespace vek::test
