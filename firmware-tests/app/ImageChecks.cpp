#include "firmware-tests/app/ImageChecks.h"

#include "firmware-tests/app/FirmwareTestProtocols.h"

namespace FirmwareTest {
namespace {

// ---- What is checked -----------------------------------------------------------------

enum DriverId : UINTN {
  kSerialFlashDriver,
  kPlatformPolicyDriver,
  kImageSecurityDriver,
  kVellmoorBootDriver,
  kDriverCount
};

struct DriverImage {
  const char* Name;
  const CHAR16* FileName;  // in the root directory of the application's volume
};

constexpr DriverImage kDriverImages[kDriverCount] = {
    {"SerialFlashDriver", u"SerialFlashDriver.efi"},
    {"PlatformPolicyDriver", u"PlatformPolicyDriver.efi"},
    {"ImageSecurityDriver", u"ImageSecurityDriver.efi"},
    {"VellmoorBootDriver", u"VellmoorBootDriver.efi"},
};

// The drivers started under QEMU, in start order, with the status StartImage must
// return. SerialFlashDriver and PlatformPolicyDriver are only loaded: they program
// chipset registers that a q35 machine does not have.
struct StartCase {
  DriverId Driver;
  EFI_STATUS Want;
};

constexpr StartCase kStartCases[] = {
    {kVellmoorBootDriver, EFI_SUCCESS},
    {kImageSecurityDriver, EFI_SUCCESS},
};
constexpr UINTN kStartCaseCount = sizeof(kStartCases) / sizeof(kStartCases[0]);

// The revision gate: the entry point of a freshly loaded VellmoorBootDriver, called
// with a system table whose header claims a pre-2.0 revision.
constexpr UINT32 kOldSystemTableRevision = 0x00010010;
static_assert(kOldSystemTableRevision < EFI_2_00_SYSTEM_TABLE_REVISION);
constexpr EFI_STATUS kRevisionGateWant = EFI_INCOMPATIBLE_VERSION;

// ---- State shared between the checks of one run ----------------------------------------

struct LoadedDriver {
  bool Tried;
  EFI_STATUS LoadStatus;
  EFI_HANDLE Handle;
};

constinit LoadedDriver gLoaded[kDriverCount] = {};
constinit EFI_HANDLE gVolumeHandle = nullptr;

// ---- Helpers ---------------------------------------------------------------------------

// Frees a pool buffer at scope exit.
class PoolBuffer {
 public:
  PoolBuffer(EFI_BOOT_SERVICES* BootServices, VOID* Buffer) : BootServices_(BootServices), Buffer_(Buffer) {}
  ~PoolBuffer() {
    if (Buffer_ != nullptr) BootServices_->FreePool(Buffer_);
  }
  PoolBuffer(const PoolBuffer&) = delete;
  PoolBuffer& operator=(const PoolBuffer&) = delete;
  VOID* Get() const { return Buffer_; }

 private:
  EFI_BOOT_SERVICES* BootServices_;
  VOID* Buffer_;
};

EFI_BOOT_SERVICES* BootServicesOf(const CheckContext& Context) { return Context.SystemTable->BootServices; }

EFI_LOADED_IMAGE_PROTOCOL* LoadedImageOf(const CheckContext& Context, EFI_HANDLE Image) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(BootServicesOf(Context)->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, &Interface)))
    return nullptr;
  return static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Interface);
}

UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return static_cast<UINTN>(Node->Length[0]) | (static_cast<UINTN>(Node->Length[1]) << 8);
}

// Byte size of a device path without its end node, or 0 when the path is malformed
// (a node shorter than its header, or no end node within a sane bound).
UINTN DevicePathSizeWithoutEnd(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  constexpr UINTN kMaxNodes = 64;
  const UINT8* Start = reinterpret_cast<const UINT8*>(Path);
  const UINT8* Node = Start;
  for (UINTN I = 0; I < kMaxNodes; ++I) {
    const auto* Header = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Node);
    if (Header->Type == END_DEVICE_PATH_TYPE && Header->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return static_cast<UINTN>(Node - Start);
    const UINTN Length = NodeLength(Header);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;
    Node += Length;
  }
  return 0;
}

void SetNode(EFI_DEVICE_PATH_PROTOCOL* Node, UINT8 Type, UINT8 SubType, UINTN Length) {
  Node->Type = Type;
  Node->SubType = SubType;
  Node->Length[0] = static_cast<UINT8>(Length & 0xFF);
  Node->Length[1] = static_cast<UINT8>(Length >> 8);
}

// The volume the application was loaded from.
EFI_HANDLE VolumeHandle(const CheckContext& Context) {
  if (gVolumeHandle == nullptr) {
    EFI_LOADED_IMAGE_PROTOCOL* Self = LoadedImageOf(Context, Context.ImageHandle);
    if (Self != nullptr) gVolumeHandle = Self->DeviceHandle;
  }
  return gVolumeHandle;
}

