// The few protocol layouts the firmware test application uses, written from the UEFI
// specification (2.10). They live here, in the test application only, until the shared
// headers under uefi/Protocol/ carry them; they sit in their own namespace so that they
// can never collide with those shared definitions.
#pragma once

#include "uefi/SystemTable.h"

namespace FirmwareTest {

// ---- EFI_LOADED_IMAGE_PROTOCOL (chapter 9.1) ---------------------------------------

inline constexpr EFI_GUID gEfiLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};
static_assert(EFI_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24);
static_assert(EFI_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(EFI_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);

// ---- EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL (chapter 12.4), the members used here ---------
// The system table holds an opaque pointer to the real interface; the application
// views it through this layout.

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_TEXT_RESET Reset;
  EFI_TEXT_STRING OutputString;
  VOID* TestString;
  VOID* QueryMode;
  VOID* SetMode;
  VOID* SetAttribute;
  VOID* ClearScreen;
  VOID* SetCursorPosition;
  VOID* EnableCursor;
  VOID* Mode;
};
static_assert(EFI_OFFSET_OF(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8);
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);

// ---- File path media device path node (chapter 10.3.5.4) ---------------------------
// Header followed by a NUL-terminated CHAR16 path name; the node length covers both.

struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  CHAR16 PathName[1];
};
static_assert(EFI_OFFSET_OF(FILEPATH_DEVICE_PATH, PathName) == 4);

}  // namespace FirmwareTest
