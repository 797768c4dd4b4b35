// SerialFlashDriver with an allocation failing at every place its main paths allocate:
// the entry (the protected range table copied from its HOB), the PCI-enumeration-
// complete notification (the PCI I/O handle buffer), and the record operations (which
// allocate nothing). Each path runs on a fresh platform and a fresh driver image with
// the k-th allocation failing, for every k until a run makes no more allocations.
// Whatever fails, nothing crashes or leaks; a failed range table leaves no table (every
// program then goes to the protected service), a failed handle buffer leaves the card
// reader untouched, and the board data byte and "VarEq" are published all the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/common/AllocationWalk.h"
#include "tests/flash/FlashRig.h"

namespace flashtest {
namespace {

constexpr sim::PciAddress kReaderAddress{1, 0, 0};

RigOptions WinbondBoard() {
  RigOptions o;
  o.part = Part(0xEF, 0x40, 0x18);
  o.descriptor = StandardDescriptor(16 * MiB, {{0x001840EF, 0x20002005}});
  return o;
}

// One platform for one run: the protection feature with its SMM service and a range
// HOB, the platform byte 3, Setup with the card-reader option on, the card reader
// behind PCI I/O, the root bridge and the board data protocol.
struct World {
  World() : rig(WinbondBoard()) {
    sim::SetProtectionFeatureMsrs(rig.bus, true, true);
    service = std::make_unique<sim::ProtectedFlashService>(*rig.part);
    smm = std::make_unique<sim::SmmEnvironment>(service.get(), true);
    smm->Install(*rig.platform);
    sim::AppendGuidHob(*rig.platform, gProtectedRangeHobGuid,
                       sim::ProtectedRangeHobData({{0x100000, 0x200000}, {0xA00000, 0xA10000}}));
    platform_byte.Attach(rig.bus);
    rig.pci.Add({0, 2, 0}, std::make_unique<sim::PciFunction>(0x8086, 0x9A49));
    reader = &static_cast<sim::CardReader&>(
        rig.pci.Add(kReaderAddress, std::make_unique<sim::CardReader>(sim::CardReader::Behaviour::Normal)));
    handles = std::make_unique<sim::PciIoHandles>(rig.pci, std::vector<sim::PciAddress>{{0, 2, 0}, kReaderAddress});
    handles->Install(*rig.platform);
    sim::PciIoHandles::InstallRootBridge(*rig.platform);
    board_data.Install(*rig.platform);
    std::vector<uint8_t> setup(SETUP_VARIABLE_SIZE, 0);
    setup[3394] = 1;
    EXPECT_EQ(Rt()->SetVariable(SETUP_VARIABLE_NAME, &gSetupVariableGuid, 7, setup.size(), setup.data()), EFI_SUCCESS);
  }
  EFI_RUNTIME_SERVICES* Rt() { return rig.platform->RuntimeServices(); }
  sim::MemoryServices& Memory() { return rig.platform->Memory(); }

  EFI_STATUS EnumerationComplete() {
    EFI_STATUS status = EFI_NOT_STARTED;
    rig.platform->RunGuarded([&] {
      EFI_HANDLE h = nullptr;
      status = rig.platform->BootServices()->InstallProtocolInterface(&h, &gEfiPciEnumerationCompleteProtocolGuid,
                                                                      EFI_NATIVE_INTERFACE, nullptr);
    });
    return status;
  }

  // The platform word of "VarEq", or -1 when there is none.
  int VarEqWord() {
    std::vector<uint8_t> data(VAR_EQ_VARIABLE_SIZE);
    UINTN size = data.size();
    UINT32 attributes = 0;
    if (EFI_ERROR(Rt()->GetVariable(VAR_EQ_VARIABLE_NAME, &gSetupVariableGuid, &attributes, &size, data.data())))
      return -1;
    return data[1024] | data[1025] << 8;
  }

