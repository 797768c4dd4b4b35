// VellmoorBootDriver internals shared between its files: the operations behind the
// control and console protocols, the load-option operations and the driver state.
#pragma once

#include "setupboot/Interfaces.h"

// ---- Load option (LoadOption.cpp) ---------------------------------------------------

inline constexpr CHAR16 kVellmoorDescription[] = u"VellmoorBoot";
inline constexpr UINT32 kVellmoorOptionAttributes =
    LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT | LOAD_OPTION_HIDDEN | LOAD_OPTION_CATEGORY_BOOT;
static_assert(kVellmoorOptionAttributes == 0x0000000B);

// The file path of the application in the first firmware volume holding it (pool; the
// caller frees it), or EFI_NOT_FOUND.
EFI_STATUS VellmoorFindApplication(EFI_DEVICE_PATH_PROTOCOL** FilePath);
EFI_STATUS VellmoorCreateLoadOption(UINT32 Enable);
EFI_STATUS VellmoorDeleteLoadOption();
// As VellmoorDeleteLoadOption; *Found tells whether an option matched.
EFI_STATUS VellmoorDeleteFirstLoadOption(BOOLEAN* Found);
VOID EFIAPI VellmoorOptionReadyToBoot(EFI_EVENT Event, VOID* Context);

// ---- Console protocol (Console.cpp) -------------------------------------------------

extern VELLMOOR_CONSOLE_PROTOCOL gVellmoorConsole;
// The last Value byte passed to Launch.
extern UINT8 gVellmoorLaunchValue;

EFI_STATUS EFIAPI DisableConsoleInput();
EFI_STATUS EFIAPI RestoreConsoleInput();
EFI_STATUS EFIAPI SetSetupConsoleMode();
VOID VellmoorRecordToggleState();
EFI_STATUS VellmoorSaveConsoleMode();
EFI_STATUS VellmoorRestoreConsoleMode();
VOID EFIAPI VellmoorConsoleReadyToBoot(EFI_EVENT Event, VOID* Context);

// ---- Control protocol (Control.cpp) -------------------------------------------------

extern VELLMOOR_CONTROL_PROTOCOL gVellmoorControl;

// ---- Start-up (Startup.cpp) ---------------------------------------------------------

// The driver's copy of the platform feature record, NULL until the protocol is found.
extern PLATFORM_FEATURE_RECORD* gVellmoorFeatureRecord;
VOID EFIAPI VellmoorCacheFeatureRecord(EFI_EVENT Event, VOID* Context);
