// Pool and memory helpers over the boot services the entry frame kept.
#pragma once

#include "uefi/Base.h"

VOID* AllocatePool(UINTN AllocationSize);
VOID* AllocateZeroPool(UINTN AllocationSize);
// Allocates and copies Buffer; NULL when Buffer is NULL or the allocation fails.
VOID* AllocateCopyPool(UINTN AllocationSize, const VOID* Buffer);
VOID FreePool(VOID* Buffer);

// Byte copy that is correct for overlapping ranges in both directions.
VOID* CopyMem(VOID* DestinationBuffer, const VOID* SourceBuffer, UINTN Length);
VOID* ZeroMem(VOID* Buffer, UINTN Length);
VOID* SetMem(VOID* Buffer, UINTN Length, UINT8 Value);
// Difference of the first unequal bytes (Destination minus Source), 0 when equal.
INTN CompareMem(const VOID* DestinationBuffer, const VOID* SourceBuffer, UINTN Length);

BOOLEAN CompareGuid(const EFI_GUID* Guid1, const EFI_GUID* Guid2);
EFI_GUID* CopyGuid(EFI_GUID* DestinationGuid, const EFI_GUID* SourceGuid);

// Little-endian fields read byte by byte: untrusted structures (images, HOBs, device
// paths, signature lists) may sit at any alignment.
inline UINT16 ReadLe16(const UINT8* P) { return (UINT16)(P[0] | (P[1] << 8)); }
inline UINT32 ReadLe32(const UINT8* P) { return (UINT32)ReadLe16(P) | ((UINT32)ReadLe16(P + 2) << 16); }
inline UINT64 ReadLe64(const UINT8* P) { return (UINT64)ReadLe32(P) | ((UINT64)ReadLe32(P + 4) << 32); }

// Owns a pool buffer and frees it at scope exit.
class PoolBuffer {
 public:
  constexpr PoolBuffer() = default;
  explicit PoolBuffer(VOID* Buffer) : Buffer_(Buffer) {}
  PoolBuffer(const PoolBuffer&) = delete;
  PoolBuffer& operator=(const PoolBuffer&) = delete;
  ~PoolBuffer() { Reset(); }

  VOID* Get() const { return Buffer_; }
  template <typename T>
  T* As() const { return static_cast<T*>(Buffer_); }
  VOID** Out() { Reset(); return &Buffer_; }
  VOID* Release() { VOID* B = Buffer_; Buffer_ = nullptr; return B; }
  VOID Reset() {
    if (Buffer_ != nullptr) FreePool(Buffer_);
    Buffer_ = nullptr;
  }
  explicit operator bool() const { return Buffer_ != nullptr; }

 private:
  VOID* Buffer_ = nullptr;
};
