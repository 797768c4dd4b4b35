#include "firmware-tests/app/VellmoorChecks.h"

#include "firmware-tests/app/FirmwareTestProtocols.h"
#include "firmware-tests/app/VariableSnapshot.h"
#include "firmware-tests/app/VolumePaths.h"
#include "uefi/DevicePathNodes.h"
#include "uefi/GlobalVariable.h"
#include "uefi/Guids.h"
#include "uefi/Platform/PlatformFeatureRecord.h"
#include "uefi/Platform/VellmoorConsole.h"
#include "uefi/Platform/VellmoorControl.h"
#include "uefi/Protocol/FirmwareVolume2.h"

namespace FirmwareTest {
namespace {

// ---- What is checked -----------------------------------------------------------------

// The launch: Launch(Enable, Reserved, Flags, Value) with the enable bit and without the
// lock bit. Such a launch replaces the load option and installs the console protocol,
// then reports EFI_ALREADY_STARTED whatever those steps gave; the lock steps do not run.
constexpr UINT32 kLaunchEnable = 1;
constexpr UINT64 kLaunchReserved = 0;
constexpr UINT8 kLaunchFlags = VELLMOOR_FLAG_ENABLE;
constexpr UINT8 kLaunchValue = 1;  // bit 0 is what the console's GetLaunchFlag reports
constexpr EFI_STATUS kUnlockedLaunchWant = EFI_ALREADY_STARTED;

// The load option the launch must leave.
constexpr UINT32 kOptionVariableAttributes = EFI_VARIABLE_NV_BS_RT;
constexpr UINT32 kOptionAttributes = LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT | LOAD_OPTION_HIDDEN;
constexpr CHAR16 kOptionDescription[] = u"VellmoorBoot";
constexpr UINTN kOptionDescriptionChars = sizeof(kOptionDescription) / sizeof(CHAR16) - 1;
constexpr UINT64 kControlRevision = VELLMOOR_CONTROL_PROTOCOL_REVISION;

// The platform feature record the harness publishes: the feature on, the boot path not
// locked. The other bytes are carried by the driver, not interpreted.
constinit PLATFORM_FEATURE_RECORD gFeatureRecord = {
    {0x56, 0x4C, 0x4D, 0x00, 0x01, 0x02, 0x03}, PLATFORM_FEATURE_VELLMOOR_ENABLED, {0x04, 0x05, 0x06, 0x07, 0x08}};
static_assert((PLATFORM_FEATURE_VELLMOOR_ENABLED & PLATFORM_FEATURE_VELLMOOR_LOCKED) == 0);

// The harness's firmware volume: Fv(kHarnessVolumeGuid) as its device path.
constexpr EFI_GUID kHarnessVolumeGuid = {0xD847A365, 0x33A5, 0x46A3, {0xB3, 0x3B, 0x88, 0xBC, 0x07, 0x94, 0xD5, 0x68}};

#pragma pack(push, 1)
struct HarnessVolumePath {
  MEDIA_FW_VOL_DEVICE_PATH Volume;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(HarnessVolumePath) == 24);

constinit HarnessVolumePath gVolumePath = {
    {{MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, {sizeof(MEDIA_FW_VOL_DEVICE_PATH), 0}}, kHarnessVolumeGuid},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}}};

// Bounds of what the checks read back; anything larger is a failure, never cut short.
constexpr UINTN kMaxOrderEntries = 512;
constexpr UINTN kMaxOptionBytes = 4096;

// ---- Small helpers -------------------------------------------------------------------

CheckResult Pass() { return Expect(0, 0); }

// "SysPrep" and four upper-case hexadecimal digits.
void OptionVariableName(UINT16 Number, CHAR16 (&Name)[12]) {
  constexpr CHAR16 kPrefix[] = u"SysPrep";
  UINTN At = 0;
  for (; kPrefix[At] != u'\0'; ++At) Name[At] = kPrefix[At];
  for (int Shift = 12; Shift >= 0; Shift -= 4) Name[At++] = u"0123456789ABCDEF"[(Number >> Shift) & 0xF];
  Name[At] = u'\0';
}

// ---- The harness's firmware volume ---------------------------------------------------

