// The protected update path: on processors with the platform firmware-protection feature
// enabled, writes and erases go to a protected flash service in SMM; the directly driven
// record underneath takes over whenever that service cannot be reached.
#include "uefi/Platform/SerialFlashProtocols.h"
#include "chipset/ProtectionMsrs.h"
#include "flash/PartTable.h"
#include "support/Globals.h"
#include "support/HobLib.h"
#include "support/HwAccess.h"
#include "support/MemoryLib.h"

constinit FlashDeviceRecord* UnderlyingFlashDevice = nullptr;
constinit UINT8 ProtectedRangeCount = 0;
constinit PROTECTED_RANGE* ProtectedRanges = nullptr;
constinit EFI_SMM_BASE2_PROTOCOL* SmmBase2 = nullptr;
constinit EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
constinit PROTECTED_FLASH_SERVICE_PROTOCOL* ProtectedService = nullptr;

static constexpr UINT32 kProtectedEraseBlock = 4096;

BOOLEAN ProtectionFeatureEnabled() {
  const reg::MsrIo Msrs;
  return msr::ProtectionCapability::Get().ReadFrom(Msrs).protection_available() &&
         msr::ProtectionControl::Get().ReadFrom(Msrs).protection_enabled();
}

EFI_STATUS PrepareProtectedPath(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (!ProtectionFeatureEnabled()) return EFI_SUCCESS;

  const auto* Hob = (const UINT8*)GetFirstGuidHob(&gProtectedRangeHobGuid);
  // The header is copied out: a HOB of odd length before this one leaves it unaligned.
  EFI_HOB_GENERIC_HEADER Header = {};
  if (Hob != nullptr) CopyMem(&Header, Hob, sizeof(Header));
  if (Hob != nullptr && ProtectedRanges == nullptr && Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
    const UINT8* Data = Hob + sizeof(EFI_HOB_GUID_TYPE);
    const UINTN DataSize = Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
    if (DataSize > PROTECTED_RANGE_HOB_COUNT_OFFSET) {
      const UINT8 Count = Data[PROTECTED_RANGE_HOB_COUNT_OFFSET];
      const UINTN PairBytes = ((UINTN)Count + 1) * sizeof(PROTECTED_RANGE);
      // Only a HOB whose data really holds all N + 1 pairs gives a table.
      if (DataSize >= PROTECTED_RANGE_HOB_RANGES_OFFSET + PairBytes) {
        auto* Table = (PROTECTED_RANGE*)AllocateZeroPool(PairBytes);
        if (Table != nullptr) {
          CopyMem(Table, Data + PROTECTED_RANGE_HOB_RANGES_OFFSET, PairBytes);
          ProtectedRanges = Table;
          ProtectedRangeCount = Count;
        }
      }
    }
  }

  if (Smst == nullptr) {
    if (SmmBase2 == nullptr &&
        EFI_ERROR(gBS->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, (VOID**)&SmmBase2))) {
      SmmBase2 = nullptr;
    }
    if (SmmBase2 != nullptr && EFI_ERROR(SmmBase2->GetSmstLocation(SmmBase2, &Smst))) Smst = nullptr;
  }
  return EFI_SUCCESS;
}

BOOLEAN GetProtectedService() {
  if (Smst == nullptr) return FALSE;
  if (ProtectedService == nullptr) {
    if (EFI_ERROR(Smst->SmmLocateProtocol(&gProtectedFlashServiceProtocolGuid, nullptr, (VOID**)&ProtectedService))) {
      ProtectedService = nullptr;
    }
    if (ProtectedService == nullptr) return FALSE;
  }
  return TRUE;
}

BOOLEAN IdentifyProtectedFlash(UINTN MapBase, FlashDeviceRecord** Slot) {
  if (!ProtectionFeatureEnabled()) return FALSE;
  if (UnderlyingFlashDevice == nullptr) {
    for (FLASH_IDENTIFIER Identifier : kPartIdentifiers) {
      if (Identifier(MapBase, &UnderlyingFlashDevice)) break;
    }
  }
  if (Slot != nullptr) *Slot = &ProtectedFlashDevice;
  return TRUE;
}

static EFI_STATUS LinearAddressOf(UINTN Address, BOOLEAN MemoryMapped, UINT32* Linear) {
  if (MemoryMapped) return TranslateAddress(Address, Linear);
  *Linear = (UINT32)Address;
  return EFI_SUCCESS;
}

static UINTN EFIAPI ProtectedRead(UINTN Address, UINT8* Buffer, UINT32* Remaining, BOOLEAN MemoryMapped) {
  if (UnderlyingFlashDevice == nullptr) return EFI_NOT_READY;
  return UnderlyingFlashDevice->Read(Address, Buffer, Remaining, MemoryMapped);
}

static EFI_STATUS EFIAPI ProtectedErase(UINTN Address, UINT32 Length, BOOLEAN MemoryMapped);

static BOOLEAN EFIAPI ProtectedEraseBlock(UINTN Address) { return !EFI_ERROR(ProtectedErase(Address, 4096, TRUE)); }