// Device path of "\<FileName>" on the application's volume: the volume's own device
// path followed by one file-path media node. Pool memory; the caller frees it.
EFI_DEVICE_PATH_PROTOCOL* FileOnVolume(const CheckContext& Context, const CHAR16* FileName) {
  EFI_BOOT_SERVICES* BootServices = BootServicesOf(Context);
  EFI_HANDLE Volume = VolumeHandle(Context);
  if (Volume == nullptr) return nullptr;
  VOID* Interface = nullptr;
  if (EFI_ERROR(BootServices->HandleProtocol(Volume, &gEfiDevicePathProtocolGuid, &Interface))) return nullptr;
  const auto* VolumePath = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Interface);
  const UINTN PrefixSize = DevicePathSizeWithoutEnd(VolumePath);
  if (PrefixSize == 0) return nullptr;

  UINTN NameChars = 0;
  while (FileName[NameChars] != u'\0') ++NameChars;
  // Header, backslash, name, NUL.
  const UINTN FileNodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + (1 + NameChars + 1) * sizeof(CHAR16);
  if (FileNodeSize > 0xFFFF) return nullptr;
  const UINTN TotalSize = PrefixSize + FileNodeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL);

  VOID* Buffer = nullptr;
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, TotalSize, &Buffer))) return nullptr;
  UINT8* Out = static_cast<UINT8*>(Buffer);
  BootServices->CopyMem(Out, const_cast<EFI_DEVICE_PATH_PROTOCOL*>(VolumePath), PrefixSize);

  auto* FileNode = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Out + PrefixSize);
  SetNode(FileNode, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FileNodeSize);
  // The node is only 2-byte aligned after an odd-sized prefix; write the name through
  // a byte pointer.
  UINT8* Name = Out + PrefixSize + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  auto PutChar = [&Name](CHAR16 C) {
    Name[0] = static_cast<UINT8>(C & 0xFF);
    Name[1] = static_cast<UINT8>(C >> 8);
    Name += 2;
  };
  PutChar(u'\\');
  for (UINTN I = 0; I < NameChars; ++I) PutChar(FileName[I]);
  PutChar(u'\0');

  SetNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Out + PrefixSize + FileNodeSize), END_DEVICE_PATH_TYPE,
          END_ENTIRE_DEVICE_PATH_SUBTYPE, sizeof(EFI_DEVICE_PATH_PROTOCOL));
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Buffer);
}

// LoadImage of a driver file from the application's volume.
EFI_STATUS LoadDriverFile(const CheckContext& Context, const DriverImage& Image, EFI_HANDLE* Handle) {
  EFI_BOOT_SERVICES* BootServices = BootServicesOf(Context);
  PoolBuffer Path(BootServices, FileOnVolume(Context, Image.FileName));
  if (Path.Get() == nullptr) return EFI_NOT_FOUND;
  *Handle = nullptr;
  return BootServices->LoadImage(FALSE, Context.ImageHandle, static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path.Get()),
                                 nullptr, 0, Handle);
}

// Loads each driver once per run; later checks reuse the handle.
const LoadedDriver& Loaded(const CheckContext& Context, DriverId Driver) {
  LoadedDriver& Entry = gLoaded[Driver];
  if (!Entry.Tried) {
    Entry.Tried = true;
    Entry.LoadStatus = LoadDriverFile(Context, kDriverImages[Driver], &Entry.Handle);
  }
  return Entry;
}

DriverId DriverOf(const void* Argument) {
  return static_cast<DriverId>(static_cast<const DriverImage*>(Argument) - kDriverImages);
}

// Reads the entry point RVA from the PE32+ headers of a loaded image; 0 if the
// headers are not those of an x64 PE32+ image or the entry lies outside the image.
UINT32 EntryPointRva(const EFI_LOADED_IMAGE_PROTOCOL& Image) {
  const UINT8* Base = static_cast<const UINT8*>(Image.ImageBase);
  const UINT64 Size = Image.ImageSize;
  auto Read16 = [Base](UINT64 At) { return static_cast<UINT32>(Base[At] | (Base[At + 1] << 8)); };
  auto Read32 = [&Read16](UINT64 At) { return Read16(At) | (Read16(At + 2) << 16); };

  constexpr UINT32 kDosMagic = 0x5A4D;          // "MZ"
  constexpr UINT32 kPeSignature = 0x00004550;   // "PE\0\0"
  constexpr UINT32 kPe32PlusMagic = 0x020B;
  constexpr UINT32 kMachineX64 = 0x8664;
  constexpr UINT64 kCoffHeaderSize = 20;
  constexpr UINT64 kEntryPointOffset = 16;  // in the optional header

  if (Base == nullptr || Size < 0x40 || Read16(0) != kDosMagic) return 0;
  const UINT64 Pe = Read32(0x3C);
  const UINT64 Optional = Pe + 4 + kCoffHeaderSize;
  if (Optional + kEntryPointOffset + 4 > Size) return 0;
  if (Read32(Pe) != kPeSignature || Read16(Pe + 4) != kMachineX64 || Read16(Optional) != kPe32PlusMagic) return 0;
  const UINT32 Entry = Read32(Optional + kEntryPointOffset);
  return Entry < Size ? Entry : 0;
}

// ---- Checks ----------------------------------------------------------------------------