// What the driver asked of the volume.
struct ReadSectionLog {
  UINTN Calls;           // every ReadSection call
  UINTN ForApplication;  // naming the application file
  UINTN AsSpecified;     // naming it with its PE32 section, instance 0, *Buffer NULL, This the volume
};
constinit ReadSectionLog gReadLog = {};

// The system table for the volume's allocations; set before the volume is installed.
constinit EFI_SYSTEM_TABLE* gVolumeSystemTable = nullptr;
// The bytes returned as the application's PE32 section: the harness's own image.
constinit const VOID* gSectionData = nullptr;
constinit UINTN gSectionSize = 0;

extern EFI_FIRMWARE_VOLUME2_PROTOCOL gVolume;

EFI_STATUS EFIAPI VolumeGetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI VolumeSetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI VolumeReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, VOID**, UINTN*,
                                 EFI_FV_FILETYPE*, EFI_FV_FILE_ATTRIBUTES*, UINT32*) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI VolumeWriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, UINT32, EFI_FV_WRITE_POLICY,
                                  EFI_FV_WRITE_FILE_DATA*) {
  return EFI_UNSUPPORTED;
}
// The volume lists no files: only the application's section can be read, by name.
EFI_STATUS EFIAPI VolumeGetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, VOID*, EFI_FV_FILETYPE*, EFI_GUID*,
                                    EFI_FV_FILE_ATTRIBUTES*, UINTN*) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI VolumeGetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN*, VOID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI VolumeSetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN, const VOID*) {
  return EFI_UNSUPPORTED;
}

// The application file has one section, of type PE32. With *Buffer NULL the volume
// allocates the buffer from pool (the caller frees it); a caller's buffer gets as many
// bytes as it holds, with EFI_WARN_BUFFER_TOO_SMALL when that is not all.
EFI_STATUS EFIAPI VolumeReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                    EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                    UINTN* BufferSize, UINT32* AuthenticationStatus) {
  ++gReadLog.Calls;
  const bool Application = SameGuid(NameGuid, gVellmoorAppFileGuid);
  if (Application) ++gReadLog.ForApplication;
  if (Application && This == &gVolume && SectionType == EFI_SECTION_PE32 && SectionInstance == 0 &&
      Buffer != nullptr && *Buffer == nullptr)
    ++gReadLog.AsSpecified;

  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  if (!Application || SectionType != EFI_SECTION_PE32 || SectionInstance != 0) return EFI_NOT_FOUND;
  if (gVolumeSystemTable == nullptr || gSectionData == nullptr) return EFI_NOT_FOUND;
  EFI_BOOT_SERVICES* Bs = gVolumeSystemTable->BootServices;
  *AuthenticationStatus = 0;
  if (*Buffer == nullptr) {
    if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, gSectionSize, Buffer))) {
      *Buffer = nullptr;
      return EFI_OUT_OF_RESOURCES;
    }
    Bs->CopyMem(*Buffer, const_cast<VOID*>(gSectionData), gSectionSize);
    *BufferSize = gSectionSize;
    return EFI_SUCCESS;
  }
  if (*BufferSize >= gSectionSize) {
    Bs->CopyMem(*Buffer, const_cast<VOID*>(gSectionData), gSectionSize);
    *BufferSize = gSectionSize;
    return EFI_SUCCESS;
  }
  Bs->CopyMem(*Buffer, const_cast<VOID*>(gSectionData), *BufferSize);
  return EFI_WARN_BUFFER_TOO_SMALL;
}

constinit EFI_FIRMWARE_VOLUME2_PROTOCOL gVolume = {
    VolumeGetAttributes, VolumeSetAttributes, VolumeReadFile, VolumeReadSection, VolumeWriteFile,
    VolumeGetNextFile,   sizeof(UINT64),      nullptr,        VolumeGetInfo,     VolumeSetInfo};

// ---- Load option parsing -------------------------------------------------------------

// An EFI_LOAD_OPTION read from a variable: Attributes, FilePathListLength, the
// NUL-terminated description, FilePathListLength bytes of device paths, optional data
// to the end. Offsets are into the variable's bytes.
struct LoadOptionView {
  UINT32 Attributes;
  UINTN DescriptionOffset;
  UINTN DescriptionChars;  // without the terminator
  UINTN PathOffset;
  UINTN PathListLength;
  UINTN EndNodeOffset;   // of the first path's end node, from PathOffset
  UINTN LastNodeOffset;  // of the node before it, from PathOffset; kNoNode for an empty path
  UINTN OptionalDataSize;
};
constexpr UINTN kNoNode = ~static_cast<UINTN>(0);