// One service request per 4 KiB block: the service is given only an address, so a range
// is reported erased only when every block of it was requested and executed.
static EFI_STATUS EFIAPI ProtectedErase(UINTN Address, UINT32 Length, BOOLEAN MemoryMapped) {
  UINT32 Linear = 0;
  if (ProtectedRanges != nullptr && EFI_ERROR(LinearAddressOf(Address, MemoryMapped, &Linear))) {
    return EFI_INVALID_PARAMETER;
  }
  if (!GetProtectedService()) {
    if (UnderlyingFlashDevice == nullptr) return EFI_NOT_READY;
    return UnderlyingFlashDevice->Erase(Address, Length, MemoryMapped);
  }

  if (Length % kProtectedEraseBlock != 0) return EFI_INVALID_PARAMETER;
  UINT32 Last = 0;
  if (EFI_ERROR(LinearAddressOf(Address, MemoryMapped, &Linear)) || Linear % kProtectedEraseBlock != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Length == 0) return EFI_SUCCESS;
  if (EFI_ERROR(LinearAddressOf(Address + Length - 1, MemoryMapped, &Last)) || Last < Linear ||
      Last - Linear != Length - 1) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINT32 Done = 0; Done < Length; Done += kProtectedEraseBlock) {
    (VOID) ProtectedService->Erase(ProtectedService, Linear + Done);
    EFI_STATUS Status = ProtectedService->Execute(ProtectedService, FALSE);
    if (EFI_ERROR(Status)) {
      (VOID) ProtectedService->Erase(ProtectedService, Linear + Done);
      Status = ProtectedService->Execute(ProtectedService, FALSE);
      if (EFI_ERROR(Status)) return Status;
    }
  }
  return EFI_SUCCESS;
}

static BOOLEAN EFIAPI ProtectedProgram(UINTN Address, UINT8* Data, UINT32* Remaining, BOOLEAN MemoryMapped) {
  if (Remaining == nullptr || Data == nullptr) return FALSE;
  if (*Remaining == 0) return TRUE;

  BOOLEAN UseService = TRUE;
  UINT32 Linear = 0;
  if (ProtectedRanges != nullptr) {
    if (EFI_ERROR(LinearAddressOf(Address, MemoryMapped, &Linear))) return FALSE;
    BOOLEAN InRange = FALSE;
    for (UINTN Index = 0; Index <= ProtectedRangeCount; ++Index) {
      if (ProtectedRanges[Index].Start <= Linear && Linear < ProtectedRanges[Index].End) InRange = TRUE;
    }
    if (!InRange && Address >= 0xFE000000 && Address <= 0xFEFFFFFF) UseService = FALSE;
  }

  if (UseService && GetProtectedService()) {
    if (EFI_ERROR(LinearAddressOf(Address, MemoryMapped, &Linear))) return FALSE;
    if (EFI_ERROR(ProtectedService->Write(ProtectedService, Linear, *Remaining, Data))) return FALSE;
    if (EFI_ERROR(ProtectedService->Execute(ProtectedService, FALSE))) {
      if (EFI_ERROR(ProtectedService->Write(ProtectedService, Linear, *Remaining, Data))) return FALSE;
      if (EFI_ERROR(ProtectedService->Execute(ProtectedService, FALSE))) return FALSE;
    }
    *Remaining = 0;
    return TRUE;
  }
  if (UnderlyingFlashDevice == nullptr) return FALSE;
  return UnderlyingFlashDevice->Program(Address, Data, Remaining, MemoryMapped);
}

static VOID EFIAPI ProtectedBeginBlockWrite(UINTN Address, UINT32 Unused, BOOLEAN MemoryMapped) {
  if (GetProtectedService()) return;
  if (UnderlyingFlashDevice != nullptr) UnderlyingFlashDevice->BeginBlockWrite(Address, Unused, MemoryMapped);
}

static VOID EFIAPI ProtectedEndBlockWrite(UINTN Address, UINT32 Unused, BOOLEAN MemoryMapped) {
  if (GetProtectedService()) return;
  if (UnderlyingFlashDevice != nullptr) UnderlyingFlashDevice->EndBlockWrite(Address, Unused, MemoryMapped);
}

static BOOLEAN EFIAPI ProtectedBeginDeviceWrite() {
  if (GetProtectedService()) return TRUE;
  if (UnderlyingFlashDevice != nullptr) return UnderlyingFlashDevice->BeginDeviceWrite();
  return FALSE;
}

static VOID EFIAPI ProtectedEndDeviceWrite() {
  if (GetProtectedService()) return;
  if (UnderlyingFlashDevice != nullptr) UnderlyingFlashDevice->EndDeviceWrite();
}

static BOOLEAN EFIAPI ProtectedGetEraseBlockSizes(UINT32** List, UINT32* Count) {
  if (UnderlyingFlashDevice == nullptr) return FALSE;
  return UnderlyingFlashDevice->GetEraseBlockSizes(List, Count);
}

static EFI_STATUS EFIAPI ProtectedVirtualFixup(EFI_RUNTIME_SERVICES* Rt) { return EFI_SUCCESS; }

constinit FlashDeviceRecord ProtectedFlashDevice = {
    ProtectedRead,        ProtectedEraseBlock,     ProtectedErase,       ProtectedProgram,
    ProtectedBeginBlockWrite, ProtectedEndBlockWrite, ProtectedBeginDeviceWrite, ProtectedEndDeviceWrite,
    ProtectedGetEraseBlockSizes, ProtectedVirtualFixup, 1, 4096, nullptr};
