// The handler table and its dispatcher. Measurement handlers are kept as the tail of
// the array, in registration order, so they run after every other handler whatever
// the order in which the handlers were registered.
#include "security/SecurityDriver.h"
#include "support/MemoryLib.h"

namespace {

constexpr UINT32 kHandlerTableGrowth = 16;

constinit SecurityHandlerEntry* mHandlers = nullptr;
constinit UINT32 mHandlerCount = 0;
constinit UINT32 mHandlerCapacity = 0;
constinit UINT32 mMeasurementCount = 0;

}  // namespace

EFI_STATUS RegisterSecurityHandler(SECURITY_HANDLER Handler, UINT32 Operations) {
  if (mHandlerCount == mHandlerCapacity) {
    // With no memory the entry has nowhere to go: refuse it and keep the table as is.
    UINT32 NewCapacity = mHandlerCapacity + kHandlerTableGrowth;
    auto* Grown = static_cast<SecurityHandlerEntry*>(AllocateZeroPool(NewCapacity * sizeof(SecurityHandlerEntry)));
    if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
    if (mHandlers != nullptr) {
      CopyMem(Grown, mHandlers, mHandlerCount * sizeof(SecurityHandlerEntry));
      FreePool(mHandlers);
    }
    mHandlers = Grown;
    mHandlerCapacity = NewCapacity;
  }

  if ((Operations & AUTH_OP_MEASURE_IMAGE) != 0) {
    ++mMeasurementCount;
    mHandlers[mHandlerCount] = {Operations, Handler};
  } else {
    // Move the measurement tail up one place, last entry first.
    for (UINT32 Index = mHandlerCount; Index > mHandlerCount - mMeasurementCount; --Index) {
      mHandlers[Index] = mHandlers[Index - 1];
    }
    mHandlers[mHandlerCount - mMeasurementCount] = {Operations, Handler};
  }
  ++mHandlerCount;
  return EFI_SUCCESS;
}

EFI_STATUS ExecuteSecurityHandlers(UINT32 Operation, UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File,
                                   VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  if (File == nullptr && FileBuffer == nullptr) return EFI_INVALID_PARAMETER;
  // Count and array are read afresh on every pass: a handler may register another.
  for (UINT32 Index = 0; Index < mHandlerCount; ++Index) {
    SecurityHandlerEntry Entry = mHandlers[Index];
    UINT32 Served = FileBuffer != nullptr ? AUTH_OP_IMAGE_MASK : AUTH_OP_NON_IMAGE_MASK;
    if ((Entry.Operations & Served) == 0 || (Entry.Operations & Operation) == 0) continue;
    EFI_STATUS Status = Entry.Handler(AuthenticationStatus, File, FileBuffer, FileSize, BootPolicy);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

VOID ReleaseSecurityHandlers() {
  FreePool(mHandlers);
  mHandlers = nullptr;
  mHandlerCount = 0;
  mHandlerCapacity = 0;
  mMeasurementCount = 0;
  ForgetPendingVerification();
}