// nullptr when Data holds a well-formed load option, else why not. Every read is
// bounded by Size.
const char* ParseLoadOption(const UINT8* Data, UINTN Size, LoadOptionView& View) {
  if (Size < sizeof(EFI_LOAD_OPTION)) return "too-short";
  View = {};
  View.Attributes = Read32(Data);
  View.PathListLength = Read16(Data + 4);
  View.DescriptionOffset = sizeof(EFI_LOAD_OPTION);

  UINTN At = View.DescriptionOffset;
  bool Terminated = false;
  while (Size - At >= sizeof(CHAR16)) {
    const UINT16 C = Read16(Data + At);
    At += sizeof(CHAR16);
    if (C == 0) {
      Terminated = true;
      break;
    }
    ++View.DescriptionChars;
  }
  if (!Terminated) return "description-unterminated";
  if (View.PathListLength == 0) return "no-file-path";
  if (View.PathListLength > Size - At) return "path-list-overflow";
  View.PathOffset = At;
  View.OptionalDataSize = Size - At - View.PathListLength;

  const UINT8* Path = Data + View.PathOffset;
  UINTN Node = 0;
  View.LastNodeOffset = kNoNode;
  for (;;) {
    if (View.PathListLength - Node < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return "path-unterminated";
    const UINTN Length = Read16(Path + Node + 2);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > View.PathListLength - Node) return "node-length";
    if (Path[Node] == END_DEVICE_PATH_TYPE && Path[Node + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      if (Length != END_DEVICE_PATH_LENGTH) return "end-node-length";
      View.EndNodeOffset = Node;
      return nullptr;
    }
    View.LastNodeOffset = Node;
    Node += Length;
  }
}

// ---- State shared between the checks of one run ----------------------------------------

struct VellmoorRun {
  VELLMOOR_CONTROL_PROTOCOL* Control;
  bool Prepared;  // the snapshot and SysPrepOrder were read before the launch
  bool Launched;
  EFI_STATUS LaunchStatus;
  EFI_HANDLE RecordHandle;  // our feature record, NULL when the platform has its own
  EFI_HANDLE VolumeHandle;
  UINTN ConsoleHandlesBefore;
  // SysPrepOrder before the launch.
  bool OrderExisted;
  UINTN OrderCount;
  UINT16 Order[kMaxOrderEntries];
  // The number the new option must get, and its variable name.
  UINT16 Number;
  CHAR16 OptionName[12];
  // SysPrep#### as read after the launch.
  bool OptionRead;
  UINTN OptionSize;
  UINT8 Option[kMaxOptionBytes];
  bool ReadyToBootSignalled;
  bool CleanedUp;
};
constinit VellmoorRun gRun = {};
constinit VariableSnapshot gBefore = {};
constinit VariableSnapshot gAfter = {};

// SysPrepOrder as a list of numbers: EFI_NOT_FOUND when absent, an error when it
// cannot be read or is not a whole number of UINT16 entries.
EFI_STATUS ReadOrder(const CheckContext& Context, UINT16 (&Order)[kMaxOrderEntries], UINTN& Count,
                     UINT32* Attributes) {
  Count = 0;
  UINTN Size = sizeof(Order);
  UINT32 Attr = 0;
  const EFI_STATUS Status = Context.SystemTable->RuntimeServices->GetVariable(
      EFI_SYS_PREP_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, &Attr, &Size, Order);
  if (EFI_ERROR(Status)) return Status;
  if (Size % sizeof(UINT16) != 0) return EFI_INVALID_PARAMETER;
  Count = Size / sizeof(UINT16);
  if (Attributes != nullptr) *Attributes = Attr;
  return EFI_SUCCESS;
}

bool Listed(const UINT16* Order, UINTN Count, UINT16 Number) {
  for (UINTN I = 0; I < Count; ++I)
    if (Order[I] == Number) return true;
  return false;
}

UINTN ConsoleHandleCount(const CheckContext& Context, EFI_HANDLE* Last) {
  EFI_BOOT_SERVICES* Bs = Context.SystemTable->BootServices;
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(Bs->LocateHandleBuffer(ByProtocol, &gVellmoorConsoleProtocolGuid, nullptr, &Count, &Handles)))
    return 0;
  if (Last != nullptr) *Last = Count != 0 ? Handles[Count - 1] : nullptr;
  Bs->FreePool(Handles);
  return Count;
}

