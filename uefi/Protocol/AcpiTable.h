// EFI_ACPI_TABLE_PROTOCOL (UEFI 2.10): installs and removes ACPI tables.
#pragma once

#include "uefi/IndustryStandard/Acpi.h"

inline constexpr EFI_GUID gEfiAcpiTableProtocolGuid = {0xFFE06BDD, 0x6107, 0x46A6, {0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C}};

struct EFI_ACPI_TABLE_PROTOCOL;

// The protocol copies the table (an EFI_ACPI_DESCRIPTION_HEADER and its body), fixes its
// checksum and links it into the root tables; TableKey identifies it for the uninstall.
typedef EFI_STATUS(EFIAPI* EFI_ACPI_TABLE_INSTALL_ACPI_TABLE)(EFI_ACPI_TABLE_PROTOCOL* This,
                                                              const VOID* AcpiTableBuffer,
                                                              UINTN AcpiTableBufferSize, UINTN* TableKey);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_TABLE_UNINSTALL_ACPI_TABLE)(EFI_ACPI_TABLE_PROTOCOL* This, UINTN TableKey);

struct EFI_ACPI_TABLE_PROTOCOL {
  EFI_ACPI_TABLE_INSTALL_ACPI_TABLE InstallAcpiTable;
  EFI_ACPI_TABLE_UNINSTALL_ACPI_TABLE UninstallAcpiTable;
};
static_assert(sizeof(EFI_ACPI_TABLE_PROTOCOL) == 16);
