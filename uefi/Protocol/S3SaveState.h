// EFI_S3_SAVE_STATE_PROTOCOL (PI 1.8, volume 5): records operations in the
// boot script that the platform replays on resume from S3.
#pragma once

#include "uefi/SystemTable.h"

inline constexpr EFI_GUID gEfiS3SaveStateProtocolGuid = {0xE857CAF6, 0xC046, 0x45DC, {0xBE, 0x3F, 0xEE, 0x07, 0x65, 0xFB, 0xA8, 0x87}};

// Boot script opcodes; each takes its own argument list after the opcode.
#define EFI_BOOT_SCRIPT_IO_WRITE_OPCODE 0x00               // Width, UINT64 Address, UINTN Count, VOID* Buffer
#define EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE 0x01          // Width, UINT64 Address, VOID* Data, VOID* DataMask
#define EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE 0x02              // Width, UINT64 Address, UINTN Count, VOID* Buffer
#define EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE 0x03         // Width, UINT64 Address, VOID* Data, VOID* DataMask
#define EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE 0x04       // Width, UINT64 Address, UINTN Count, VOID* Buffer
#define EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE 0x05  // Width, UINT64 Address, VOID* Data, VOID* DataMask
#define EFI_BOOT_SCRIPT_SMBUS_EXECUTE_OPCODE 0x06
#define EFI_BOOT_SCRIPT_STALL_OPCODE 0x07  // UINTN Duration (microseconds)
#define EFI_BOOT_SCRIPT_DISPATCH_OPCODE 0x08
#define EFI_BOOT_SCRIPT_DISPATCH_2_OPCODE 0x09
#define EFI_BOOT_SCRIPT_INFORMATION_OPCODE 0x0A
#define EFI_BOOT_SCRIPT_PCI_CONFIG2_WRITE_OPCODE 0x0B
#define EFI_BOOT_SCRIPT_PCI_CONFIG2_READ_WRITE_OPCODE 0x0C
#define EFI_BOOT_SCRIPT_IO_POLL_OPCODE 0x0D
#define EFI_BOOT_SCRIPT_MEM_POLL_OPCODE 0x0E
#define EFI_BOOT_SCRIPT_PCI_CONFIG_POLL_OPCODE 0x0F
#define EFI_BOOT_SCRIPT_PCI_CONFIG2_POLL_OPCODE 0x10

// Width argument of the I/O, memory and PCI opcodes, passed as UINTN.
typedef enum {
  EfiBootScriptWidthUint8,
  EfiBootScriptWidthUint16,
  EfiBootScriptWidthUint32,
  EfiBootScriptWidthUint64,
  EfiBootScriptWidthFifoUint8,
  EfiBootScriptWidthFifoUint16,
  EfiBootScriptWidthFifoUint32,
  EfiBootScriptWidthFifoUint64,
  EfiBootScriptWidthFillUint8,
  EfiBootScriptWidthFillUint16,
  EfiBootScriptWidthFillUint32,
  EfiBootScriptWidthFillUint64,
  EfiBootScriptWidthMaximum
} EFI_BOOT_SCRIPT_WIDTH;

typedef VOID* EFI_S3_BOOT_SCRIPT_POSITION;

struct EFI_S3_SAVE_STATE_PROTOCOL;

// Variadic with the Microsoft x64 convention: a host-side implementation reads the
// arguments with __builtin_ms_va_list.
typedef EFI_STATUS(EFIAPI* EFI_S3_SAVE_STATE_WRITE)(const EFI_S3_SAVE_STATE_PROTOCOL* This, UINTN OpCode, ...);
typedef EFI_STATUS(EFIAPI* EFI_S3_SAVE_STATE_INSERT)(const EFI_S3_SAVE_STATE_PROTOCOL* This, BOOLEAN BeforeOrAfter,
                                                     EFI_S3_BOOT_SCRIPT_POSITION* Position, UINTN OpCode, ...);
typedef EFI_STATUS(EFIAPI* EFI_S3_SAVE_STATE_LABEL)(const EFI_S3_SAVE_STATE_PROTOCOL* This, BOOLEAN BeforeOrAfter,
                                                    BOOLEAN CreateIfNotFound, EFI_S3_BOOT_SCRIPT_POSITION* Position,
                                                    const CHAR8* Label);
typedef EFI_STATUS(EFIAPI* EFI_S3_SAVE_STATE_COMPARE)(const EFI_S3_SAVE_STATE_PROTOCOL* This,
                                                      EFI_S3_BOOT_SCRIPT_POSITION Position1,
                                                      EFI_S3_BOOT_SCRIPT_POSITION Position2, UINTN* RelativePosition);

struct EFI_S3_SAVE_STATE_PROTOCOL {
  EFI_S3_SAVE_STATE_WRITE Write;
  EFI_S3_SAVE_STATE_INSERT Insert;
  EFI_S3_SAVE_STATE_LABEL Label;
  EFI_S3_SAVE_STATE_COMPARE Compare;
};
static_assert(sizeof(EFI_S3_SAVE_STATE_PROTOCOL) == 32);