// True when a listed SysPrep#### already carries the driver's description: the launch
// would replace it, and the expectations below assume a store without one.
bool EarlierOptionPresent(const CheckContext& Context) {
  static UINT8 Data[kMaxOptionBytes];
  for (UINTN I = 0; I < gRun.OrderCount; ++I) {
    CHAR16 Name[12];
    OptionVariableName(gRun.Order[I], Name);
    UINTN Size = sizeof(Data);
    if (EFI_ERROR(Context.SystemTable->RuntimeServices->GetVariable(Name, &gEfiGlobalVariableGuid, nullptr, &Size,
                                                                    Data)))
      continue;
    LoadOptionView View;
    if (ParseLoadOption(Data, Size, View) != nullptr || View.DescriptionChars < kOptionDescriptionChars) continue;
    if (SameBytes(Data + View.DescriptionOffset, kOptionDescription, kOptionDescriptionChars * sizeof(CHAR16)))
      return true;
  }
  return false;
}

// The option as read after the launch, parsed; nullptr and a note when there is none.
const char* LaunchedOption(LoadOptionView& View) {
  if (!gRun.Launched) return "no-launch";
  if (!gRun.OptionRead) return "option-not-read";
  return ParseLoadOption(gRun.Option, gRun.OptionSize, View);
}

// Removes what the checks left behind: the new option if it is still there, and
// SysPrepOrder as it was before the launch; then the harness's protocols.
EFI_STATUS CleanUp(const CheckContext& Context) {
  EFI_BOOT_SERVICES* Bs = Context.SystemTable->BootServices;
  EFI_RUNTIME_SERVICES* Rt = Context.SystemTable->RuntimeServices;
  gRun.CleanedUp = true;
  EFI_STATUS Result = EFI_SUCCESS;
  if (gRun.Prepared) {
    UINTN Size = 0;
    if (Rt->GetVariable(gRun.OptionName, &gEfiGlobalVariableGuid, nullptr, &Size, nullptr) == EFI_BUFFER_TOO_SMALL)
      (VOID) Rt->SetVariable(gRun.OptionName, &gEfiGlobalVariableGuid, 0, 0, nullptr);
    static UINT16 Now[kMaxOrderEntries];
    UINTN NowCount = 0;
    UINT32 NowAttributes = 0;
    const EFI_STATUS NowStatus = ReadOrder(Context, Now, NowCount, &NowAttributes);
    if (!gRun.OrderExisted && NowStatus != EFI_NOT_FOUND) {
      (VOID) Rt->SetVariable(EFI_SYS_PREP_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, 0, 0, nullptr);
    } else if (gRun.OrderExisted && (EFI_ERROR(NowStatus) || NowCount != gRun.OrderCount ||
                                     !SameBytes(Now, gRun.Order, NowCount * sizeof(UINT16)))) {
      (VOID) Rt->SetVariable(EFI_SYS_PREP_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, kOptionVariableAttributes,
                             gRun.OrderCount * sizeof(UINT16), gRun.Order);
    }
  }
  if (gRun.VolumeHandle != nullptr) {
    Result = Bs->UninstallMultipleProtocolInterfaces(gRun.VolumeHandle, &gEfiFirmwareVolume2ProtocolGuid, &gVolume,
                                                     &gEfiDevicePathProtocolGuid, &gVolumePath, nullptr);
    if (!EFI_ERROR(Result)) gRun.VolumeHandle = nullptr;
  }
  if (gRun.RecordHandle != nullptr) {
    const EFI_STATUS Status =
        Bs->UninstallProtocolInterface(gRun.RecordHandle, &gPlatformFeatureRecordProtocolGuid, &gFeatureRecord);
    if (EFI_ERROR(Status)) {
      Result = Status;
    } else {
      gRun.RecordHandle = nullptr;
    }
  }
  return Result;
}

