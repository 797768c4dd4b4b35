// The PCI-enumeration-complete board hook: programs the RTS5261 card reader when the
// platform byte and the Setup option ask for it, hands the platform byte to the board
// data protocol and publishes it in the boot-services-only variable "VarEq".
#include "uefi/Platform/SerialFlashProtocols.h"
#include "chipset/CardReader.h"
#include "chipset/PciWindow.h"
#include "flash/SerialFlash.h"
#include "support/Globals.h"
#include "support/HwAccess.h"
#include "support/MemoryLib.h"
#include "support/PciCf8Lib.h"
#include "support/TimerLib.h"

static constexpr UINTN kPlatformConfigByteAddress = 0xFE41057F;
static constexpr UINTN kSetupCardReaderOption = 3394;
static constexpr UINTN kVarEqPlatformWord = 1024;

// One register write of a sequence. DelayUs is waited before each read of the register, so a step
// that needs several reads waits it several times.
struct CARD_READER_STEP {
  UINT16 Offset;
  UINT32 Value;
  UINT32 DelayUs;
};

using namespace cardreader;

static constexpr UINT16 kControl814 = VendorControl814::Get().addr();
static constexpr UINT16 kControl724 = VendorControl724::Get().addr();
static constexpr UINT16 kCommandE8 = VendorCommandE8::Get().addr();

// Through the memory-mapped configuration window, each value read back until it shows.
static constexpr CARD_READER_STEP kCardReaderWindowSequence[] = {
    {kControl814, 0x80000000, 100},
    {kControl724, 0x00000000, 100},
    {kControl814, 0x80010008, 100},
};
// Through the configuration ports, each value polled until the device reports ready.
static constexpr CARD_READER_STEP kCardReaderPortSequence[] = {
    {kCommandE8, 0xFE35FF2C, 50}, {kCommandE8, 0xFE36FF00, 0}, {kCommandE8, 0xFE37FF86, 0},
    {kCommandE8, 0xFE38FF80, 0},  {kCommandE8, 0xFE39FF24, 0}, {kCommandE8, 0xFE3AFF30, 0},
    {kCommandE8, 0xFE3BFF8F, 50}, {kCommandE8, 0xBE3BFF00, 50},
};
// With the 100 us delay of the window steps, five reads bound one step to about 500 us.
static constexpr UINT32 kWindowReadBacks = 5;
static constexpr UINT32 kPortPolls = 10;

// Runs the window sequence first and reaches the port sequence only when each window value has
// read back as written. The masks keep the location within PCI's ranges: bus 0 to 255, device 0 to
// 31, function 0 to 7.
VOID ProgramCardReader(UINTN Bus, UINTN Device, UINTN Function) {
  Bus &= 0xFF;
  Device &= 0x1F;
  Function &= 0x7;
  for (const CARD_READER_STEP& Step : kCardReaderWindowSequence) {
    const UINTN Address = (UINTN)pci::WindowAddress((UINT32)Bus, (UINT32)Device, (UINT32)Function, Step.Offset);
    MmioWrite32(Address, Step.Value);
    for (UINT32 Read = 1;; ++Read) {
      MicroSecondDelay(Step.DelayUs);
      const UINT32 Value = MmioRead32(Address);
      // Returning here gives up the remaining window steps and the whole port sequence.
      if (Value == kNoDevice || Read == kWindowReadBacks) return;
      if (Value == Step.Value) break;
    }
  }
  for (const CARD_READER_STEP& Step : kCardReaderPortSequence) {
    const UINTN Address = PCI_CF8_LIB_ADDRESS(Bus, Device, Function, Step.Offset);
    PciCf8Write32(Address, Step.Value);
    // The value is written once and only the read repeats. Using up the polls does not end the
    // function, unlike in the window sequence: the next step is written anyway. A 50 us step waits
    // at most 10 * 50 = 500 us, and a step without delay polls back to back.
    for (UINT32 Read = 0; Read < kPortPolls; ++Read) {
      if (Step.DelayUs != 0) MicroSecondDelay(Step.DelayUs);
      const UINT32 Value = PciCf8Read32(Address);
      if (Value == kNoDevice) return;
      if (Value == VendorCommandE8::kReady) break;
    }
  }
}

// GetVariable sets Size to the stored length, so the option at index 3394 needs at least 3395
// bytes, and only the value 1 counts as on. The buffer is static and therefore cleared on each
// call.
static BOOLEAN CardReaderOptionOn() {
  static constinit UINT8 Setup[SETUP_VARIABLE_SIZE];
  ZeroMem(Setup, sizeof(Setup));
  UINTN Size = sizeof(Setup);
  const EFI_STATUS Status = gRT->GetVariable(SETUP_VARIABLE_NAME, &gSetupVariableGuid, nullptr, &Size, Setup);
  // A read failure, or a Setup too short to hold the option, counts as off.
  return !EFI_ERROR(Status) && Size > kSetupCardReaderOption && Setup[kSetupCardReaderOption] == 1;
}

