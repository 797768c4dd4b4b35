/*
 * Publishes functions of the simulated PCI host as PCI I/O protocols. The constructor builds one
 * block per address, Install puts each on a handle, and the static entries cast the protocol
 * pointer back to its block to find host and address. The function is looked up on every read or
 * write, so one added to the host later is still reached. The blocks and the host have to outlive
 * use of the handles.
 */
#include "sim/services/flash/PciIoHandles.h"

#include <cstring>
#include <stdexcept>

#include "sim/dxe/Platform.h"

namespace sim {

PciIoHandles::PciIoHandles(PciHost& pci, std::vector<PciAddress> functions) {
  for (PciAddress a : functions) {
    auto b = std::make_unique<Block>();
    // Entries not assigned below stay null; only Pci.Read, Pci.Write and GetLocation can be
    // called.
    std::memset(&b->protocol, 0, sizeof b->protocol);
    b->protocol.Pci.Read = PciRead;
    b->protocol.Pci.Write = PciWrite;
    b->protocol.GetLocation = GetLocation;
    b->pci = &pci;
    b->address = a;
    blocks_.push_back(std::move(b));
  }
}
PciIoHandles::~PciIoHandles() = default;

void PciIoHandles::Install(Platform& platform) {
  for (auto& b : blocks_) {
    EFI_HANDLE handle = nullptr;
    if (EFI_ERROR(platform.BootServices()->InstallProtocolInterface(&handle, &gEfiPciIoProtocolGuid,
                                                                     EFI_NATIVE_INTERFACE, &b->protocol)))
      throw std::runtime_error("cannot install a PCI I/O protocol");
  }
}

void PciIoHandles::InstallRootBridge(Platform& platform) {
  VOID* existing = nullptr;
  // An interface that is already present is kept, so repeated calls install only one.
  if (!EFI_ERROR(platform.BootServices()->LocateProtocol(&gEfiPciRootBridgeIoProtocolGuid, nullptr, &existing)))
    return;
  // Nothing in this platform calls through it; the interface is a zeroed record.
  static EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL root_bridge{};
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(platform.BootServices()->InstallProtocolInterface(&handle, &gEfiPciRootBridgeIoProtocolGuid,
                                                                   EFI_NATIVE_INTERFACE, &root_bridge)))
    throw std::runtime_error("cannot install the PCI root bridge I/O protocol");
}

static uint8_t WidthBytes(EFI_PCI_IO_PROTOCOL_WIDTH w) {
  switch (w) {
    case EfiPciIoWidthUint8: return 1;
    case EfiPciIoWidthUint16: return 2;
    case EfiPciIoWidthUint32: return 4;
    default: return 0;
  }
}

EFI_STATUS EFIAPI PciIoHandles::PciRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                        UINTN Count, VOID* Buffer) {
  // Valid only while the protocol remains the first member of Block.
  auto* b = reinterpret_cast<Block*>(This);
  const uint8_t w = WidthBytes(Width);
  // Rejects unsupported widths, for which w is 0, and accesses that end beyond 0x1000: offset
  // 0xFFE with width 2 allows a count of 1.
  if (b == nullptr || w == 0 || Buffer == nullptr || Offset + (uint64_t)w * Count > 0x1000) return EFI_INVALID_PARAMETER;
  PciFunction* f = b->pci->Find(b->address);
  for (UINTN i = 0; i < Count; ++i) {
    uint32_t v = f ? f->ConfigRead((uint16_t)(Offset + i * w), w) : 0xFFFFFFFF;
    std::memcpy((uint8_t*)Buffer + i * w, &v, w);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciIoHandles::PciWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                         UINTN Count, VOID* Buffer) {
  auto* b = reinterpret_cast<Block*>(This);
  const uint8_t w = WidthBytes(Width);
  if (b == nullptr || w == 0 || Buffer == nullptr || Offset + (uint64_t)w * Count > 0x1000) return EFI_INVALID_PARAMETER;
  PciFunction* f = b->pci->Find(b->address);
  for (UINTN i = 0; f && i < Count; ++i) {
    // Cleared first because the copy fills only w bytes; a 1-byte write of 0x5A must pass on
    // 0x0000005A.
    uint32_t v = 0;
    std::memcpy(&v, (uint8_t*)Buffer + i * w, w);
    f->ConfigWrite((uint16_t)(Offset + i * w), w, v);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciIoHandles::GetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* Segment, UINTN* Bus, UINTN* Device,
                                            UINTN* Function) {
  auto* b = reinterpret_cast<Block*>(This);
  // All four outputs are required, and none is written if one is missing.
  if (b == nullptr || !Segment || !Bus || !Device || !Function) return EFI_INVALID_PARAMETER;
  *Segment = 0;
  *Bus = b->address.bus;
  *Device = b->address.device;
  *Function = b->address.function;
  return EFI_SUCCESS;
}

}  // namespace sim
