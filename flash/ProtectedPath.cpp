// The protected update path: on processors with the platform firmware-protection feature
// enabled, writes and erases go to a protected flash service in SMM; the directly driven
// record underneath takes over whenever that service cannot be reached.
#include "uefi/Platform/SerialFlashProtocols.h"
#include "chipset/ProtectionMsrs.h"
#include "flash/PartTable.h"
#include "support/ByteView.h"
#include "support/Globals.h"
#include "support/HobLib.h"
#include "support/HwAccess.h"
#include "support/MemoryLib.h"

// Routes each operation of the protected device record either to the SMM service, as a request
// followed by Execute, or to the underlying record with the caller's arguments unchanged.
// PrepareProtectedPath must run first, since it alone stores the range table and SMM system table
// in gFlash. IdentifyProtectedFlash then selects the protected record and fills in the underlying
// one. Reads and erase-size queries use the underlying record in every case.
static constexpr UINT32 kProtectedEraseBlock = 4096;

// The control register is read only when the capability register reports the feature, because
// reading an MSR the processor lacks raises a general-protection fault.
BOOLEAN ProtectionFeatureEnabled() {
  const reg::MsrIo Msrs;
  return msr::ProtectionCapability::Get().ReadFrom(Msrs).protection_available() &&
         msr::ProtectionControl::Get().ReadFrom(Msrs).protection_enabled();
}

// Failures are not returned: they leave the matching gFlash pointer null, which the functions
// below test.
EFI_STATUS PrepareProtectedPath(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (!ProtectionFeatureEnabled()) return EFI_SUCCESS;

  const auto* Hob = (const UINT8*)GetFirstGuidHob(&gProtectedRangeHobGuid);
  // The header is copied out: a HOB of odd length before this one leaves it unaligned.
  EFI_HOB_GENERIC_HEADER Header = {};
  if (Hob != nullptr) CopyMem(&Header, Hob, sizeof(Header));
  // An existing table is kept. The length check stops the subtraction below from wrapping; with no
  // HOB the zeroed header fails it.
  if (Hob != nullptr && gFlash.ProtectedRanges == nullptr && Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
    const ByteView Data(Hob + sizeof(EFI_HOB_GUID_TYPE), Header.HobLength - sizeof(EFI_HOB_GUID_TYPE));
    UINT8 Count = 0;
    if (Data.Read8(PROTECTED_RANGE_HOB_COUNT_OFFSET, &Count)) {
      // The count byte is the highest index, not the number of pairs: 0 means one pair and 255
      // means 256.
      const UINTN PairBytes = ((UINTN)Count + 1) * sizeof(PROTECTED_RANGE);
      // Only a HOB whose data really holds all N + 1 pairs gives a table.
      if (const UINT8* Pairs = Data.At(PROTECTED_RANGE_HOB_RANGES_OFFSET, PairBytes)) {
        auto* Table = (PROTECTED_RANGE*)AllocateZeroPool(PairBytes);
        if (Table != nullptr) {
          CopyMem(Table, Pairs, PairBytes);
          // Set only after the copy, so a non-null table is always a filled one.
          gFlash.ProtectedRanges = Table;
          gFlash.ProtectedRangeCount = Count;
        }
      }
    }
  }

  if (gFlash.Smst == nullptr) {
    if (gFlash.SmmBase2 == nullptr &&
        EFI_ERROR(gBS->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, (VOID**)&gFlash.SmmBase2))) {
      gFlash.SmmBase2 = nullptr;
    }
    if (gFlash.SmmBase2 != nullptr && EFI_ERROR(gFlash.SmmBase2->GetSmstLocation(gFlash.SmmBase2, &gFlash.Smst))) gFlash.Smst = nullptr;
  }
  return EFI_SUCCESS;
}

