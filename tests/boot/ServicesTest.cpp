// Platform services other firmware would provide: the PCD database behind both PCD
// protocols, the status-code router, the console input, and PCI configuration space
// through the memory-mapped window.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "sim/dxe/Platform.h"
#include "sim/hw/Bus.h"
#include "sim/hw/Pci.h"
#include "sim/services/conin/ConsoleInput.h"
#include "sim/services/pcd/PcdService.h"
#include "sim/services/statuscode/StatusCodeService.h"

namespace {

// Drives the platform's service models through the protocol and boot-service calls that a driver
// would make, then checks the result by a second route: the other protocol, the service's own
// record, or the raw configuration bytes. The fixtures build a Platform, put the service on it,
// and only then locate the protocols in SetUp. The status-code handlers receive no context
// pointer, so they share gSeen and gRouter with the tests, and the fixture sets both again before
// each test.
constexpr EFI_GUID kSpace = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

class PcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pcd_.Define(555, sim::PcdService::Type::Bool, 0);
    pcd_.Define(490, sim::PcdService::Type::Uint32, 0x1234);
    // Defined under kSpace, so the tests reach it through calls that take the GUID as well as the
    // token number.
    pcd_.Define(7, sim::PcdService::Type::Uint16, 0xBEEF, kSpace);
    // Three bytes to start with and room for four, so a five-byte set must fail while a two-byte
    // set fits.
    pcd_.DefinePtr(8, {1, 2, 3}, 4);
    ASSERT_EQ(platform_.BootServices()->LocateProtocol(&gPcdProtocolGuid, nullptr, reinterpret_cast<VOID**>(&p_)),
              EFI_SUCCESS);
    ASSERT_EQ(platform_.BootServices()->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, reinterpret_cast<VOID**>(&pi_)),
              EFI_SUCCESS);
  }
  // Members are built in declaration order and destroyed in reverse, so the platform must stay
  // above the service that takes a reference to it.
  sim::Platform platform_;
  sim::PcdService pcd_{platform_};
  PCD_PROTOCOL* p_ = nullptr;
  EFI_PCD_PROTOCOL* pi_ = nullptr;
};

TEST_F(PcdTest, BothProtocolsReadAndSetTheSameTable) {
  EXPECT_EQ(p_->GetBool(555), FALSE);
  EXPECT_EQ(p_->SetBool(555, TRUE), EFI_SUCCESS);
  EXPECT_EQ(p_->GetBool(555), TRUE);
  EXPECT_EQ(p_->Get32(490), 0x1234u);
  EXPECT_EQ(pi_->Get16(&kSpace, 7), 0xBEEF);
  EXPECT_EQ(p_->Get16Ex(&kSpace, 7), 0xBEEF);
  EXPECT_EQ(pi_->Set16(&kSpace, 7, 0x0102), EFI_SUCCESS);
  EXPECT_EQ(p_->Get16Ex(&kSpace, 7), 0x0102);
  // Only the SetBool and the Set16 count: neither the Define calls in SetUp nor the reads leave a
  // record.
  ASSERT_EQ(pcd_.Sets().size(), 2u);
  EXPECT_EQ(pcd_.Sets()[0].token, 555u);
  EXPECT_EQ(pcd_.Sets()[0].value, std::vector<uint8_t>{1});
}

TEST_F(PcdTest, SetsOfTheWrongKindAreRefusedAndLeaveTheValue) {
  EXPECT_EQ(p_->SetBool(556, TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(p_->Set32(555, 1), EFI_INVALID_PARAMETER);  // a boolean token
  EXPECT_EQ(p_->Set8(490, 1), EFI_INVALID_PARAMETER);   // a 32-bit token
  EXPECT_EQ(p_->GetBool(555), FALSE);
  EXPECT_EQ(p_->Get32(490), 0x1234u);
  UINT8 five[5] = {9, 9, 9, 9, 9};
  UINTN size = sizeof five;
  EXPECT_EQ(p_->SetPtr(8, &size, five), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 4u);  // the largest value the token holds
  size = 2;
  EXPECT_EQ(p_->SetPtr(8, &size, five), EFI_SUCCESS);
  // The size follows the last accepted set: it was 3 from SetUp and is 2 now, while the limit of 4
  // belongs to the token.
  EXPECT_EQ(p_->GetSize(8), 2u);
  EXPECT_EQ(memcmp(p_->GetPtr(8), five, 2), 0);
  // Five sets were tried and four refused, so a single record shows that refused sets are not
  // logged.
  EXPECT_TRUE(pcd_.Sets().size() == 1);
}

// ---- Status-code router ------------------------------------------------------------------

struct Seen {
  int calls = 0;
  EFI_TPL tpl = 0;
  EFI_STATUS_CODE_VALUE value = 0;
};
Seen gSeen;
// Global because a handler that unregisters itself has no other way to reach the router.
EFI_RSC_HANDLER_PROTOCOL* gRouter;

EFI_STATUS EFIAPI RecordingHandler(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE Value, UINT32, const EFI_GUID*,
                                   EFI_STATUS_CODE_DATA*) {
  ++gSeen.calls;
  gSeen.value = Value;
  EFI_BOOT_SERVICES* bs = sim::Platform::Current().BootServices();
  // Boot services have no call that just reads the TPL. RaiseTPL returns the previous level, and
  // raising to TPL_HIGH_LEVEL is allowed from any level; the next line puts the old level back.
  gSeen.tpl = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->RestoreTPL(gSeen.tpl);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OneShotHandler(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE, UINT32, const EFI_GUID*,
                                 EFI_STATUS_CODE_DATA*) {
  ++gSeen.calls;
  // Changes the router's handler list while the router is still in the middle of a report, which
  // is the case under test.
  gRouter->Unregister(OneShotHandler);
  return EFI_SUCCESS;
}

class StatusCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeen = {};
    EFI_BOOT_SERVICES* bs = platform_.BootServices();
    ASSERT_EQ(bs->LocateProtocol(&gEfiRscHandlerProtocolGuid, nullptr, reinterpret_cast<VOID**>(&gRouter)), EFI_SUCCESS);
    ASSERT_EQ(bs->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr, reinterpret_cast<VOID**>(&report_)),
              EFI_SUCCESS);
  }
  sim::Platform platform_;
  sim::StatusCodeService service_{platform_};
  EFI_STATUS_CODE_PROTOCOL* report_ = nullptr;
};

