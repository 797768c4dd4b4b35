// Platform pieces around the serial flash driver: the SMM base 2 protocol with an SMM
// system table whose SmmLocateProtocol finds the protected flash service; the protected
// flash service itself (queues Write/Erase requests, applies them on Execute, can be
// told to fail); the RTS5261 card reader; PCI root bridge I/O and PCI I/O handles with
// GetLocation; the board data protocol; the platform byte at 0xFE41057F; the processor's
// firmware-protection feature MSRs and the protected-range HOB.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "uefi/Platform/SerialFlashProtocols.h"
#include "sim/hw/Bus.h"
#include "sim/hw/Pci.h"
#include "sim/services/flash/FlashPart.h"

namespace sim {

class Platform;

// ---- Protected flash service in SMM -----------------------------------------------

class ProtectedFlashService {
 public:
  struct Request {
    char kind;  // 'W' write, 'E' erase
    uint32_t address;
    std::vector<uint8_t> data;
  };

  explicit ProtectedFlashService(FlashPart& part);
  ~ProtectedFlashService();
  PROTECTED_FLASH_SERVICE_PROTOCOL* Protocol() { return &block_.protocol; }

  // The next `count` Execute calls fail with `status` (their queued work is dropped).
  void FailExecutes(uint32_t count, EFI_STATUS status = EFI_DEVICE_ERROR) {
    fail_count_ = count;
    fail_status_ = status;
  }
  const std::vector<Request>& Requests() const { return requests_; }
  uint32_t ExecuteCalls() const { return executes_; }
  const std::vector<Request>& Applied() const { return applied_; }

 private:
  struct Block {
    PROTECTED_FLASH_SERVICE_PROTOCOL protocol;
    ProtectedFlashService* self;
  };
  static EFI_STATUS EFIAPI Write(PROTECTED_FLASH_SERVICE_PROTOCOL* This, UINT32 LinearAddress, UINT32 Size, VOID* Data);
  static EFI_STATUS EFIAPI Erase(PROTECTED_FLASH_SERVICE_PROTOCOL* This, UINT32 LinearAddress);
  static EFI_STATUS EFIAPI Execute(PROTECTED_FLASH_SERVICE_PROTOCOL* This, BOOLEAN Flag);
  static ProtectedFlashService* From(PROTECTED_FLASH_SERVICE_PROTOCOL* This);

  FlashPart& part_;
  Block block_;
  std::deque<Request> queue_;
  std::vector<Request> requests_, applied_;
  uint32_t executes_ = 0;
  uint32_t fail_count_ = 0;
  EFI_STATUS fail_status_ = EFI_DEVICE_ERROR;
};

// EFI_SMM_BASE2_PROTOCOL and the SMM system table. Only one environment may exist at a
// time (SmmLocateProtocol has no This).
class SmmEnvironment {
 public:
  // service: what SmmLocateProtocol finds for the protected flash service GUID (null:
  // EFI_NOT_FOUND). provide_smst FALSE: GetSmstLocation fails.
  SmmEnvironment(ProtectedFlashService* service, bool provide_smst);
  ~SmmEnvironment();
  SmmEnvironment(const SmmEnvironment&) = delete;
  SmmEnvironment& operator=(const SmmEnvironment&) = delete;

  // Installs the SMM base 2 protocol on a new handle of the platform.
  void Install(Platform& platform);
  uint32_t LocateCalls() const { return locate_calls_; }

 private:
  static EFI_STATUS EFIAPI InSmm(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram);
  static EFI_STATUS EFIAPI GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL* This, EFI_SMM_SYSTEM_TABLE2** Smst);
  static EFI_STATUS EFIAPI SmmLocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);

  EFI_SMM_BASE2_PROTOCOL base2_{};
  EFI_SMM_SYSTEM_TABLE2 smst_{};
  ProtectedFlashService* service_;
  bool provide_smst_;
  uint32_t locate_calls_ = 0;
  EFI_HANDLE handle_ = nullptr;
};

// ---- Card reader ------------------------------------------------------------------

class CardReader final : public PciFunction {
 public:
  enum class Behaviour {
    Normal,      // registers read back what was written; 0xE8 reads 0x80000000 when done
    NoResponse,  // every read after the first write gives 0xFFFFFFFF
    Mismatch,    // 0x814 reads back the written value with its low four bits clear
    NeverReady,  // 0xE8 never reads 0x80000000
  };
  static constexpr uint16_t kVendor = 0x10EC;
  static constexpr uint16_t kDevice = 0x5261;

  explicit CardReader(Behaviour behaviour = Behaviour::Normal);
  uint32_t ConfigRead(uint16_t offset, uint8_t width) override;
  void ConfigWrite(uint16_t offset, uint8_t width, uint32_t value) override;

  void SetBehaviour(Behaviour b) { behaviour_ = b; }
  struct Access {
    bool write;
    uint16_t offset;
    uint32_t value;
  };
  // Accesses to the vendor registers (0x700 and above, and 0xE8).
  const std::vector<Access>& Accesses() const { return accesses_; }
  uint32_t Writes() const;

 private:
  Behaviour behaviour_;
  std::vector<Access> accesses_;
  bool written_ = false;
};

// ---- PCI I/O handles and the root bridge ------------------------------------------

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

// ---- Board data, platform byte, protection feature, protected ranges --------------

class BoardData {
 public:
  BoardData();
  void Install(Platform& platform);
  BOARD_DATA_PROTOCOL* Protocol() { return &protocol_; }
  uint8_t PlatformByte() const { return buffer_[BOARD_DATA_PLATFORM_CONFIG_OFFSET]; }
  bool Written() const { return buffer_[BOARD_DATA_PLATFORM_CONFIG_OFFSET] != kUnwritten; }
  static constexpr uint8_t kUnwritten = 0xA5;

 private:
  std::vector<uint8_t> buffer_;
  BOARD_DATA_PROTOCOL protocol_{};
};

class PlatformConfigByte final : public MmioDevice {
 public:
  static constexpr uint64_t kAddress = 0xFE41057F;
  explicit PlatformConfigByte(uint8_t value) : value_(value) {}
  void Attach(Bus& bus) { bus.MapMmio(kAddress, 1, this); }
  void Set(uint8_t value) { value_ = value; }
  uint64_t MmioRead(uint64_t offset, uint8_t width) override { return value_; }
  void MmioWrite(uint64_t offset, uint8_t width, uint64_t value) override {}

 private:
  uint8_t value_;
};

// Sets or clears bit 35 of MSR 0xCE and bit 1 of MSR 0x110, keeping their other bits.
void SetProtectionFeatureMsrs(Bus& bus, bool msr_ce_bit35, bool msr_110_bit1);

struct ProtectedRange {
  uint32_t start;
  uint32_t end;  // exclusive
};
// Data of the protected-range GUID HOB: count N = ranges - 1 at 0xA4, the pairs from 0xA8.
std::vector<uint8_t> ProtectedRangeHobData(const std::vector<ProtectedRange>& ranges);
// Republishes the platform's HOB list with one more GUID HOB appended.
void AppendGuidHob(Platform& platform, const EFI_GUID& guid, const std::vector<uint8_t>& data);

}  // namespace sim
