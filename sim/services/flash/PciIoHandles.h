// PCI I/O protocol handles over functions of the PCI host model (Pci.Read/Write reach
// the function's configuration space, GetLocation reports its address), and a PCI root
// bridge I/O interface: what the flash driver's board hook finds after enumeration.
#pragma once

#include <memory>
#include <vector>

#include "uefi/Protocol/PciIo.h"
#include "uefi/Protocol/PciRootBridgeIo.h"
#include "sim/hw/Pci.h"

namespace sim {

class Platform;

// One EFI_PCI_IO_PROTOCOL per listed function; Pci.Read/Write reach the function's
// configuration space, GetLocation reports its address.
class PciIoHandles {
 public:
  PciIoHandles(PciHost& pci, std::vector<PciAddress> functions);
  ~PciIoHandles();
  void Install(Platform& platform);
  // Installs a root bridge I/O interface unless one is already installed.
  static void InstallRootBridge(Platform& platform);

 private:
  struct Block {
    EFI_PCI_IO_PROTOCOL protocol;
    PciHost* pci;
    PciAddress address;
  };
  static EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                   UINTN Count, VOID* Buffer);
  static EFI_STATUS EFIAPI PciWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                    UINTN Count, VOID* Buffer);
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* Segment, UINTN* Bus, UINTN* Device,
                                       UINTN* Function);
  std::vector<std::unique_ptr<Block>> blocks_;
};

}  // namespace sim
