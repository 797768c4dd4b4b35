// PCI configuration access through 0xCF8/0xCFC: the selector written, the data port
// used, the previous 0xCF8 value restored and the interrupt state put back.
#include <gtest/gtest.h>

#include <memory>

#include "sim/hw/Bus.h"
#include "sim/hw/Pci.h"
#include "support/PciCf8Lib.h"

namespace {

using sim::BusAccess;

// The bool parameter is the interrupt state before the access, so each test proves that the
// earlier state comes back rather than that interrupts end up enabled.
class PciCf8Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    pci_.Attach(bus_);
    auto& f = pci_.Add({0x12, 0x1C, 0x5}, std::make_unique<sim::PciFunction>(0x8086, 0x1234));
    fn_ = &f;
    bus_.SetInterruptsEnabled(GetParam() ? TRUE : FALSE);
    bus_.IoWrite(0xCF8, 4, 0x8000ABCC);  // someone else's selection in progress
    // Recording starts last, which keeps the set-up's own write to 0xCF8 out of the log that the
    // tests compare in full.
    bus_.SetRecording(true);
  }
  sim::VirtualClock clock_;
  sim::Bus bus_{clock_};
  sim::PciHost pci_;
  sim::PciFunction* fn_ = nullptr;
  sim::ScopedBusAttach attach_{&bus_};
};

// Register 0x4E is not dword aligned: the selector keeps only bits 7:2 of the offset.
constexpr UINT32 kSelector = 0x80000000u | (0x12u << 16) | (0x1Cu << 11) | (0x5u << 8) | 0x4Cu;

// The offset 0x4E is masked to 0x4C, so the selector is 0x80000000 + 0x120000 + 0xE000 + 0x500 +
// 0x4C = 0x8012E54C, and the value is planted at 0x4C to match.
TEST_P(PciCf8Test, ReadSelectsTheDwordAndRestoresAddressAndInterrupts) {
  const UINT32 value = 0xCAFEF00D;
  memcpy(fn_->Bytes() + 0x4C, &value, 4);
  const bool enabled = GetParam();
  EXPECT_EQ(PciCf8Read32(PCI_CF8_LIB_ADDRESS(0x12, 0x1C, 0x5, 0x4E)), value);
  // Interrupts go off before 0xCF8 is saved and come back after it is restored. A handler that ran
  // in between and used the same port pair could otherwise change the selection. Comparing the
  // whole log also fails on an extra or reordered access.
  const std::vector<BusAccess> expected = {
      {BusAccess::InterruptFlag, 0, 1, 0},
      {BusAccess::IoRead, 0xCF8, 4, 0x8000ABCC},
      {BusAccess::IoWrite, 0xCF8, 4, kSelector},
      {BusAccess::IoRead, 0xCFC, 4, value},
      {BusAccess::IoWrite, 0xCF8, 4, 0x8000ABCC},
      {BusAccess::InterruptFlag, enabled ? 1u : 0u, 1, enabled ? 1u : 0u},
  };
  EXPECT_EQ(bus_.Log(), expected);
  EXPECT_EQ(bus_.InterruptsEnabledFlag(), enabled);
}

TEST_P(PciCf8Test, WriteGoesThroughTheDataPortAndRestoresAddress) {
  const bool enabled = GetParam();
  EXPECT_EQ(PciCf8Write32(PCI_CF8_LIB_ADDRESS(0x12, 0x1C, 0x5, 0x4E), 0x11223344u), 0x11223344u);
  const std::vector<BusAccess> expected = {
      {BusAccess::InterruptFlag, 0, 1, 0},
      {BusAccess::IoRead, 0xCF8, 4, 0x8000ABCC},
      {BusAccess::IoWrite, 0xCF8, 4, kSelector},
      {BusAccess::IoWrite, 0xCFC, 4, 0x11223344u},
      {BusAccess::IoWrite, 0xCF8, 4, 0x8000ABCC},
      {BusAccess::InterruptFlag, enabled ? 1u : 0u, 1, enabled ? 1u : 0u},
  };
  EXPECT_EQ(bus_.Log(), expected);
  // The log shows only the port traffic; reading the function's own bytes shows that the write
  // landed at 0x4C.
  UINT32 stored;
  memcpy(&stored, fn_->Bytes() + 0x4C, 4);
  EXPECT_EQ(stored, 0x11223344u);
  EXPECT_EQ(pci_.AddressRegister(), 0x8000ABCCu);
}

INSTANTIATE_TEST_SUITE_P(InterruptState, PciCf8Test, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InterruptsOn" : "InterruptsOff"; });

}  // namespace
