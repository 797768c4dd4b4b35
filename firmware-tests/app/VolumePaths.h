// Byte helpers and device paths to files of the application's own volume, shared by the
// check suites that load test images from that volume.
#pragma once

#include "firmware-tests/app/Check.h"
#include "uefi/DevicePath.h"

namespace FirmwareTest {

constexpr UINTN kMaxPathBytes = 1024;

UINT16 Read16(const UINT8* P);
UINT32 Read32(const UINT8* P);
bool SameBytes(const VOID* A, const VOID* B, UINTN Size);
bool SameGuid(const EFI_GUID* A, const EFI_GUID& B);

// Size of a device path with its end node within Limit bytes; 0 when it is malformed
// (a node shorter than its header, a node past Limit, no end node).
UINTN PathSize(const VOID* Path, UINTN Limit = kMaxPathBytes);

// A device path built in a caller-owned buffer.
struct FilePath {
  UINT8 Bytes[kMaxPathBytes];
  UINTN Size;
};

// "<volume>/\<FileName>" on the application's own volume; false when the volume's path
// cannot be read or the result does not fit.
bool BuildFilePath(const CheckContext& Context, const CHAR16* FileName, FilePath& Out);

// LoadImage (never StartImage) from Path; a handle that comes back, also with
// EFI_SECURITY_VIOLATION, is unloaded again.
EFI_STATUS LoadFrom(const CheckContext& Context, FilePath& Path);

}  // namespace FirmwareTest
