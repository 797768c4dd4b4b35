// ImageSecurityDriver's internal interfaces: the handler table and its dispatcher, the
// security protocols, image origins and trusted volumes, deferred image load, and the
// handlers that plug into the table.
#pragma once

#include "uefi/Platform/ImageSecurityProtocols.h"

// ---- Handler table (Dispatch.cpp) ----------------------------------------------------------

typedef SECURITY_FILE_AUTHENTICATION_HANDLER SECURITY_HANDLER;

struct SecurityHandlerEntry {
  UINT32 Operations;
  SECURITY_HANDLER Handler;
};

// EFI_OUT_OF_RESOURCES, with the table unchanged, when the array cannot grow.
EFI_STATUS RegisterSecurityHandler(SECURITY_HANDLER Handler, UINT32 Operations);
EFI_STATUS ExecuteSecurityHandlers(UINT32 Operation, UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File,
                                   VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);
// Empties the table and frees its array, and forgets the verification handler
// registrations still owed to it (clean-up of a failed entry).
VOID ReleaseSecurityHandlers();

// ---- Protocols (Protocols.cpp) ---------------------------------------------------------------

EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* File,
                                     VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);
EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL* File);
EFI_STATUS EFIAPI DevicePathPolicyHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File,
                                          VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);
extern EFI_SECURITY2_ARCH_PROTOCOL mSecurity2;
extern EFI_SECURITY_ARCH_PROTOCOL mSecurity;

// ---- Image origins and trusted volumes (ImageOrigin.cpp, TrustedVolumes.cpp) -----------------

#define IMAGE_ORIGIN_UNCLASSIFIED 0U
#define IMAGE_ORIGIN_FIRMWARE 1U
#define IMAGE_ORIGIN_OPTION_ROM 2U
#define IMAGE_ORIGIN_REMOVABLE_MEDIA 3U
#define IMAGE_ORIGIN_FIXED_MEDIA 4U

UINT32 ClassifyImageOrigin(const EFI_DEVICE_PATH_PROTOCOL* File);
// LocateDevicePath on a copy of the path pointer, then HandleProtocol; NULL if either
// fails. Handle and Remaining may be NULL.
VOID* LocateOnPath(const EFI_DEVICE_PATH_PROTOCOL* Path, const EFI_GUID* Guid, EFI_HANDLE* Handle,
                   const EFI_DEVICE_PATH_PROTOCOL** Remaining);

VOID LoadFvDescriptorTable();
VOID StartTrustedVolumeTracking();
VOID EFIAPI OnFirmwareVolumeInstalled(EFI_EVENT Event, VOID* Context);
VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID* Context);
BOOLEAN IsTrustedFv(EFI_HANDLE FvHandle);
BOOLEAN IsInTrustedVolumeList(EFI_HANDLE FvHandle);
EFI_HANDLE FindFvHandleByName(const EFI_GUID* FvName);
// Closes the tracking events and frees the descriptor array and the trusted list.
VOID ReleaseTrustedVolumeTracking();

// ---- Deferred image load (DeferredLoad.cpp) --------------------------------------------------

EFI_STATUS DeferExternalImage(const EFI_DEVICE_PATH_PROTOCOL* File, BOOLEAN BootPolicy);
EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath, VOID** Image, UINTN* ImageSize,
                               BOOLEAN* BootOption);
VOID EFIAPI OnEndOfDxe(EFI_EVENT Event, VOID* Context);
VOID EFIAPI OnSmmReadyToLock(EFI_EVENT Event, VOID* Context);
extern EFI_DEFERRED_IMAGE_LOAD_PROTOCOL mDeferredImageLoad;
// Frees the remembered images (clean-up of a failed entry).
VOID ReleaseDeferredImages();

// ---- Handlers plugged into the table ---------------------------------------------------------

// Registers the verification handler each time the verification-ready protocol appears.
VOID EFIAPI OnVerificationReady(EFI_EVENT Event, VOID* Context);
// Registers the verification handlers still owed for lack of memory; FALSE while one
// still cannot be registered.
BOOLEAN RegisterPendingVerification();
// Drops the registrations still owed (with the handler table they were owed to).
VOID ForgetPendingVerification();
EFI_STATUS EFIAPI VerifyImage(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File, VOID* FileBuffer,
                              UINTN FileSize, BOOLEAN BootPolicy);
EFI_STATUS EFIAPI MeasureImage(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File, VOID* FileBuffer,
                               UINTN FileSize, BOOLEAN BootPolicy);
