/*
 * Wraps the boot services' pool calls and supplies byte-wise copy, fill and compare routines. The
 * pool half needs gBS, which the entry frame sets; the memory half needs no services and works at
 * any alignment.
 */
#include "support/MemoryLib.h"

#include "support/Globals.h"

VOID* AllocatePool(UINTN AllocationSize) {
  VOID* Buffer = nullptr;
  // Before the entry frame has stored gBS, an allocation fails with NULL like any other failure.
  if (gBS == nullptr || EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, AllocationSize, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID* AllocateZeroPool(UINTN AllocationSize) {
  VOID* Buffer = AllocatePool(AllocationSize);
  if (Buffer != nullptr) ZeroMem(Buffer, AllocationSize);
  return Buffer;
}

VOID* AllocateCopyPool(UINTN AllocationSize, const VOID* Buffer) {
  if (Buffer == nullptr) return nullptr;
  VOID* Copy = AllocatePool(AllocationSize);
  if (Copy != nullptr) CopyMem(Copy, Buffer, AllocationSize);
  return Copy;
}

VOID FreePool(VOID* Buffer) {
  if (Buffer != nullptr && gBS != nullptr) gBS->FreePool(Buffer);
}

VOID* CopyMem(VOID* DestinationBuffer, const VOID* SourceBuffer, UINTN Length) {
  auto* D = static_cast<UINT8*>(DestinationBuffer);
  const auto* S = static_cast<const UINT8*>(SourceBuffer);
  if (Length == 0 || D == S) return DestinationBuffer;
  // Copying upward is right unless the destination starts inside the source. With S at 0x100, D at
  // 0x102 and Length 4, D[1] is S[3], so an upward copy would overwrite that byte before reading
  // it; the downward loop reads it first.
  if (D < S || D >= S + Length) {
    for (UINTN I = 0; I < Length; ++I) D[I] = S[I];
  } else {
    for (UINTN I = Length; I > 0; --I) D[I - 1] = S[I - 1];
  }
  return DestinationBuffer;
}

VOID* SetMem(VOID* Buffer, UINTN Length, UINT8 Value) {
  auto* D = static_cast<UINT8*>(Buffer);
  for (UINTN I = 0; I < Length; ++I) D[I] = Value;
  return Buffer;
}

VOID* ZeroMem(VOID* Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

INTN CompareMem(const VOID* DestinationBuffer, const VOID* SourceBuffer, UINTN Length) {
  const auto* D = static_cast<const UINT8*>(DestinationBuffer);
  const auto* S = static_cast<const UINT8*>(SourceBuffer);
  for (UINTN I = 0; I < Length; ++I) {
    // Both bytes are widened before subtracting, so 0x01 against 0xFF gives -254 rather than a
    // wrapped byte.
    if (D[I] != S[I]) return (INTN)D[I] - (INTN)S[I];
  }
  return 0;
}

BOOLEAN CompareGuid(const EFI_GUID* Guid1, const EFI_GUID* Guid2) {
  return CompareMem(Guid1, Guid2, sizeof(EFI_GUID)) == 0 ? TRUE : FALSE;
}

EFI_GUID* CopyGuid(EFI_GUID* DestinationGuid, const EFI_GUID* SourceGuid) {
  CopyMem(DestinationGuid, SourceGuid, sizeof(EFI_GUID));
  return DestinationGuid;
}