// A found service is cached, but a failed lookup is repeated on the next call, so a service
// installed later is still picked up. Without the SMM system table the answer stays FALSE.
BOOLEAN GetProtectedService() {
  if (gFlash.Smst == nullptr) return FALSE;
  if (gFlash.ProtectedService == nullptr) {
    if (EFI_ERROR(gFlash.Smst->SmmLocateProtocol(&gProtectedFlashServiceProtocolGuid, nullptr, (VOID**)&gFlash.ProtectedService))) {
      gFlash.ProtectedService = nullptr;
    }
    if (gFlash.ProtectedService == nullptr) return FALSE;
  }
  return TRUE;
}

// Returns TRUE whenever the feature is enabled, even if no table row matched.
// UnderlyingFlashDevice is then null, which the operations check.
BOOLEAN IdentifyProtectedFlash(UINTN MapBase, FlashDeviceRecord** Slot) {
  if (!ProtectionFeatureEnabled()) return FALSE;
  if (gFlash.UnderlyingFlashDevice == nullptr) (VOID) IdentifyFromPartTable(MapBase, &gFlash.UnderlyingFlashDevice);
  if (Slot != nullptr) *Slot = &gFlash.ProtectedFlashDevice;
  return TRUE;
}


UINTN EFIAPI ProtectedRead(UINTN Address, UINT8* Buffer, UINT32* Remaining, BOOLEAN MemoryMapped) {
  if (gFlash.UnderlyingFlashDevice == nullptr) return EFI_NOT_READY;
  return gFlash.UnderlyingFlashDevice->Read(Address, Buffer, Remaining, MemoryMapped);
}


BOOLEAN EFIAPI ProtectedEraseBlock(UINTN Address) { return !EFI_ERROR(ProtectedErase(Address, 4096, TRUE)); }