// ---- Checks ----------------------------------------------------------------------------

// The started driver published its control protocol.
CheckResult CheckControlProtocol(const CheckContext& Context, const void*) {
  VOID* Interface = nullptr;
  const EFI_STATUS Status =
      Context.SystemTable->BootServices->LocateProtocol(&gVellmoorControlProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status) || Interface == nullptr) return Fail("not-installed", Status, EFI_SUCCESS);
  gRun.Control = static_cast<VELLMOOR_CONTROL_PROTOCOL*>(Interface);
  return Expect(gRun.Control->Revision, kControlRevision, "revision");
}

// Publishes the feature record and the volume, records the state before, and launches
// unlocked. The launch reports EFI_ALREADY_STARTED.
CheckResult CheckUnlockedLaunch(const CheckContext& Context, const void*) {
  EFI_BOOT_SERVICES* Bs = Context.SystemTable->BootServices;
  if (gRun.Control == nullptr) return Fail("no-control-protocol", 0, kUnlockedLaunchWant);

  EFI_STATUS Status = TakeVariableSnapshot(Context.SystemTable, gBefore);
  if (EFI_ERROR(Status)) return Fail("snapshot", Status, EFI_SUCCESS);
  Status = ReadOrder(Context, gRun.Order, gRun.OrderCount, nullptr);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Fail("order-unreadable", Status, EFI_SUCCESS);
  gRun.OrderExisted = !EFI_ERROR(Status);
  // The lowest number that SysPrepOrder does not list.
  UINTN Number = 0;
  while (Number <= 0xFFFF && Listed(gRun.Order, gRun.OrderCount, static_cast<UINT16>(Number))) ++Number;
  if (Number > 0xFFFF) return Fail("no-free-number");
  gRun.Number = static_cast<UINT16>(Number);
  OptionVariableName(gRun.Number, gRun.OptionName);
  gRun.Prepared = true;
  if (EarlierOptionPresent(Context)) return Fail("earlier-option");
  gRun.ConsoleHandlesBefore = ConsoleHandleCount(Context, nullptr);

  // The record reaches the driver through its protocol notification. A platform that
  // publishes its own record keeps it.
  VOID* Existing = nullptr;
  if (EFI_ERROR(Bs->LocateProtocol(&gPlatformFeatureRecordProtocolGuid, nullptr, &Existing))) {
    Status = Bs->InstallProtocolInterface(&gRun.RecordHandle, &gPlatformFeatureRecordProtocolGuid,
                                          EFI_NATIVE_INTERFACE, &gFeatureRecord);
    if (EFI_ERROR(Status)) {
      gRun.RecordHandle = nullptr;
      return Fail("install-record", Status, EFI_SUCCESS);
    }
  }

  // The volume serves the harness's own image as the application's PE32 section.
  VOID* Interface = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Context.ImageHandle, &gEfiLoadedImageProtocolGuid, &Interface)))
    return Fail("no-loaded-image");
  const auto* Self = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(Interface);
  gVolumeSystemTable = Context.SystemTable;
  gSectionData = Self->ImageBase;
  gSectionSize = static_cast<UINTN>(Self->ImageSize);
  gReadLog = {};
  Status = Bs->InstallMultipleProtocolInterfaces(&gRun.VolumeHandle, &gEfiFirmwareVolume2ProtocolGuid, &gVolume,
                                                 &gEfiDevicePathProtocolGuid, &gVolumePath, nullptr);
  if (EFI_ERROR(Status)) {
    gRun.VolumeHandle = nullptr;
    return Fail("install-volume", Status, EFI_SUCCESS);
  }
  // Whatever the firmware itself asked of the new volume is not the driver's doing.
  gReadLog = {};

  gRun.LaunchStatus = gRun.Control->Launch(kLaunchEnable, kLaunchReserved, kLaunchFlags, kLaunchValue);
  gRun.Launched = true;
  return Expect(gRun.LaunchStatus, kUnlockedLaunchWant, "launch-status");
}

// The driver found the application through the volume's ReadSection, asking exactly
// once for the PE32 section of the application file and leaving the allocation to
// the volume.
CheckResult CheckReadSection(const CheckContext&, const void*) {
  if (!gRun.Launched) return Fail("no-launch");
  if (gReadLog.ForApplication != gReadLog.AsSpecified) return Fail("arguments", gReadLog.AsSpecified, gReadLog.ForApplication);
  return Expect(gReadLog.AsSpecified, 1, "read-count");
}

