/*
 * Drives an image's start-up from a frame of function pointers and defines the service-table
 * globals that the pool helpers depend on. These are filled before the driver's own steps run, so
 * the steps and the module entry can already use them.
 */
#include "support/EntryFrame.h"

#include "support/Globals.h"
#include "support/HobLib.h"

EFI_SYSTEM_TABLE* gST;
EFI_BOOT_SERVICES* gBS;
EFI_RUNTIME_SERVICES* gRT;
EFI_DXE_SERVICES* gDS;

EFI_STATUS SupportKeepServiceTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}

EFI_STATUS SupportFindHobList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  HobLibFindHobList();
  return EFI_SUCCESS;
}

EFI_STATUS ProcessDriverEntry(const DRIVER_ENTRY_FRAME* Frame, EFI_HANDLE ImageHandle,
                              EFI_SYSTEM_TABLE* SystemTable) {
  // A refusal here returns before the globals are set, and without calling CleanupOnFailure.
  if (Frame->MinimumSystemTableRevision != 0 &&
      SystemTable->Hdr.Revision < Frame->MinimumSystemTableRevision) {
    return EFI_INCOMPATIBLE_VERSION;
  }

  SupportKeepServiceTables(ImageHandle, SystemTable);
  SupportFindHobList(ImageHandle, SystemTable);

  for (UINTN Index = 0; Index < Frame->StartupStepCount; ++Index) {
    (VOID) Frame->StartupSteps[Index](ImageHandle, SystemTable);
  }

  EFI_STATUS Status = Frame->ModuleEntry(ImageHandle, SystemTable);
  // Warning codes don't count as errors for EFI_ERROR, so they are returned without clean-up.
  if (EFI_ERROR(Status) && Frame->CleanupOnFailure != nullptr) {
    Frame->CleanupOnFailure(ImageHandle, SystemTable);
  }
  return Status;
}
