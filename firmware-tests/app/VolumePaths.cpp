/*
 * Turns a file name into a device path on the volume the application was loaded from, and asks the
 * firmware to load an image from that path. BuildFilePath measures the volume's path with
 * PathSize, puts a file node and a new end node in place of its end node, and fills the caller's
 * FilePath. LoadFrom hands those bytes to LoadImage, so it needs a FilePath for which
 * BuildFilePath returned true. Fields are handled byte by byte because device path nodes need not
 * be aligned.
 */
#include "firmware-tests/app/VolumePaths.h"

#include "firmware-tests/app/FirmwareTestProtocols.h"

namespace FirmwareTest {

UINT16 Read16(const UINT8* P) { return static_cast<UINT16>(P[0] | (P[1] << 8)); }
UINT32 Read32(const UINT8* P) { return static_cast<UINT32>(Read16(P)) | (static_cast<UINT32>(Read16(P + 2)) << 16); }

bool SameBytes(const VOID* A, const VOID* B, UINTN Size) {
  const UINT8* X = static_cast<const UINT8*>(A);
  const UINT8* Y = static_cast<const UINT8*>(B);
  for (UINTN I = 0; I < Size; ++I)
    if (X[I] != Y[I]) return false;
  return true;
}

bool SameGuid(const EFI_GUID* A, const EFI_GUID& B) { return A != nullptr && SameBytes(A, &B, sizeof(EFI_GUID)); }

UINTN PathSize(const VOID* Path, UINTN Limit) {
  const UINT8* Start = static_cast<const UINT8*>(Path);
  UINTN At = 0;
  while (At + 4 <= Limit) {
    const UINT8* Node = Start + At;
    const UINTN Length = Read16(Node + 2);
    // A length of 0 would leave At in place and loop forever.
    if (Length < 4 || At + Length > Limit) return 0;
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return Length == 4 ? At + 4 : 0;
    At += Length;
  }
  return 0;
}

bool BuildFilePath(const CheckContext& Context, const CHAR16* FileName, FilePath& Out) {
  EFI_BOOT_SERVICES* BootServices = Context.SystemTable->BootServices;
  VOID* Interface = nullptr;
  if (EFI_ERROR(BootServices->HandleProtocol(Context.ImageHandle, &gEfiLoadedImageProtocolGuid, &Interface)))
    return false;
  EFI_HANDLE Volume = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Interface)->DeviceHandle;
  if (EFI_ERROR(BootServices->HandleProtocol(Volume, &gEfiDevicePathProtocolGuid, &Interface))) return false;
  const UINTN VolumeSize = PathSize(Interface);
  UINTN NameChars = 0;
  while (FileName[NameChars] != u'\0') ++NameChars;
  // Header, then backslash, name and terminator at two bytes each: a 5-character name gives 4 + (1
  // + 5 + 1) * 2 = 18.
  const UINTN FileNode = 4 + (1 + NameChars + 1) * 2;
  // Without the zero test a malformed path could pass the size check, and VolumeSize - 4 would
  // wrap to a huge copy length.
  if (VolumeSize == 0 || VolumeSize - 4 + FileNode + 4 > kMaxPathBytes) return false;
  BootServices->CopyMem(Out.Bytes, Interface, VolumeSize - 4);
  UINT8* P = Out.Bytes + VolumeSize - 4;
  P[0] = MEDIA_DEVICE_PATH;
  P[1] = MEDIA_FILEPATH_DP;
  P[2] = static_cast<UINT8>(FileNode);
  P[3] = static_cast<UINT8>(FileNode >> 8);
  UINT8* Name = P + 4;
  auto Put = [&Name](CHAR16 C) {
    Name[0] = static_cast<UINT8>(C);
    Name[1] = static_cast<UINT8>(C >> 8);
    Name += 2;
  };
  Put(u'\\');
  for (UINTN I = 0; I < NameChars; ++I) Put(FileName[I]);
  Put(u'\0');
  Name[0] = END_DEVICE_PATH_TYPE;
  Name[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Name[2] = 4;
  Name[3] = 0;
  Out.Size = VolumeSize - 4 + FileNode + 4;
  return true;
}

EFI_STATUS LoadFrom(const CheckContext& Context, FilePath& Path) {
  EFI_BOOT_SERVICES* BootServices = Context.SystemTable->BootServices;
  EFI_HANDLE Handle = nullptr;
  const EFI_STATUS Status = BootServices->LoadImage(
      FALSE, Context.ImageHandle, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path.Bytes), nullptr, 0, &Handle);
  if (Handle != nullptr) BootServices->UnloadImage(Handle);
  return Status;
}

}  // namespace FirmwareTest