// The launch installed one more console protocol instance.
CheckResult CheckConsoleInstalled(const CheckContext& Context, const void*) {
  if (!gRun.Launched) return Fail("no-launch");
  return Expect(ConsoleHandleCount(Context, nullptr) - gRun.ConsoleHandlesBefore, 1, "console-instances");
}

// The console protocol reports bit 0 of the launch's Value.
CheckResult CheckConsoleLaunchFlag(const CheckContext& Context, const void*) {
  if (!gRun.Launched) return Fail("no-launch");
  EFI_HANDLE Handle = nullptr;
  if (ConsoleHandleCount(Context, &Handle) == 0 || Handle == nullptr) return Fail("no-console");
  VOID* Interface = nullptr;
  if (EFI_ERROR(Context.SystemTable->BootServices->HandleProtocol(Handle, &gVellmoorConsoleProtocolGuid, &Interface)))
    return Fail("no-console");
  const auto* Console = static_cast<const VELLMOOR_CONSOLE_PROTOCOL*>(Interface);
  if (Console->Revision != VELLMOOR_CONSOLE_PROTOCOL_REVISION)
    return Fail("console-revision", Console->Revision, VELLMOOR_CONSOLE_PROTOCOL_REVISION);
  return Expect(Console->GetLaunchFlag() ? 1 : 0, kLaunchValue & 1, "launch-flag");
}

// SysPrepOrder lists the new number first, ahead of everything it listed before,
// stored non-volatile with boot-service and runtime access.
CheckResult CheckOrderFront(const CheckContext& Context, const void*) {
  if (!gRun.Launched) return Fail("no-launch");
  static UINT16 Now[kMaxOrderEntries];
  UINTN Count = 0;
  UINT32 Attributes = 0;
  const EFI_STATUS Status = ReadOrder(Context, Now, Count, &Attributes);
  if (EFI_ERROR(Status)) return Fail("order-unreadable", Status, EFI_SUCCESS);
  if (Attributes != kOptionVariableAttributes) return Fail("order-attributes", Attributes, kOptionVariableAttributes);
  if (Count != gRun.OrderCount + 1) return Fail("order-length", Count, gRun.OrderCount + 1);
  if (!SameBytes(Now + 1, gRun.Order, gRun.OrderCount * sizeof(UINT16))) return Fail("order-tail");
  return Expect(Now[0], gRun.Number, "front-number");
}

// SysPrep#### of that number exists, non-volatile with boot-service and runtime access.
CheckResult CheckOptionVariable(const CheckContext& Context, const void*) {
  if (!gRun.Launched) return Fail("no-launch");
  UINTN Size = sizeof(gRun.Option);
  UINT32 Attributes = 0;
  const EFI_STATUS Status = Context.SystemTable->RuntimeServices->GetVariable(
      gRun.OptionName, &gEfiGlobalVariableGuid, &Attributes, &Size, gRun.Option);
  if (EFI_ERROR(Status)) return Fail("option-unreadable", Status, EFI_SUCCESS);
  gRun.OptionRead = true;
  gRun.OptionSize = Size;
  return Expect(Attributes, kOptionVariableAttributes, "variable-attributes");
}

// Its contents are a well-formed EFI_LOAD_OPTION.
CheckResult CheckOptionParses(const CheckContext&, const void*) {
  LoadOptionView View;
  const char* Problem = LaunchedOption(View);
  if (Problem != nullptr) return Fail(Problem, gRun.OptionSize);
  return Pass();
}

CheckResult CheckOptionAttributes(const CheckContext&, const void*) {
  LoadOptionView View;
  if (const char* Problem = LaunchedOption(View)) return Fail(Problem);
  return Expect(View.Attributes, kOptionAttributes, "attributes");
}

// The description is the driver's text, exactly. Got counts the characters that
// match, terminator included.
CheckResult CheckOptionDescription(const CheckContext&, const void*) {
  LoadOptionView View;
  if (const char* Problem = LaunchedOption(View)) return Fail(Problem);
  const UINT8* Text = gRun.Option + View.DescriptionOffset;
  UINTN Matching = 0;
  while (Matching <= View.DescriptionChars && Matching <= kOptionDescriptionChars &&
         Read16(Text + Matching * sizeof(CHAR16)) == kOptionDescription[Matching])
    ++Matching;
  return Expect(Matching, kOptionDescriptionChars + 1, "description");
}

