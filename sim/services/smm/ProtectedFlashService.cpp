/*
 * Models a flash update service that separates asking from doing. Write and Erase check their
 * arguments and put a copy of the request in both a permanent log and a queue. Execute then works
 * through the queue in order and moves each request to the applied list, or drops the queue when a
 * failure has been set up.
 */
#include "sim/services/smm/ProtectedFlashService.h"

#include <algorithm>

namespace sim {

ProtectedFlashService::ProtectedFlashService(FlashPart& part) : part_(part) {
  block_.protocol = {Write, Erase, Execute};
  block_.self = this;
}
ProtectedFlashService::~ProtectedFlashService() = default;

ProtectedFlashService* ProtectedFlashService::From(PROTECTED_FLASH_SERVICE_PROTOCOL* This) {
  // The cast holds because protocol is the first member of Block, so both share one address.
  return This == nullptr ? nullptr : reinterpret_cast<Block*>(This)->self;
}

EFI_STATUS EFIAPI ProtectedFlashService::Write(PROTECTED_FLASH_SERVICE_PROTOCOL* This, UINT32 LinearAddress,
                                               UINT32 Size, VOID* Data) {
  ProtectedFlashService* s = From(This);
  if (s == nullptr || (Data == nullptr && Size != 0)) return EFI_INVALID_PARAMETER;
  // Widened to 64 bits, as a 32-bit sum could wrap past zero and pass the check.
  if ((uint64_t)LinearAddress + Size > s->part_.Size()) return EFI_INVALID_PARAMETER;
  Request r{'W', LinearAddress, std::vector<uint8_t>((uint8_t*)Data, (uint8_t*)Data + Size)};
  s->requests_.push_back(r);
  s->queue_.push_back(std::move(r));
  return EFI_SUCCESS;
}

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
  // A failing call uses up one planned failure and leaves the contents and applied_ untouched.
  if (s->fail_count_ != 0) {
    --s->fail_count_;
    s->queue_.clear();
    return s->fail_status_;
  }
  auto& contents = s->part_.Contents();
  for (Request& r : s->queue_) {
    if (r.kind == 'W') {
      // ANDing can only turn ones into zeros: 0xF0 overwritten with 0x3C becomes 0x30.
      for (size_t i = 0; i < r.data.size(); ++i) contents[r.address + i] &= r.data[i];
    } else {
      // Rounds down to the block start, for example 0x12345 to 0x12000.
      const uint32_t base = r.address & ~0xFFFu;
      std::fill(contents.begin() + base, contents.begin() + std::min<size_t>(base + 0x1000, contents.size()), 0xFF);
    }
    s->applied_.push_back(std::move(r));
  }
  s->queue_.clear();
  return EFI_SUCCESS;
}

}  // namespace sim
