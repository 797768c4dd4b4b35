// The PCI host model: both configuration paths reach the same functions, at the
// addresses the memory-mapped window and the 0xCF8/0xCFC form give.
#include <gtest/gtest.h>

#include <memory>

#include "sim/hw/Bus.h"
#include "sim/hw/Pci.h"

namespace {

class PciHostModel : public ::testing::Test {
 protected:
  void SetUp() override {
    pci.Attach(bus);
    // The host takes ownership of the function and hands back a reference, which is used here to
    // fill registers beyond the first 256 bytes.
    sim::PciFunction& f = pci.Add({0, 31, 5}, std::make_unique<sim::PciFunction>(0x8086, 0xA0A4));
    f.Bytes()[0x1E8] = 0x5A;  // registers in the extended space
    f.Bytes()[0x8E8] = 0xA5;
    pci.Add({200, 3, 2}, std::make_unique<sim::PciFunction>(0x10EC, 0x5261));
  }
  // The address must be written first, since it selects what the data port returns.
  uint32_t ThroughPorts(uint32_t address) {
    bus.IoWrite(0xCF8, 4, address);
    return bus.IoRead(0xCFC, 4);
  }

  // Declared before the bus, which is constructed from it and must be destroyed first.
  sim::VirtualClock clock;
  sim::Bus bus{clock};
  sim::PciHost pci;
};

struct PortCase {
  const char* name;
  uint32_t address;  // the 0xCF8 value
  uint32_t value;    // what 0xCFC reads
};
class PciAddressPort : public PciHostModel, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PciAddressPort, SelectsTheFunctionAndRegister) { EXPECT_EQ(ThroughPorts(GetParam().address), GetParam().value); }

// In 0x8100FDE8, bits 24 to 27 hold 1 and the low byte 0xE8, giving offset 0x1E8. An absent
// function and a clear enable bit both read as all ones.
INSTANTIATE_TEST_SUITE_P(
    Forms, PciAddressPort,
    ::testing::Values(PortCase{"Spi0_31_5", 0x8000FD00, 0xA0A48086}, PortCase{"Bus200Device3Function2", 0x80C81A00, 0x526110EC},
                      PortCase{"NoFunction0_31_4", 0x8000FC00, 0xFFFFFFFF},
                      PortCase{"ExtendedRegister0x1E8", 0x8100FDE8, 0x0000005A},
                      PortCase{"ExtendedRegister0x8E8", 0x8800FDE8, 0x000000A5},
                      PortCase{"EnableBitClear", 0x0000FD00, 0xFFFFFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

// Bus 200 is 0xC800000 into the window, device 3 adds 0x18000 and function 2 adds 0x2000, giving
// 0xCC81A000.
TEST_F(PciHostModel, WindowReachesEveryBus) {
  EXPECT_EQ(bus.MmioRead(0xC00FD000, 4), 0xA0A48086u);
  EXPECT_EQ(bus.MmioRead(0xCC81A000, 4), 0x526110ECu) << "bus 200, device 3, function 2";
  EXPECT_EQ(bus.MmioRead(0xC00FD1E8, 1), 0x5Au);
}

// The address is set to a nonzero value first, so reading 0 afterwards proves the reset.
TEST_F(PciHostModel, ResetClearsTheAddressPortAndKeepsTheFunctions) {
  bus.IoWrite(0xCF8, 4, 0x8000FD00);
  pci.Reset();
  EXPECT_EQ(bus.IoRead(0xCF8, 4), 0u);
  EXPECT_EQ(bus.MmioRead(0xC00FD000, 4), 0xA0A48086u);
}

}  // namespace