// One service request per 4 KiB block: the service is given only an address, so a range
// is reported erased only when every block of it was requested and executed.
EFI_STATUS EFIAPI ProtectedErase(UINTN Address, UINT32 Length, BOOLEAN MemoryMapped) {
  FlashLinear First = {0};
  // With a range table the address must translate even when the underlying record does the erase.
  if (gFlash.ProtectedRanges != nullptr && EFI_ERROR(LinearAddressOf(Address, MemoryMapped, &First))) {
    return EFI_INVALID_PARAMETER;
  }
  if (!GetProtectedService()) {
    if (gFlash.UnderlyingFlashDevice == nullptr) return EFI_NOT_READY;
    return gFlash.UnderlyingFlashDevice->Erase(Address, Length, MemoryMapped);
  }

  // The service path accepts only whole 4 KiB blocks; the fallback above passes the length on
  // unchecked.
  if (Length % kProtectedEraseBlock != 0) return EFI_INVALID_PARAMETER;
  FlashLinear Last = {0};
  if (EFI_ERROR(LinearAddressOf(Address, MemoryMapped, &First)) || First.Value % kProtectedEraseBlock != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Must precede the next check, where Length - 1 would wrap for zero.
  if (Length == 0) return EFI_SUCCESS;
  // Requires the range to be contiguous in linear space. For 0x2000 bytes from 0x10000 the last
  // byte must translate to 0x11FFF.
  if (EFI_ERROR(LinearAddressOf(Address + Length - 1, MemoryMapped, &Last)) || Last.Value < First.Value ||
      Last.Value - First.Value != Length - 1) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 Linear = First.Value;
  for (UINT32 Done = 0; Done < Length; Done += kProtectedEraseBlock) {
    (VOID) gFlash.ProtectedService->Erase(gFlash.ProtectedService, Linear + Done);
    EFI_STATUS Status = gFlash.ProtectedService->Execute(gFlash.ProtectedService, FALSE);
    // Each block gets one retry. After a second failure the blocks before it stay erased.
    if (EFI_ERROR(Status)) {
      (VOID) gFlash.ProtectedService->Erase(gFlash.ProtectedService, Linear + Done);
      Status = gFlash.ProtectedService->Execute(gFlash.ProtectedService, FALSE);
      if (EFI_ERROR(Status)) return Status;
    }
  }
  return EFI_SUCCESS;
}

// On success through the service *Remaining becomes 0; on the other path the underlying record
// handles it.
BOOLEAN EFIAPI ProtectedProgram(UINTN Address, UINT8* Data, UINT32* Remaining, BOOLEAN MemoryMapped) {
  if (Remaining == nullptr || Data == nullptr) return FALSE;
  if (*Remaining == 0) return TRUE;

  BOOLEAN UseService = TRUE;
  FlashLinear Linear = {0};
  if (gFlash.ProtectedRanges != nullptr) {
    if (EFI_ERROR(LinearAddressOf(Address, MemoryMapped, &Linear))) return FALSE;
    BOOLEAN InRange = FALSE;
    for (UINTN Index = 0; Index <= gFlash.ProtectedRangeCount; ++Index) {
      const PROTECTED_RANGE& Range = gFlash.ProtectedRanges[Index];
      // End is exclusive: a write starting exactly at End is outside the range.
      if (Range.Start <= Linear.Value && Linear.Value < Range.End) InRange = TRUE;
    }
    // Tests the caller's address, not the linear one. Only writes in this window that start
    // outside every range bypass the service.
    if (!InRange && Address >= 0xFE000000 && Address <= 0xFEFFFFFF) UseService = FALSE;
  }

  if (UseService && GetProtectedService()) {
    if (EFI_ERROR(LinearAddressOf(Address, MemoryMapped, &Linear))) return FALSE;
    PROTECTED_FLASH_SERVICE_PROTOCOL* Service = gFlash.ProtectedService;
    if (EFI_ERROR(Service->Write(Service, Linear.Value, *Remaining, Data))) return FALSE;
    if (EFI_ERROR(Service->Execute(Service, FALSE))) {
      // The write is requested again before the second Execute, giving one retry.
      if (EFI_ERROR(Service->Write(Service, Linear.Value, *Remaining, Data))) return FALSE;
      if (EFI_ERROR(Service->Execute(Service, FALSE))) return FALSE;
    }
    *Remaining = 0;
    return TRUE;
  }
  if (gFlash.UnderlyingFlashDevice == nullptr) return FALSE;
  return gFlash.UnderlyingFlashDevice->Program(Address, Data, Remaining, MemoryMapped);
}

// With the service present there is nothing to bracket; otherwise the underlying record opens the
// block write.
VOID EFIAPI ProtectedBeginBlockWrite(UINTN Address, UINT32 Unused, BOOLEAN MemoryMapped) {
  if (GetProtectedService()) return;
  if (gFlash.UnderlyingFlashDevice != nullptr) gFlash.UnderlyingFlashDevice->BeginBlockWrite(Address, Unused, MemoryMapped);
}

VOID EFIAPI ProtectedEndBlockWrite(UINTN Address, UINT32 Unused, BOOLEAN MemoryMapped) {
  if (GetProtectedService()) return;
  if (gFlash.UnderlyingFlashDevice != nullptr) gFlash.UnderlyingFlashDevice->EndBlockWrite(Address, Unused, MemoryMapped);
}

// FALSE means that neither the service nor an underlying record is available.
BOOLEAN EFIAPI ProtectedBeginDeviceWrite() {
  if (GetProtectedService()) return TRUE;
  if (gFlash.UnderlyingFlashDevice != nullptr) return gFlash.UnderlyingFlashDevice->BeginDeviceWrite();
  return FALSE;
}

VOID EFIAPI ProtectedEndDeviceWrite() {
  if (GetProtectedService()) return;
  if (gFlash.UnderlyingFlashDevice != nullptr) gFlash.UnderlyingFlashDevice->EndDeviceWrite();
}

BOOLEAN EFIAPI ProtectedGetEraseBlockSizes(UINT32** List, UINT32* Count) {
  if (gFlash.UnderlyingFlashDevice == nullptr) return FALSE;
  return gFlash.UnderlyingFlashDevice->GetEraseBlockSizes(List, Count);
}

EFI_STATUS EFIAPI ProtectedVirtualFixup(EFI_RUNTIME_SERVICES* Rt) { return EFI_SUCCESS; }
