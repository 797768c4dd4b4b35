// EFI_SMM_BASE2_PROTOCOL and the SMM system table EFI_SMM_SYSTEM_TABLE2 (PI 1.8,
// volume 4). A DXE driver reaches SMM-resident services only through the
// table this protocol hands out.
#pragma once

#include "uefi/Protocol/MpService.h"
#include "uefi/SystemTable.h"

// Declares the path from a driver to the services that exist inside System Management Mode. The
// driver locates the base protocol, asks InSmm whether it is running from SMRAM, and only then
// fetches the system table with GetSmstLocation. That table offers memory, protocol and
// configuration table services with the same function types as the boot services, and adds CPU
// I/O, processor state and SMI handler registration. Handlers registered there are later reached
// through SmiManage.
inline constexpr EFI_GUID gEfiSmmBase2ProtocolGuid = {0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};

// ---- SMM CPU I/O -------------------------------------------------------------------

typedef enum { SMM_IO_UINT8 = 0, SMM_IO_UINT16 = 1, SMM_IO_UINT32 = 2, SMM_IO_UINT64 = 3 } EFI_SMM_IO_WIDTH;

struct EFI_SMM_CPU_IO2_PROTOCOL;

// Count is in units of Width, not bytes: 4 with SMM_IO_UINT16 moves 8 bytes, and Buffer must hold
// them.
typedef EFI_STATUS(EFIAPI* EFI_SMM_CPU_IO2)(const EFI_SMM_CPU_IO2_PROTOCOL* This, EFI_SMM_IO_WIDTH Width,
                                            UINT64 Address, UINTN Count, VOID* Buffer);

struct EFI_SMM_IO_ACCESS2 {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
};

// Embedded by value in the system table, so its size of four pointers shifts every later field:
// SmmIo at 48 plus 32 puts SmmAllocatePool at 80.
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};
static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 32);

// ---- SMM system table --------------------------------------------------------------

#define SMM_SMST_SIGNATURE 0x54534D53U  // "SMST"

struct EFI_SMM_SYSTEM_TABLE2;

typedef EFI_STATUS(EFIAPI* EFI_SMM_INSTALL_CONFIGURATION_TABLE2)(const EFI_SMM_SYSTEM_TABLE2* SystemTable,
                                                                 const EFI_GUID* Guid, VOID* Table,
                                                                 UINTN TableSize);
typedef EFI_STATUS(EFIAPI* EFI_SMM_STARTUP_THIS_AP)(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber,
                                                    VOID* ProcArguments);
// Gets the new interface and its handle directly, so no lookup is needed, unlike the event-based
// notification of the boot services.
typedef EFI_STATUS(EFIAPI* EFI_SMM_NOTIFY_FN)(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
// A NULL Function cancels the registration that Registration identifies.
typedef EFI_STATUS(EFIAPI* EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                                             VOID** Registration);
// A NULL HandlerType addresses the root handlers, those registered without a type. CommBuffer and
// CommBufferSize are handed on to the handlers and may be NULL.
typedef EFI_STATUS(EFIAPI* EFI_SMM_INTERRUPT_MANAGE)(const EFI_GUID* HandlerType, const VOID* Context,
                                                     VOID* CommBuffer, UINTN* CommBufferSize);
typedef EFI_STATUS(EFIAPI* EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE DispatchHandle, const VOID* Context,
                                                         VOID* CommBuffer, UINTN* CommBufferSize);
// Keep the returned DispatchHandle; it is the only key that SmiHandlerUnRegister accepts.
typedef EFI_STATUS(EFIAPI* EFI_SMM_INTERRUPT_REGISTER)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                       const EFI_GUID* HandlerType, EFI_HANDLE* DispatchHandle);
typedef EFI_STATUS(EFIAPI* EFI_SMM_INTERRUPT_UNREGISTER)(EFI_HANDLE DispatchHandle);

// Hdr takes 24 bytes, the vendor pointer 8 and the revision 4; four bytes of padding then put
// SmmInstallConfigurationTable at 40.
struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2 SmmInstallConfigurationTable;

  // I/O services.
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;

  // Memory services.
  EFI_ALLOCATE_POOL SmmAllocatePool;
  // Pairs with SmmAllocatePool. These pools are in SMRAM and separate from boot services pool, so
  // free each block through the table it came from.
  EFI_FREE_POOL SmmFreePool;
  EFI_ALLOCATE_PAGES SmmAllocatePages;
  EFI_FREE_PAGES SmmFreePages;

  // MP service.
  EFI_SMM_STARTUP_THIS_AP SmmStartupThisAp;

  // CPU information.
  UINTN CurrentlyExecutingCpu;
  // Bounds the CPU numbers: CurrentlyExecutingCpu and the CpuNumber of SmmStartupThisAp stay below
  // it.
  UINTN NumberOfCpus;
  UINTN* CpuSaveStateSize;
  // Parallel to CpuSaveStateSize: for CPU n, entry n here points to the save state and entry n
  // there gives its length in bytes. Check n against NumberOfCpus first.
  VOID** CpuSaveState;

  // Configuration tables.
  UINTN NumberOfTableEntries;
  // An array of NumberOfTableEntries elements; search it by GUID, and reread both fields after a
  // table is installed.
  EFI_CONFIGURATION_TABLE* SmmConfigurationTable;

  // Protocol services.
  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  // These services work on the SMM protocol database, so a protocol installed here is not found
  // through the boot services.
  EFI_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_LOCATE_HANDLE SmmLocateHandle;
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;

  // SMI management.
  EFI_SMM_INTERRUPT_MANAGE SmiManage;
  EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegister;
  EFI_SMM_INTERRUPT_UNREGISTER SmiHandlerUnRegister;
};
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40);
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48);
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80);
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp) == 112);
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 160);
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168);
// Five pointers after SmmInstallProtocolInterface: 168 + 5 * 8 = 208, which is 0xD0.
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 0xD0);
static_assert(EFI_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 232);
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240);

// ---- EFI_SMM_BASE2_PROTOCOL --------------------------------------------------------

struct EFI_SMM_BASE2_PROTOCOL;

// The answer is in *InSmram; the returned status tells only whether the query itself worked.
typedef EFI_STATUS(EFIAPI* EFI_SMM_INSIDE_OUT2)(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram);
// Called outside SMM it fails (EFI_UNSUPPORTED) and gives no table.
typedef EFI_STATUS(EFIAPI* EFI_SMM_GET_SMST_LOCATION2)(const EFI_SMM_BASE2_PROTOCOL* This,
                                                       EFI_SMM_SYSTEM_TABLE2** Smst);

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16);