  FlashRig rig;
  std::unique_ptr<sim::ProtectedFlashService> service;
  std::unique_ptr<sim::SmmEnvironment> smm;
  sim::PlatformConfigByte platform_byte{3};
  sim::CardReader* reader = nullptr;
  std::unique_ptr<sim::PciIoHandles> handles;
  sim::BoardData board_data;
};

struct PathCase {
  const char* name;
  std::function<void(World&)> setup;     // runs with memory enough
  std::function<EFI_STATUS(World&)> path;  // runs with the k-th allocation failing
  // What must hold after the path; `failed`: an allocation of the path failed.
  std::function<void(World&, EFI_STATUS, bool failed)> check;
  bool allocates;
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

const PathCase kPaths[] = {
    {"Entry", [](World&) {}, [](World& w) { return w.rig.Start(); },
     [](World& w, EFI_STATUS status, bool failed) {
       EXPECT_EQ(status, EFI_SUCCESS);
       EXPECT_EQ(State().SelectedFlashDevice, &State().ProtectedFlashDevice);
       EXPECT_EQ(State().UnderlyingFlashDevice, &State().SpiFlashDevice);
       if (State().ProtectedRanges == nullptr) {
         EXPECT_TRUE(failed) << "no range table with memory enough";
         EXPECT_EQ(State().ProtectedRangeCount, 0);
       } else {
         ASSERT_EQ(State().ProtectedRangeCount, 1);
         EXPECT_EQ(State().ProtectedRanges[1].Start, 0xA00000u);
         EXPECT_EQ(State().ProtectedRanges[1].End, 0xA10000u);
       }
     },
     true},
    {"PciEnumerationNotification", [](World& w) { ASSERT_EQ(w.rig.Start(), EFI_SUCCESS); },
     [](World& w) { return w.EnumerationComplete(); },
     [](World& w, EFI_STATUS status, bool failed) {
       EXPECT_EQ(w.VarEqWord(), 3);
       EXPECT_EQ(w.board_data.PlatformByte(), 3);
       if (!failed) EXPECT_FALSE(w.reader->Accesses().empty()) << "the reader is programmed with memory enough";
     },
     true},
    {"RecordOperations", [](World& w) { ASSERT_EQ(w.rig.Start(), EFI_SUCCESS); },
     [](World& w) {
       FlashDeviceRecord& d = State().SpiFlashDevice;
       FillPattern(*w.rig.part, 0xA00000, 0x1000);
       EFI_STATUS status = d.Erase(0xFFA00000, 0x1000, TRUE);
       UINT8 data[64];
       std::fill_n(data, 64, 0x42);
       UINT32 remaining = 64;
       if (!d.Program(0xFFA00000, data, &remaining, TRUE) && !EFI_ERROR(status)) status = EFI_DEVICE_ERROR;
       UINT8 back[64] = {};
       remaining = 64;
       if (d.Read(0xFFA00000, back, &remaining, TRUE) != 64 && !EFI_ERROR(status)) status = EFI_DEVICE_ERROR;
       UINT32* list = nullptr;
       UINT32 count = 0;
       if (!d.GetEraseBlockSizes(&list, &count) && !EFI_ERROR(status)) status = EFI_DEVICE_ERROR;
       d.BeginBlockWrite(0xFFA00000, 0, TRUE);
       d.EndBlockWrite(0xFFA00000, 0, TRUE);
       (VOID) d.BeginDeviceWrite();
       d.EndDeviceWrite();
       (VOID) State().ProtectedFlashDevice.Erase(0xFFA01000, 0x1000, TRUE);
       return status;
     },
     [](World& w, EFI_STATUS status, bool) {
       EXPECT_EQ(status, EFI_SUCCESS);
       EXPECT_EQ(w.rig.part->Contents()[0xA00000], 0x42);
     },
     false},
};

class FlashAllocationWalk : public ::testing::TestWithParam<PathCase> {};

TEST_P(FlashAllocationWalk, EveryAllocationFailingLeavesNoLeakAndTheDocumentedOutcome) {
  const PathCase& c = GetParam();
  size_t clean_blocks = 0;
  {
    World w;
    c.setup(w);
    ASSERT_FALSE(HasFatalFailure());
    EFI_STATUS status = EFI_NOT_STARTED;
    allocwalk::RunFailing(w.Memory(), 0, [&] { status = c.path(w); });
    clean_blocks = w.Memory().LivePoolBlocks();
    c.check(w, status, false);
  }
  const uint64_t allocations = allocwalk::Walk([&](uint64_t k) {
    World w;
    c.setup(w);
    EFI_STATUS status = EFI_NOT_STARTED;
    const bool failed = allocwalk::RunFailing(w.Memory(), k, [&] { status = c.path(w); });
    if (!failed) return false;
    EXPECT_LE(w.Memory().LivePoolBlocks(), clean_blocks) << "pool left allocated";
    c.check(w, status, true);
    return true;
  });
  EXPECT_EQ(allocations != 0, c.allocates) << allocations << " allocations";
  RecordProperty("allocations", std::to_string(allocations));
}

INSTANTIATE_TEST_SUITE_P(Paths, FlashAllocationWalk, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace flashtest
