// The measurement handler: which images reach MeasurePeImage with which arguments, when
// the disk of an image's partition is offered to MeasureGpt, and that a malformed file
// buffer is refused without being read past its end.
#include "sim/services/security/SecurityModels.h"
#include "sim/services/storage/Storage.h"
#include "tests/security/SecurityFixture.h"

namespace sectest {
namespace {

using Call = sim::MeasurementServices::Call;

class MeasurementTest : public SecurityDriverTest {
 protected:
  MeasurementTest() {
    sata_ = std::make_unique<sim::Disk>(
        platform, sim::DiskConfig{.path = PathBuilder().PciRoot().Pci(0x17, 0).Sata(0, 0xFFFF, 0).Path()});
  }
  std::vector<uint8_t> SataFile() { return sata_->FilePath(0, u"\\EFI\\app.efi"); }
  std::unique_ptr<sim::Disk> sata_;
};

struct GptCase {
  const char* name;
  bool tcg;
  bool gpt_switch;
  int path;  // 0: file on a SATA partition, 1: USB file without a partition, 2: HD node without block I/O
  EFI_STATUS gpt_status;
  bool expect_gpt_call;
};

class GptMeasurement : public MeasurementTest, public ::testing::WithParamInterface<GptCase> {};

TEST_P(GptMeasurement, DiskIsOfferedBeforeTheImage) {
  const GptCase& c = GetParam();
  sim::MeasurementServices measurement(platform);
  measurement.SetMeasureGptStatus(c.gpt_status);
  if (c.tcg) sim::InstallTcgPresence(platform);
  GptSwitchPcd pcd(platform, c.gpt_switch);
  StartDriver();
  SignalEndOfDxe();

  std::vector<uint8_t> path = c.path == 0   ? SataFile()
                              : c.path == 1 ? PathBuilder().PciRoot().Pci(0x14, 0).Usb(3).File(u"\\x.efi").Path()
                                            : PathBuilder().PciRoot().Pci(9, 0).HardDrive(1).File(u"\\x.efi").Path();
  ASSERT_EQ(LoadImageFrom(path), EFI_SUCCESS);

  const auto& calls = measurement.Calls();
  ASSERT_EQ(calls.size(), c.expect_gpt_call ? 2u : 1u);
  if (c.expect_gpt_call) {
    EXPECT_EQ(calls[0].kind, Call::kGpt);
    EXPECT_EQ(calls[0].path, sata_->DiskPath());  // up to and including the Sata node
  }
  const Call& pe = calls.back();
  EXPECT_EQ(pe.kind, Call::kPeImage);
  EXPECT_EQ(pe.path, path);
  EXPECT_EQ(pe.image, pe_.data());
  EXPECT_EQ(pe.image_size, pe_.size());
  EXPECT_EQ(pe.link_time_base, PeImageSpec{}.image_base);
  EXPECT_EQ(pe.image_type, 11);
  EXPECT_EQ(pe.reserved, 0u);
  EXPECT_EQ(pe.reserved2, 0u);
  // The switch is read whether or not a TCG protocol is there.
  EXPECT_FALSE(GptSwitchPcd::Reads().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GptMeasurement,
    ::testing::Values(GptCase{"TcgPresent", true, false, 0, EFI_SUCCESS, true},
                      GptCase{"SwitchOnWithoutTcg", false, true, 0, EFI_SUCCESS, true},
                      GptCase{"NeitherTcgNorSwitch", false, false, 0, EFI_SUCCESS, false},
                      GptCase{"PathWithoutPartition", true, false, 1, EFI_SUCCESS, false},
                      GptCase{"PartitionWithoutBlockIo", true, false, 2, EFI_SUCCESS, false},
                      GptCase{"MeasureGptFails", true, false, 0, EFI_NOT_FOUND, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MeasurementTest, PathThatIsNotValidIsMeasuredWithoutAPathAndNoDiskIsOffered) {
  sim::MeasurementServices measurement(platform);
  sim::InstallTcgPresence(platform);
  StartDriver();
  SignalEndOfDxe();
  // The SATA partition's file path, its end node replaced by a node shorter than its
  // header: a walk past the partition node would leave the buffer.
  std::vector<uint8_t> broken = SataFile();
  broken.resize(broken.size() - 4);
  broken.insert(broken.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2, 0});
  ASSERT_EQ(Load(broken, &pe_), EFI_SUCCESS);
  ASSERT_EQ(measurement.Calls().size(), 1u);
  EXPECT_EQ(measurement.Calls()[0].kind, Call::kPeImage);
  EXPECT_TRUE(measurement.Calls()[0].path_null);
  EXPECT_EQ(measurement.Calls()[0].image, pe_.data());
}

TEST_F(MeasurementTest, Pe32ImageReportsItsOwnBaseAndSubsystem) {
  sim::MeasurementServices measurement(platform);
  StartDriver();
  SignalEndOfDxe();
  PeImageSpec spec;
  spec.pe32_plus = false;
  spec.machine = 0x014C;
  spec.image_base = 0x00400000;
  spec.subsystem = 10;
  std::vector<uint8_t> pe32 = BuildPeImage(spec).bytes;
  ASSERT_EQ(Load(SataFile(), &pe32), EFI_SUCCESS);
  ASSERT_EQ(measurement.Count(Call::kPeImage), 1u);
  EXPECT_EQ(measurement.Calls().back().link_time_base, 0x00400000u);
  EXPECT_EQ(measurement.Calls().back().image_type, 10);
}

struct BadFileCase {
  const char* name;
  std::vector<uint8_t> (*make)();
};

class MalformedFiles : public MeasurementTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(MalformedFiles, AreRefusedEvenWithoutVerificationAndNeverReadPastTheirEnd) {
  sim::MeasurementServices measurement(platform);
  StartDriver();
  SignalEndOfDxe();
  std::vector<uint8_t> file = GetParam().make();
  // The buffer is exactly the file: an over-read is caught by the address sanitizer.
  EXPECT_EQ(Load(SataFile(), &file), EFI_UNSUPPORTED);
  EXPECT_TRUE(measurement.Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, MalformedFiles,
    ::testing::Values(BadFileCase{"NotAnImage", [] { return std::vector<uint8_t>(512, 0x90); }},
                      BadFileCase{"OneByte", [] { return std::vector<uint8_t>{'M'}; }},
                      BadFileCase{"HeadersCutShort",
                                  [] {
                                    auto b = BuildPeImage().bytes;
                                    b.resize(0x100);
                                    return b;
                                  }},
                      BadFileCase{"LfanewPastTheFile",
                                  [] {
                                    auto b = BuildPeImage().bytes;
                                    Put32(b, sectest::pe::kLfanew, uint32_t(b.size() - 2));
                                    return b;
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MeasurementTest, WithoutTheServiceNothingIsMeasuredAndNothingFails) {
  StartDriver();
  SignalEndOfDxe();
  std::vector<uint8_t> junk(64, 0);
  EXPECT_EQ(LoadImageFrom(SataFile()), EFI_SUCCESS);
  EXPECT_EQ(Load(SataFile(), &junk), EFI_SUCCESS);  // no service: the image is not even parsed
  sim::MeasurementServices measurement(platform);  // appears later: looked up again
  EXPECT_EQ(LoadImageFrom(SataFile()), EFI_SUCCESS);
  EXPECT_EQ(measurement.Count(Call::kPeImage), 1u);
}

}  // namespace
}  // namespace sectest