// The file path is one path whose last node before the end node is FvFile naming the
// application file.
CheckResult CheckOptionFileNode(const CheckContext&, const void*) {
  LoadOptionView View;
  if (const char* Problem = LaunchedOption(View)) return Fail(Problem);
  if (View.EndNodeOffset + END_DEVICE_PATH_LENGTH != View.PathListLength)
    return Fail("more-than-one-path", View.PathListLength, View.EndNodeOffset + END_DEVICE_PATH_LENGTH);
  if (View.LastNodeOffset == kNoNode) return Fail("empty-path");
  const UINT8* Node = gRun.Option + View.PathOffset + View.LastNodeOffset;
  const UINTN Length = Read16(Node + 2);
  if (Node[0] != MEDIA_DEVICE_PATH || Node[1] != MEDIA_PIWG_FW_FILE_DP)
    return Fail("not-fv-file", (static_cast<UINT64>(Node[0]) << 8) | Node[1],
                (MEDIA_DEVICE_PATH << 8) | MEDIA_PIWG_FW_FILE_DP);
  if (Length != sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))
    return Fail("node-length", Length, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH));
  if (!SameBytes(Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), &gVellmoorAppFileGuid, sizeof(EFI_GUID)))
    return Fail("file-guid", Read32(Node + sizeof(EFI_DEVICE_PATH_PROTOCOL)), gVellmoorAppFileGuid.Data1);
  return Pass();
}

// The nodes ahead of FvFile are the device path of the harness's volume: the driver
// took the volume that holds the file.
CheckResult CheckOptionVolumePath(const CheckContext&, const void*) {
  LoadOptionView View;
  if (const char* Problem = LaunchedOption(View)) return Fail(Problem);
  if (View.LastNodeOffset == kNoNode) return Fail("empty-path");
  constexpr UINTN kVolumeBytes = sizeof(gVolumePath) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  if (View.LastNodeOffset != kVolumeBytes) return Fail("prefix-length", View.LastNodeOffset, kVolumeBytes);
  if (!SameBytes(gRun.Option + View.PathOffset, &gVolumePath, kVolumeBytes)) return Fail("prefix-bytes");
  return Pass();
}

CheckResult CheckOptionNoOptionalData(const CheckContext&, const void*) {
  LoadOptionView View;
  if (const char* Problem = LaunchedOption(View)) return Fail(Problem);
  return Expect(View.OptionalDataSize, 0, "optional-data");
}

UINTN gReadyToBootNotified = 0;
void EFIAPI CountReadyToBoot(EFI_EVENT, VOID*) { ++gReadyToBootNotified; }

// Signalling the ReadyToBoot group deletes the option's variable.
CheckResult CheckReadyToBootDeletes(const CheckContext& Context, const void*) {
  EFI_BOOT_SERVICES* Bs = Context.SystemTable->BootServices;
  if (!gRun.Launched) return Fail("no-launch");
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountReadyToBoot, nullptr,
                                        &gEfiEventReadyToBootGuid, &Event);
  if (EFI_ERROR(Status)) return Fail("create-event", Status, EFI_SUCCESS);
  gReadyToBootNotified = 0;
  Status = Bs->SignalEvent(Event);
  Bs->CloseEvent(Event);
  if (EFI_ERROR(Status) || gReadyToBootNotified != 1) return Fail("signal", gReadyToBootNotified, 1);
  gRun.ReadyToBootSignalled = true;
  UINTN Size = 0;
  Status = Context.SystemTable->RuntimeServices->GetVariable(gRun.OptionName, &gEfiGlobalVariableGuid, nullptr,
                                                             &Size, nullptr);
  return Expect(Status, EFI_NOT_FOUND, "option-left");
}

