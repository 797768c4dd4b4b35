/*
 * Models the firmware services that a serial flash driver meets: protocol tables filled with
 * static functions, simulated PCI devices and board data. A static entry receives only its
 * protocol pointer, so it finds its object through a block that begins with the protocol, or, for
 * the SMM table, through the one registered environment. Flash changes take two steps: requests
 * are checked and queued, and the part changes only on Execute. The Install methods publish
 * interfaces stored inside these objects, which therefore have to outlive their use by the
 * platform. Failed installs throw, while protocol entries return EFI status codes.
 */
#include "sim/services/flash/FlashServices.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/dxe/Platform.h"

namespace sim {

// ---- Protected flash service ------------------------------------------------------

ProtectedFlashService::ProtectedFlashService(FlashPart& part) : part_(part) {
  block_.protocol = {Write, Erase, Execute};
  // Ties the block to this object's address, so the service must stay where it was constructed.
  block_.self = this;
}
ProtectedFlashService::~ProtectedFlashService() = default;

// The cast works because the protocol is the first member of Block; a field placed before it would
// break all three entries. A null This gives null, which the entries report as
// EFI_INVALID_PARAMETER.
ProtectedFlashService* ProtectedFlashService::From(PROTECTED_FLASH_SERVICE_PROTOCOL* This) {
  return This == nullptr ? nullptr : reinterpret_cast<Block*>(This)->self;
}

// Queues a copy of the data, so the caller may reuse its buffer before Execute. Null data is
// accepted only with size 0, which queues an empty request.
EFI_STATUS EFIAPI ProtectedFlashService::Write(PROTECTED_FLASH_SERVICE_PROTOCOL* This, UINT32 LinearAddress,
                                               UINT32 Size, VOID* Data) {
  ProtectedFlashService* s = From(This);
  if (s == nullptr || (Data == nullptr && Size != 0)) return EFI_INVALID_PARAMETER;
  // The sum is taken in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and pass the
  // check.
  if ((uint64_t)LinearAddress + Size > s->part_.Size()) return EFI_INVALID_PARAMETER;
  Request r{'W', LinearAddress, std::vector<uint8_t>((uint8_t*)Data, (uint8_t*)Data + Size)};
  // requests_ is a log that Execute leaves alone. The copy has to be made before the move below
  // empties r.
  s->requests_.push_back(r);
  s->queue_.push_back(std::move(r));
  return EFI_SUCCESS;
}

// Any address inside the part will do; Execute does the rounding, so the log keeps the address as
// it was given.
EFI_STATUS EFIAPI ProtectedFlashService::Erase(PROTECTED_FLASH_SERVICE_PROTOCOL* This, UINT32 LinearAddress) {
  ProtectedFlashService* s = From(This);
  if (s == nullptr || LinearAddress >= s->part_.Size()) return EFI_INVALID_PARAMETER;
  Request r{'E', LinearAddress, {}};
  s->requests_.push_back(r);
  s->queue_.push_back(std::move(r));
  return EFI_SUCCESS;
}

// Carries out the queued requests on the part's contents directly (SMM code owns the
// flash): a write clears bits, an erase clears the 4 KiB block holding the address.
EFI_STATUS EFIAPI ProtectedFlashService::Execute(PROTECTED_FLASH_SERVICE_PROTOCOL* This, BOOLEAN Flag) {
  ProtectedFlashService* s = From(This);
  if (s == nullptr) return EFI_INVALID_PARAMETER;
  ++s->executes_;
  // A failing call has already been counted in executes_. It uses up one planned failure and
  // empties the queue, so a retry has to queue its requests again.
  if (s->fail_count_ != 0) {
    --s->fail_count_;
    s->queue_.clear();
    return s->fail_status_;
  }
  auto& contents = s->part_.Contents();
  for (Request& r : s->queue_) {
    if (r.kind == 'W') {
      // Bits can only go from 1 to 0 here: writing 0xF0 over 0x3C leaves 0x30. Getting ones back
      // takes an erase queued before the write.
      for (size_t i = 0; i < r.data.size(); ++i) contents[r.address + i] &= r.data[i];
    } else {
      // Address 0x12345 gives base 0x12000, so 0x12000 to 0x12FFF become 0xFF. The minimum below
      // stops the fill at the end of contents that are not a multiple of 4 KiB.
      const uint32_t base = r.address & ~0xFFFu;
      std::fill(contents.begin() + base, contents.begin() + std::min<size_t>(base + 0x1000, contents.size()), 0xFF);
    }
    // Moving out of the queue is fine because it is cleared right after the loop. applied_ keeps
    // the order in which requests took effect.
    s->applied_.push_back(std::move(r));
  }
  s->queue_.clear();
  return EFI_SUCCESS;
}

// ---- SMM environment --------------------------------------------------------------

static SmmEnvironment* g_smm = nullptr;

SmmEnvironment::SmmEnvironment(ProtectedFlashService* service, bool provide_smst)
    : service_(service), provide_smst_(provide_smst) {
  // Checked before g_smm is assigned, so a refused second environment leaves the first registered.
  // The destructor does not run after a throwing constructor and so cannot clear the pointer
  // either.
  if (g_smm != nullptr) throw std::logic_error("one SMM environment at a time");
  g_smm = this;
  base2_.InSmm = InSmm;
  base2_.GetSmstLocation = GetSmstLocation;
  smst_.Hdr.Signature = SMM_SMST_SIGNATURE;
  smst_.Hdr.HeaderSize = sizeof(smst_);
  smst_.SmmLocateProtocol = SmmLocateProtocol;
  smst_.NumberOfCpus = 1;
}

SmmEnvironment::~SmmEnvironment() { g_smm = nullptr; }

void SmmEnvironment::Install(Platform& platform) {
  EFI_STATUS s = platform.BootServices()->InstallProtocolInterface(&handle_, &gEfiSmmBase2ProtocolGuid,
                                                                    EFI_NATIVE_INTERFACE, &base2_);
  if (EFI_ERROR(s)) throw std::runtime_error("cannot install the SMM base 2 protocol");
}

// Answers FALSE whatever This is, so the caller takes itself to be running outside SMM.
EFI_STATUS EFIAPI SmmEnvironment::InSmm(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram) {
  if (InSmram == nullptr) return EFI_INVALID_PARAMETER;
  *InSmram = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmEnvironment::GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL* This, EFI_SMM_SYSTEM_TABLE2** Smst) {
  // Only the registered environment's own protocol is accepted as This.
  if (g_smm == nullptr || This != &g_smm->base2_ || Smst == nullptr) return EFI_INVALID_PARAMETER;
  if (!g_smm->provide_smst_) {
    *Smst = nullptr;
    return EFI_UNSUPPORTED;
  }
  *Smst = &g_smm->smst_;
  return EFI_SUCCESS;
}

// Counts each call with valid arguments, also those that find nothing. Registration is ignored,
// and a failed lookup sets the output to null.
EFI_STATUS EFIAPI SmmEnvironment::SmmLocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  if (g_smm == nullptr || Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  ++g_smm->locate_calls_;
  if (*Protocol == gProtectedFlashServiceProtocolGuid && g_smm->service_ != nullptr) {
    *Interface = g_smm->service_->Protocol();
    return EFI_SUCCESS;
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

// ---- Card reader ------------------------------------------------------------------

CardReader::CardReader(Behaviour behaviour) : PciFunction(kVendor, kDevice), behaviour_(behaviour) {}

// Selects the accesses that are logged and the writes that set written_; other configuration
// accesses do neither.
static bool VendorRegister(uint16_t offset) { return offset >= 0x700 || offset == 0xE8; }

// Takes the stored value and then alters it to suit the behaviour, so the log shows what the
// caller received. Once written_ is set, NoResponse takes precedence over the special case for
// 0xE8.
uint32_t CardReader::ConfigRead(uint16_t offset, uint8_t width) {
  uint32_t v = PciFunction::ConfigRead(offset, width);
  if (behaviour_ == Behaviour::NoResponse && written_) {
    // All ones in the access width: width 2 gives (1 << 16) - 1 = 0xFFFF. Width 4 is handled apart
    // because shifting a 32-bit value by 32 is undefined.
    v = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  } else if (offset == 0xE8 && width == 4) {
    if (behaviour_ != Behaviour::NeverReady) v = 0x80000000;  // the written command is done
  } else if (offset == 0x814 && width == 4 && behaviour_ == Behaviour::Mismatch) {
    v &= ~0xFu;
  }
  if (VendorRegister(offset)) accesses_.push_back({false, offset, v});
  return v;
}

void CardReader::ConfigWrite(uint16_t offset, uint8_t width, uint32_t value) {
  if (VendorRegister(offset)) {
    accesses_.push_back({true, offset, value});
    written_ = true;
  }
  PciFunction::ConfigWrite(offset, width, value);
}

uint32_t CardReader::Writes() const {
  return (uint32_t)std::count_if(accesses_.begin(), accesses_.end(), [](const Access& a) { return a.write; });
}

// ---- PCI I/O handles ---------------------------------------------------------------

PciIoHandles::PciIoHandles(PciHost& pci, std::vector<PciAddress> functions) {
  for (PciAddress a : functions) {
    // Each block has its own allocation, so the protocol's address stays fixed while blocks_
    // grows.
    auto b = std::make_unique<Block>();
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
    // Reset on every pass: a null handle asks for a new one, which gives each function a handle of
    // its own.
    EFI_HANDLE handle = nullptr;
    if (EFI_ERROR(platform.BootServices()->InstallProtocolInterface(&handle, &gEfiPciIoProtocolGuid,
                                                                     EFI_NATIVE_INTERFACE, &b->protocol)))
      throw std::runtime_error("cannot install a PCI I/O protocol");
  }
}

void PciIoHandles::InstallRootBridge(Platform& platform) {
  VOID* existing = nullptr;
  if (!EFI_ERROR(platform.BootServices()->LocateProtocol(&gEfiPciRootBridgeIoProtocolGuid, nullptr, &existing)))
    return;
  // Nothing in this platform calls through it; the interface is a zeroed record.
  static EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL root_bridge{};
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(platform.BootServices()->InstallProtocolInterface(&handle, &gEfiPciRootBridgeIoProtocolGuid,
                                                                   EFI_NATIVE_INTERFACE, &root_bridge)))
    throw std::runtime_error("cannot install the PCI root bridge I/O protocol");
}

// Gives 0 for the 64-bit, FIFO and fill widths, which PciRead and PciWrite reject.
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
  auto* b = reinterpret_cast<Block*>(This);
  const uint8_t w = WidthBytes(Width);
  // The access has to end within the 4 KiB configuration space: offset 0xFFC with width 4 and
  // count 1 ends at 0x1000 and passes, count 2 does not.
  if (b == nullptr || w == 0 || Buffer == nullptr || Offset + (uint64_t)w * Count > 0x1000) return EFI_INVALID_PARAMETER;
  PciFunction* f = b->pci->Find(b->address);
  for (UINTN i = 0; i < Count; ++i) {
    // A function missing from the host reads as all ones and the call still succeeds. The copy
    // below takes the low w bytes of v, which relies on a little-endian host.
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
  // Writes to a missing function are dropped, again with EFI_SUCCESS.
  for (UINTN i = 0; f && i < Count; ++i) {
    uint32_t v = 0;
    std::memcpy(&v, (uint8_t*)Buffer + i * w, w);
    f->ConfigWrite((uint16_t)(Offset + i * w), w, v);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciIoHandles::GetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* Segment, UINTN* Bus, UINTN* Device,
                                            UINTN* Function) {
  auto* b = reinterpret_cast<Block*>(This);
  if (b == nullptr || !Segment || !Bus || !Device || !Function) return EFI_INVALID_PARAMETER;
  *Segment = 0;
  *Bus = b->address.bus;
  *Device = b->address.device;
  *Function = b->address.function;
  return EFI_SUCCESS;
}

// ---- Board data ----------------------------------------------------------------------

BoardData::BoardData() : buffer_(0x1000, 0) {
  // Marker by which Written() detects a store; storing 0xA5 itself counts as unwritten.
  buffer_[BOARD_DATA_PLATFORM_CONFIG_OFFSET] = kUnwritten;
  // Publishes the vector's own storage, so buffer_ must not be resized after this.
  protocol_.BoardData = buffer_.data();
}

void BoardData::Install(Platform& platform) {
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(platform.BootServices()->InstallProtocolInterface(&handle, &gBoardDataProtocolGuid,
                                                                   EFI_NATIVE_INTERFACE, &protocol_)))
    throw std::runtime_error("cannot install the board data protocol");
}

// ---- MSRs and the protected-range HOB ------------------------------------------------

void SetProtectionFeatureMsrs(Bus& bus, bool msr_ce_bit35, bool msr_110_bit1) {
  uint64_t ce = bus.Msr(0xCE), m110 = bus.Msr(0x110);
  ce = msr_ce_bit35 ? (ce | (1ull << 35)) : (ce & ~(1ull << 35));
  m110 = msr_110_bit1 ? (m110 | 2) : (m110 & ~2ull);
  bus.SetMsr(0xCE, ce);
  bus.SetMsr(0x110, m110);
}

std::vector<uint8_t> ProtectedRangeHobData(const std::vector<ProtectedRange>& ranges) {
  if (ranges.empty() || ranges.size() > 256) throw std::invalid_argument("1 to 256 protected ranges");
  std::vector<uint8_t> data(PROTECTED_RANGE_HOB_RANGES_OFFSET + 8 * ranges.size(), 0);
  // One range is stored as 0 and 256 as 255, which is why the list must hold 1 to 256 entries.
  data[PROTECTED_RANGE_HOB_COUNT_OFFSET] = (uint8_t)(ranges.size() - 1);
  for (size_t i = 0; i < ranges.size(); ++i) {
    // Each pair takes 8 bytes, so the third range starts 16 bytes after the first, with its end 4
    // bytes later.
    std::memcpy(&data[PROTECTED_RANGE_HOB_RANGES_OFFSET + 8 * i], &ranges[i].start, 4);
    std::memcpy(&data[PROTECTED_RANGE_HOB_RANGES_OFFSET + 8 * i + 4], &ranges[i].end, 4);
  }
  return data;
}

// Starts from the list the platform's tables hold now, so a HOB list is expected there before the
// call.
void AppendGuidHob(Platform& platform, const EFI_GUID& guid, const std::vector<uint8_t>& data) {
  HobBuilder hobs = HobBuilder::FromList(platform.Tables().Find(gEfiHobListGuid));
  hobs.AddGuidHob(guid, data.data(), data.size());
  if (platform.InstallHobList(hobs) == nullptr) throw std::runtime_error("the platform arena is full");
}

}  // namespace sim
