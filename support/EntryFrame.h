// The entry frame every deliverable follows: optional revision gate, the support layer's
// start-up steps (service tables, HOB list), the driver's own ordered start-up steps, the
// module entry and, when it fails, an optional clean-up.
#pragma once

#include "uefi/SystemTable.h"

// A start-up step cannot stop the entry; its status is ignored.
typedef EFI_STATUS (*STARTUP_STEP)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
typedef EFI_STATUS (*MODULE_ENTRY)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
typedef VOID (*CLEANUP_STEP)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

struct DRIVER_ENTRY_FRAME {
  // 0 when the deliverable has no revision gate; otherwise the lowest accepted
  // system-table revision.
  UINT32 MinimumSystemTableRevision;
  const STARTUP_STEP* StartupSteps;
  UINTN StartupStepCount;
  MODULE_ENTRY ModuleEntry;
  CLEANUP_STEP CleanupOnFailure;  // NULL when the deliverable has none
};

// Runs the frame and returns the module entry's status, or EFI_INCOMPATIBLE_VERSION
// from the revision gate (in which case nothing else ran).
EFI_STATUS ProcessDriverEntry(const DRIVER_ENTRY_FRAME* Frame, EFI_HANDLE ImageHandle,
                              EFI_SYSTEM_TABLE* SystemTable);

// The support layer's own start-up steps, in the order the frame runs them.
EFI_STATUS SupportKeepServiceTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS SupportFindHobList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Every image's entry symbol; defined once per deliverable in its Driver.cpp. The host
// build exports it from the image's shared object.
#if defined(DXE_EFI_BUILD)
#define DXE_IMAGE_EXPORT
#else
#define DXE_IMAGE_EXPORT __attribute__((visibility("default")))
#endif
extern "C" DXE_IMAGE_EXPORT EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                                                EFI_SYSTEM_TABLE* SystemTable);