// Programs the first PCI function whose vendor and device IDs match, then stops. A handle whose
// configuration read fails is skipped, while one that does not yield its PciIo interface ends the
// search.
static VOID FindAndProgramCardReader() {
  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &HandleCount, &Handles))) {
    return;
  }
  // LocateHandleBuffer leaves the array to its caller, so Owner takes it before the loop's early
  // returns.
  PoolBuffer Owner(Handles);
  for (UINTN Index = 0; Index < HandleCount; ++Index) {
    EFI_PCI_IO_PROTOCOL* PciIo = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiPciIoProtocolGuid, (VOID**)&PciIo)) || PciIo == nullptr) {
      return;
    }
    UINT16 Ids[2] = {0xFFFF, 0xFFFF};
    if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, kIdentifierOffset, 2, Ids))) continue;
    if (Ids[0] != kVendorId || Ids[1] != kDeviceId) continue;
    UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
    if (!EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function))) {
      ProgramCardReader(Bus, Device, Function);
    }
    return;
  }
}

// Updates one word of VarEq and keeps the other bytes if the stored variable could be read and was
// not deleted here. The variable is written back at full size, with zeros after a shorter stored
// value.
static VOID PublishVarEq(UINT8 PlatformByte) {
  static constinit UINT8 VarEq[VAR_EQ_VARIABLE_SIZE];
  ZeroMem(VarEq, sizeof(VarEq));
  // Starting from 0 makes a variable that does not exist skip the deletion below.
  UINT32 Attributes = 0;
  UINTN Size = sizeof(VarEq);
  const EFI_STATUS Status = gRT->GetVariable(VAR_EQ_VARIABLE_NAME, &gSetupVariableGuid, &Attributes, &Size, VarEq);
  BOOLEAN Deleted = FALSE;
  // SetVariable does not change the attributes of an existing variable, so one that is
  // non-volatile or visible at runtime has to be deleted before it can be created again for boot
  // services only. Its old contents are dropped with it.
  if ((Attributes & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS)) != 0) {
    (VOID) gRT->SetVariable(VAR_EQ_VARIABLE_NAME, &gSetupVariableGuid, Attributes, 0, nullptr);
    Deleted = TRUE;
  }
  if (EFI_ERROR(Status) || Deleted) ZeroMem(VarEq, sizeof(VarEq));
  // Widening to 16 bits also clears the upper byte of the stored word: a platform byte of 3 is
  // stored as 03 00.
  const UINT16 Word = PlatformByte;
  CopyMem(&VarEq[kVarEqPlatformWord], &Word, sizeof(Word));
  (VOID) gRT->SetVariable(VAR_EQ_VARIABLE_NAME, &gSetupVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(VarEq), VarEq);
}

// Reads the platform byte once and uses that value throughout. The card reader depends on the byte
// being 3 and the option being on, but the board data and VarEq are updated whatever happened to
// the reader.
VOID EFIAPI OnPciEnumerationComplete(EFI_EVENT Event, VOID* Context) {
  const UINT8 B = MmioRead8(kPlatformConfigByteAddress);
  const BOOLEAN OptionOn = CardReaderOptionOn();

  VOID* RootBridgeIo = nullptr;
  // The root bridge protocol is only tested for presence; its interface is not used.
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiPciRootBridgeIoProtocolGuid, nullptr, &RootBridgeIo)) && B == 3 &&
      OptionOn) {
    FindAndProgramCardReader();
  }

  BOARD_DATA_PROTOCOL* BoardData = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gBoardDataProtocolGuid, nullptr, (VOID**)&BoardData)) && BoardData != nullptr &&
      BoardData->BoardData != nullptr) {
    BoardData->BoardData[BOARD_DATA_PLATFORM_CONFIG_OFFSET] = B;
  }

  PublishVarEq(B);
}

EFI_STATUS SerialFlashEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnPciEnumerationComplete, nullptr, &Event);
  if (EFI_ERROR(Status)) return Status;
  VOID* Registration = nullptr;
  // The event is signalled for installations of the protocol made after this registration, and the
  // hook then runs at TPL_CALLBACK. Registration can be dropped because the hook does not use it
  // to look up the new handle.
  return gBS->RegisterProtocolNotify(&gEfiPciEnumerationCompleteProtocolGuid, Event, &Registration);
}
