// Deferral of images from outside the platform firmware: refused and remembered until
// EndOfDxe, allowed and marked afterwards, listed through EFI_DEFERRED_IMAGE_LOAD_PROTOCOL.
// One loaded between EndOfDxe and the SMM lock stops the platform.
#include "lib/DevicePathLib.h"
#include "security/SecurityDriver.h"
#include "support/Globals.h"
#include "support/HwAccess.h"
#include "support/MemoryLib.h"

namespace {

struct DeferredImageEntry {
  EFI_DEVICE_PATH_PROTOCOL* ImageDevicePath;
  BOOLEAN BootOption;
  BOOLEAN Loaded;
};

constinit DeferredImageEntry* mDeferredImages = nullptr;
constinit UINTN mDeferredImageCount = 0;
constinit BOOLEAN mEndOfDxeSignalled = FALSE;
constinit BOOLEAN mImageLoadedAfterEndOfDxe = FALSE;
constinit EFI_STATUS_CODE_PROTOCOL* mStatusCode = nullptr;

constexpr EFI_STATUS_CODE_TYPE kHaltCodeType = EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED;
constexpr EFI_STATUS_CODE_VALUE kHaltCodeValue = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;
static_assert(kHaltCodeType == 0x90000002U && kHaltCodeValue == 0x03050007U);

// The first remembered entry for File. A path that is not valid (Size 0) matches only
// its own pointer, and stored copies are compared only when their sizes are equal, so
// an unrelated entry is never taken for it.
DeferredImageEntry* FindDeferredImage(const EFI_DEVICE_PATH_PROTOCOL* File, UINTN Size) {
  for (UINTN Index = 0; Index < mDeferredImageCount; ++Index) {
    DeferredImageEntry* Entry = &mDeferredImages[Index];
    if (Entry->ImageDevicePath == File) return Entry;
    if (Size != 0 && GetDevicePathSize(Entry->ImageDevicePath) == Size &&
        CompareMem(Entry->ImageDevicePath, File, Size) == 0) {
      return Entry;
    }
  }
  return nullptr;
}

EFI_STATUS_CODE_PROTOCOL* StatusCodeProtocol() {
  if (mStatusCode == nullptr) {
    VOID* Interface = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr, &Interface))) {
      mStatusCode = static_cast<EFI_STATUS_CODE_PROTOCOL*>(Interface);
    }
  }
  return mStatusCode;
}

}  // namespace

constinit EFI_DEFERRED_IMAGE_LOAD_PROTOCOL mDeferredImageLoad = {GetImageInfo};

EFI_STATUS DeferExternalImage(const EFI_DEVICE_PATH_PROTOCOL* File, BOOLEAN BootPolicy) {
  if (File == nullptr) return EFI_SUCCESS;
  UINTN Size = GetDevicePathSize(File);
  DeferredImageEntry* Match = FindDeferredImage(File, Size);

  if (mEndOfDxeSignalled) {
    mImageLoadedAfterEndOfDxe = TRUE;
    if (Match != nullptr) Match->Loaded = TRUE;
    return EFI_SUCCESS;
  }

  if (Match == nullptr) {
    auto* Grown = static_cast<DeferredImageEntry*>(AllocateZeroPool((mDeferredImageCount + 1) * sizeof(DeferredImageEntry)));
    if (Grown == nullptr) return EFI_ACCESS_DENIED;
    if (mDeferredImages != nullptr) {
      CopyMem(Grown, mDeferredImages, mDeferredImageCount * sizeof(DeferredImageEntry));
      FreePool(mDeferredImages);
    }
    mDeferredImages = Grown;
    DeferredImageEntry* Entry = &mDeferredImages[mDeferredImageCount];
    Entry->ImageDevicePath = DuplicateDevicePath(File);
    if (Entry->ImageDevicePath != nullptr) {
      Entry->BootOption = BootPolicy;
      Entry->Loaded = FALSE;
      ++mDeferredImageCount;
    }
  }
  return EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath, VOID** Image, UINTN* ImageSize,
                               BOOLEAN* BootOption) {
  if (This == nullptr || ImageSize == nullptr || Image == nullptr || ImageDevicePath == nullptr ||
      BootOption == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (ImageIndex == 0) {
    // Dropped entries keep their path copies: a caller may still hold a pointer that an
    // earlier call handed out.
    UINTN Kept = 0;
    for (UINTN Index = 0; Index < mDeferredImageCount; ++Index) {
      if (!mDeferredImages[Index].Loaded) mDeferredImages[Kept++] = mDeferredImages[Index];
    }
    mDeferredImageCount = Kept;
  }
  if (ImageIndex >= mDeferredImageCount) return EFI_NOT_FOUND;
  *ImageDevicePath = mDeferredImages[ImageIndex].ImageDevicePath;
  *BootOption = mDeferredImages[ImageIndex].BootOption;
  *Image = nullptr;
  *ImageSize = 0;
  return EFI_SUCCESS;
}

VOID EFIAPI OnEndOfDxe(EFI_EVENT Event, VOID* Context) { mEndOfDxeSignalled = TRUE; }

VOID EFIAPI OnSmmReadyToLock(EFI_EVENT Event, VOID* Context) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, nullptr, &Interface))) return;
  gBS->CloseEvent(Event);
  if (!mImageLoadedAfterEndOfDxe) return;

  // An image from outside the firmware ran before SMM was locked: the platform state
  // can no longer be trusted.
  if (EFI_STATUS_CODE_PROTOCOL* StatusCode = StatusCodeProtocol()) {
    StatusCode->ReportStatusCode(kHaltCodeType, kHaltCodeValue, 0, &gImageSecurityDriverFileGuid, nullptr);
  }
  CpuDeadLoop();
}

VOID ReleaseDeferredImages() {
  for (UINTN Index = 0; Index < mDeferredImageCount; ++Index) FreePool(mDeferredImages[Index].ImageDevicePath);
  FreePool(mDeferredImages);
  mDeferredImages = nullptr;
  mDeferredImageCount = 0;
}