// LoadImage accepts the file: a valid, relocatable PE32+ image for this machine.
CheckResult CheckLoad(const CheckContext& Context, const void* Argument) {
  return Expect(Loaded(Context, DriverOf(Argument)).LoadStatus, EFI_SUCCESS, "load-status");
}

// The firmware loaded the image as a boot-service driver (subsystem 11).
CheckResult CheckCodeType(const CheckContext& Context, const void* Argument) {
  const LoadedDriver& Driver = Loaded(Context, DriverOf(Argument));
  if (EFI_ERROR(Driver.LoadStatus)) return Fail("not-loaded", Driver.LoadStatus, EfiBootServicesCode);
  const EFI_LOADED_IMAGE_PROTOCOL* Image = LoadedImageOf(Context, Driver.Handle);
  if (Image == nullptr) return Fail("no-loaded-image", 0, EfiBootServicesCode);
  return Expect(Image->ImageCodeType, EfiBootServicesCode, "code-type");
}

CheckResult CheckStart(const CheckContext& Context, const void* Argument) {
  const StartCase& Case = *static_cast<const StartCase*>(Argument);
  const LoadedDriver& Driver = Loaded(Context, Case.Driver);
  if (EFI_ERROR(Driver.LoadStatus)) return Fail("not-loaded", Driver.LoadStatus, Case.Want);
  EFI_BOOT_SERVICES* BootServices = BootServicesOf(Context);
  UINTN ExitDataSize = 0;
  CHAR16* ExitData = nullptr;
  const EFI_STATUS Status = BootServices->StartImage(Driver.Handle, &ExitDataSize, &ExitData);
  if (ExitData != nullptr) BootServices->FreePool(ExitData);
  return Expect(Status, Case.Want, "start-status");
}

// A second, never started copy of VellmoorBootDriver, entered directly with a system
// table that claims an old revision, must refuse at once.
CheckResult CheckRevisionGate(const CheckContext& Context, const void* Argument) {
  EFI_BOOT_SERVICES* BootServices = BootServicesOf(Context);
  EFI_HANDLE Handle = nullptr;
  const EFI_STATUS LoadStatus = LoadDriverFile(Context, kDriverImages[kVellmoorBootDriver], &Handle);
  if (EFI_ERROR(LoadStatus)) return Fail("not-loaded", LoadStatus, kRevisionGateWant);
  const EFI_LOADED_IMAGE_PROTOCOL* Image = LoadedImageOf(Context, Handle);
  const UINT32 Rva = Image != nullptr ? EntryPointRva(*Image) : 0;
  if (Rva == 0) {
    BootServices->UnloadImage(Handle);
    return Fail("bad-pe-header", 0, kRevisionGateWant);
  }

  EFI_SYSTEM_TABLE OldTable = *Context.SystemTable;
  OldTable.Hdr.Revision = kOldSystemTableRevision;
  OldTable.Hdr.CRC32 = 0;
  // Keep the copy self-consistent, as an old firmware's table would be.
  UINT32 Crc = 0;
  if (OldTable.Hdr.HeaderSize <= sizeof(OldTable) &&
      !EFI_ERROR(BootServices->CalculateCrc32(&OldTable, OldTable.Hdr.HeaderSize, &Crc)))
    OldTable.Hdr.CRC32 = Crc;

  auto Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(static_cast<UINT8*>(Image->ImageBase) + Rva);
  const EFI_STATUS Status = Entry(Handle, &OldTable);
  // A driver that got past the gate may have registered callbacks into its image and
  // into the stack copy of the table: leave that image in memory.
  if (Status == kRevisionGateWant) BootServices->UnloadImage(Handle);
  return Expect(Status, kRevisionGateWant, "gate-status");
}

// ---- The table -------------------------------------------------------------------------

// Per driver: load, then its code type; the revision gate on a second copy before any
// driver runs; then the starts in the order of kStartCases.
constexpr UINTN kImageCheckCount = 2 * kDriverCount + 1 + kStartCaseCount;

struct ImageCheckTable {
  Check Rows[kImageCheckCount];
};

constexpr ImageCheckTable BuildImageChecks() {
  ImageCheckTable Table = {};
  UINTN N = 0;
  for (UINTN D = 0; D < kDriverCount; ++D) {
    Table.Rows[N++] = Check{"load", kDriverImages[D].Name, CheckLoad, &kDriverImages[D]};
    Table.Rows[N++] = Check{"codetype", kDriverImages[D].Name, CheckCodeType, &kDriverImages[D]};
  }
  Table.Rows[N++] = Check{"revision_gate", kDriverImages[kVellmoorBootDriver].Name, CheckRevisionGate, nullptr};
  for (UINTN S = 0; S < kStartCaseCount; ++S)
    Table.Rows[N++] = Check{"start", kDriverImages[kStartCases[S].Driver].Name, CheckStart, &kStartCases[S]};
  return Table;
}

constinit const ImageCheckTable kImageChecks = BuildImageChecks();

}  // namespace

CheckSuite ImageCheckSuite() { return CheckSuite{kImageChecks.Rows, kImageCheckCount}; }

}  // namespace FirmwareTest