TEST_F(StatusCodeTest, HandlersRunAtTheirRegisteredTpl) {
  ASSERT_EQ(gRouter->Register(RecordingHandler, TPL_HIGH_LEVEL), EFI_SUCCESS);
  // A handler is identified by its function alone, so another TPL does not make it a new
  // registration, and the first TPL stays in force for the report below.
  EXPECT_EQ(gRouter->Register(RecordingHandler, TPL_CALLBACK), EFI_ALREADY_STARTED);
  report_->ReportStatusCode(EFI_PROGRESS_CODE, 0x03101019, 0, nullptr, nullptr);
  EXPECT_EQ(gSeen.calls, 1);
  EXPECT_EQ(gSeen.value, 0x03101019u);
  EXPECT_EQ(gSeen.tpl, (EFI_TPL)TPL_HIGH_LEVEL);
  EXPECT_EQ(platform_.Events().CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
  ASSERT_EQ(service_.Records().size(), 1u);
}

TEST_F(StatusCodeTest, AHandlerMayUnregisterItselfWhileItRuns) {
  ASSERT_EQ(gRouter->Register(OneShotHandler, TPL_CALLBACK), EFI_SUCCESS);
  report_->ReportStatusCode(EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr);
  report_->ReportStatusCode(EFI_PROGRESS_CODE, 2, 0, nullptr, nullptr);
  EXPECT_EQ(gSeen.calls, 1);
  EXPECT_EQ(gRouter->Unregister(OneShotHandler), EFI_NOT_FOUND);
  // Both reports are recorded, though the second found no handler left to call.
  EXPECT_EQ(service_.Records().size(), 2u);
}

// ---- Console input --------------------------------------------------------------------------

TEST(ConsoleInputTest, KeysArriveInOrderAndWaitForKeyFollowsTheQueue) {
  sim::Platform platform;
  sim::ConsoleInput input(platform);
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* conin = platform.SystemTable()->ConIn;
  ASSERT_NE(conin, nullptr);
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  EFI_INPUT_KEY key{};
  EXPECT_EQ(conin->ReadKeyStroke(conin, &key), EFI_NOT_READY);
  EXPECT_EQ(bs->CheckEvent(conin->WaitForKey), EFI_NOT_READY);
  input.Press(u'N');
  // An arrow key has no character, so it is queued with character 0 and a scan code.
  input.Press(0, SCAN_UP);
  EXPECT_EQ(bs->CheckEvent(conin->WaitForKey), EFI_SUCCESS);
  ASSERT_EQ(conin->ReadKeyStroke(conin, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'N');
  ASSERT_EQ(conin->ReadKeyStroke(conin, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, SCAN_UP);
  EXPECT_EQ(conin->ReadKeyStroke(conin, &key), EFI_NOT_READY);
}

// ---- PCI configuration space through both paths ------------------------------------------------

TEST(PciConfigTest, WindowAndPortsReachTheSameFunction) {
  sim::VirtualClock clock;
  sim::Bus bus(clock);
  sim::PciHost pci;
  pci.Attach(bus);
  // The host takes ownership of the function; the returned reference is what lets the test look at
  // its configuration bytes later.
  auto& f = pci.Add({0, 31, 5}, std::make_unique<sim::PciFunction>(0x8086, 0x51A4));
  // Bus, device and function each have their own bit position: 31 << 15 is 0xF8000 and 5 << 12 is
  // 0x5000, which gives 0xC00FD000.
  const uint64_t window = 0xC0000000ull + (0ull << 20) + (31ull << 15) + (5ull << 12);
  EXPECT_EQ(bus.MmioRead(window, 4), 0x51A48086u);
  bus.MmioWrite(window + 0x10, 4, 0xFE010000u);
  // Selects the same register through the ports: enable bit, 0xF800 for device 31, 0x500 for
  // function 5 and offset 0x10 make 0x8000FD10. The value written through the window must now
  // appear at the data port.
  bus.IoWrite(0xCF8, 4, 0x80000000u | (31u << 11) | (5u << 8) | 0x10);
  EXPECT_EQ(bus.IoRead(0xCFC, 4), 0xFE010000u);
  // Two bytes into the data port is the upper half of the selected dword, so 0xFE010000 reads as
  // 0xFE01.
  EXPECT_EQ(bus.IoRead(0xCFE, 2), 0xFE01u);
  uint32_t bar;
  memcpy(&bar, f.Bytes() + 0x10, 4);
  EXPECT_EQ(bar, 0xFE010000u);
  // No device: all ones, on both paths.
  EXPECT_EQ(bus.MmioRead(0xC0000000ull + (1ull << 15), 4), 0xFFFFFFFFu);
  bus.IoWrite(0xCF8, 4, 0x80000000u | (1u << 11));
  EXPECT_EQ(bus.IoRead(0xCFC, 4), 0xFFFFFFFFu);
}

}  // namespace