// ... and takes its number out of SysPrepOrder, which ends as it was before the launch
// (absent when it was absent).
CheckResult CheckReadyToBootOrder(const CheckContext& Context, const void*) {
  if (!gRun.ReadyToBootSignalled) return Fail("not-signalled");
  static UINT16 Now[kMaxOrderEntries];
  UINTN Count = 0;
  UINT32 Attributes = 0;
  const EFI_STATUS Status = ReadOrder(Context, Now, Count, &Attributes);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Fail("order-unreadable", Status, EFI_SUCCESS);
  if (Listed(Now, Count, gRun.Number)) return Fail("still-listed", 1, 0);
  if (!gRun.OrderExisted) return Expect(Status, EFI_NOT_FOUND, "order-left");
  if (EFI_ERROR(Status)) return Fail("order-gone", Status, EFI_SUCCESS);
  if (Attributes != kOptionVariableAttributes) return Fail("order-attributes", Attributes, kOptionVariableAttributes);
  if (Count != gRun.OrderCount || !SameBytes(Now, gRun.Order, Count * sizeof(UINT16)))
    return Fail("order-changed", Count, gRun.OrderCount);
  return Pass();
}

// After the launch and ReadyToBoot every variable the firmware lists is as it was
// before: nothing else was written (an unlocked launch leaves ConIn and
// OsIndicationsSupported alone) and nothing of the option is left. Got packs the
// numbers of changed, added and removed variables (16 bits each, high to low). Then
// the harness removes what it left itself: the variables, should a check above have
// failed, and its protocols, which must uninstall (no one holds them open).
CheckResult CheckVariablesUnchanged(const CheckContext& Context, const void*) {
  if (!gRun.Prepared) {
    (VOID) CleanUp(Context);
    return Fail("no-snapshot");
  }
  const EFI_STATUS SnapshotStatus = TakeVariableSnapshot(Context.SystemTable, gAfter);
  VariableDifference Difference = {0, 0, 0};
  if (!EFI_ERROR(SnapshotStatus)) Difference = CompareVariableSnapshots(gBefore, gAfter);
  const EFI_STATUS CleanUpStatus = CleanUp(Context);
  if (EFI_ERROR(SnapshotStatus)) return Fail("snapshot", SnapshotStatus, EFI_SUCCESS);
  const UINT64 Packed = (static_cast<UINT64>(Difference.Changed & 0xFFFF) << 32) |
                        (static_cast<UINT64>(Difference.Added & 0xFFFF) << 16) | (Difference.Removed & 0xFFFF);
  if (Packed != 0) return Fail("variables-differ", Packed, 0);
  return Expect(CleanUpStatus, EFI_SUCCESS, "uninstall");
}

// ---- The table -------------------------------------------------------------------------

// In this order: each check reads what the ones before it set up.
constexpr Check kVellmoorChecks[] = {
    {"vellmoor", "control_protocol", CheckControlProtocol, nullptr},
    {"vellmoor", "launch_unlocked", CheckUnlockedLaunch, nullptr},
    {"vellmoor", "read_section", CheckReadSection, nullptr},
    {"vellmoor", "console_installed", CheckConsoleInstalled, nullptr},
    {"vellmoor", "console_launch_flag", CheckConsoleLaunchFlag, nullptr},
    {"vellmoor", "sysprep_order_front", CheckOrderFront, nullptr},
    {"vellmoor", "option_variable", CheckOptionVariable, nullptr},
    {"vellmoor", "option_parses", CheckOptionParses, nullptr},
    {"vellmoor", "option_attributes", CheckOptionAttributes, nullptr},
    {"vellmoor", "option_description", CheckOptionDescription, nullptr},
    {"vellmoor", "option_file_node", CheckOptionFileNode, nullptr},
    {"vellmoor", "option_volume_path", CheckOptionVolumePath, nullptr},
    {"vellmoor", "option_no_optional_data", CheckOptionNoOptionalData, nullptr},
    {"vellmoor", "ready_to_boot_deletes_option", CheckReadyToBootDeletes, nullptr},
    {"vellmoor", "ready_to_boot_order", CheckReadyToBootOrder, nullptr},
    {"vellmoor", "variables_unchanged", CheckVariablesUnchanged, nullptr},
};

}  // namespace

CheckSuite VellmoorCheckSuite() { return CheckSuite{kVellmoorChecks, sizeof(kVellmoorChecks) / sizeof(kVellmoorChecks[0])}; }

}  // namespace FirmwareTest
