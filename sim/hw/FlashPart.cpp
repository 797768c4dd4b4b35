/*
 * Simulates the command behaviour of a NOR flash on a byte vector. Program, Erase and WriteStatus
 * change state when the part accepts them, then start a busy countdown. ReadStatus is the command
 * that runs this countdown down, so a caller has to poll it before the next array command takes
 * effect. Accepted or not, these commands and Command are appended to an operation log with an
 * applied flag. SFDP reads come from the configuration and work while the part is busy.
 */
#include "sim/hw/FlashPart.h"

#include <algorithm>
#include <cstring>

namespace sim {

// The array is erased here and not in Reset, so a later Reset keeps what was programmed.
FlashPart::FlashPart(const FlashPartConfig& config) : config_(config) {
  state_.contents.assign(config.size, 0xFF);
  Reset();
}

void FlashPart::Reset() {
  state_.status = config_.status;
  state_.global_lock = config_.global_lock;
  state_.busy_reads_left = 0;
}

bool FlashPart::Read(uint32_t address, uint8_t* out, uint32_t count) {
  // The sum is taken in 64 bits so an address near 4 GiB cannot wrap past the range check. A
  // refused read still fills the whole output with 0xFF.
  if (Busy() || (uint64_t)address + count > state_.contents.size()) {
    std::memset(out, 0xFF, count);
    return false;
  }
  std::memcpy(out, &state_.contents[address], count);
  return true;
}

bool FlashPart::Program(uint32_t address, const uint8_t* data, uint32_t count) {
  Operation op{'P', address, count, kOpcodeProgram, false};
  // The hook runs before the busy and protection checks, so it also sees attempts the part would
  // ignore anyway.
  const bool refused = refuse && refuse('P', address);
  if (!Busy() && !Protected() && !refused && address < state_.contents.size() && count != 0) {
    // A configured page size of 0 counts as 1, which keeps the modulo defined.
    const uint32_t page = std::max<uint32_t>(config_.page_size, 1);
    const uint32_t page_base = address - address % page;
    const uint32_t n = page == 1 ? 1 : count;
    for (uint32_t i = 0; i < n; ++i) {
      // With 256-byte pages, four bytes at 0x1FE land at 0x1FE, 0x1FF, 0x100 and 0x101.
      uint32_t a = page == 1 ? address : page_base + (address - page_base + i) % page;
      // Programming can clear bits but not set them: 0x0F over 0xF0 leaves 0x00. The range check
      // matters when the array size is not a multiple of the page size.
      if (a < state_.contents.size()) state_.contents[a] &= data[i];
    }
    op.applied = true;
    StartBusy();
  }
  ops_.push_back(op);
  return op.applied;
}

bool FlashPart::Erase(uint8_t opcode, uint32_t address) {
  auto it = config_.erase_sizes.find(opcode);
  Operation op{'E', address, it == config_.erase_sizes.end() ? 0 : it->second, opcode, false};
  const bool refused = refuse && refuse('E', address);
  if (it != config_.erase_sizes.end() && !Busy() && !Protected() && !refused && address < state_.contents.size()) {
    // Opcode 0x20 at 0x12345 clears 0x12000 to 0x12FFF with the default sizes. Configured sizes
    // must not be zero because of the modulo.
    const uint32_t base = address - address % it->second;
    const uint32_t end = std::min<uint64_t>((uint64_t)base + it->second, state_.contents.size());
    std::fill(state_.contents.begin() + base, state_.contents.begin() + end, 0xFF);
    // An applied erase is logged with its block start, an ignored one with the address as sent.
    op.address = base;
    op.applied = true;
    StartBusy();
  }
  ops_.push_back(op);
  return op.applied;
}

uint8_t FlashPart::ReadStatus() {
  uint8_t value = state_.status;
  // With a count of 1, the first status read shows write-in-progress and already ends the busy
  // phase. The bit is added to the returned value and is not stored in the status.
  if (state_.busy_reads_left != 0) {
    value |= kStatusWriteInProgress;
    --state_.busy_reads_left;
  }
  return value;
}

bool FlashPart::WriteStatus(uint8_t value) {
  // The raw value is logged even when the part is busy and ignores the write. Block protection
  // does not stop a status write, which is how the protect bits can be cleared: 0x1F is stored as
  // 0x1C.
  status_writes_.push_back(value);
  Operation op{'S', 0, 1, value, false};
  if (!Busy()) {
    state_.status = value & kStatusWritable;
    op.applied = true;
    StartBusy();
  }
  ops_.push_back(op);
  return op.applied;
}

void FlashPart::ReadSfdpSpace(uint32_t address, uint8_t* out, uint32_t count) const {
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t a = (uint64_t)address + i;
    out[i] = a < config_.sfdp.size() ? config_.sfdp[a] : 0xFF;
  }
}

void FlashPart::ReadSfdp(uint32_t address, uint8_t* out, uint32_t count) const {
  // A part without SFDP answers 0xFF throughout, with no leading zero bytes.
  if (config_.sfdp.empty()) {
    ReadSfdpSpace(address, out, count);
    return;
  }
  // The stream is shifted by the leading bytes across consecutive reads.
  const int64_t lead = config_.sfdp_leading_bytes;
  // With one leading byte, a read of 4 at address 0 returns 0x00 and then space bytes 0 to 2; the
  // next read at address 4 continues with byte 3.
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t a = (int64_t)address + i - lead;
    if (a < 0) out[i] = 0x00;
    else ReadSfdpSpace((uint32_t)a, &out[i], 1);
  }
}

bool FlashPart::Command(uint8_t opcode) {
  Operation op{'C', 0, 0, opcode, false};
  // The unlock opcode is the one command with an effect here; others are logged as not applied.
  // The received flag lies outside the device state, so Reset does not clear it.
  if (opcode == kOpcodeGlobalUnlock && !Busy()) {
    global_unlock_received_ = true;
    state_.global_lock = false;
    op.applied = true;
  }
  ops_.push_back(op);
  return op.applied;
}

std::vector<uint8_t> FlashPart::StandardSfdp(uint32_t size_bytes, bool quad) {
  // Bytes other than the header and the first two table words stay 0xFF.
  std::vector<uint8_t> s(256, 0xFF);
  const uint8_t header[16] = {'S', 'F', 'D', 'P', 0x06, 0x01, 0x00, 0xFF,
                              0x00, 0x06, 0x01, 0x10, 0x30, 0x00, 0x00, 0xFF};
  std::memcpy(s.data(), header, sizeof header);
  // Basic table word 1: 4 KiB erase with 0x20, write granularity 64+ bytes, 3-byte
  // addresses; bits 21/22: 1-4-4 and 1-1-4 fast read.
  uint32_t w1 = 0x01 | (1u << 2) | (0x20u << 8) | (1u << 16);
  if (quad) w1 |= (1u << 21) | (1u << 22);
  // A 16 MiB part gives 0x07FFFFFF.
  const uint32_t w2 = size_bytes * 8 - 1;  // density in bits minus 1
  std::memcpy(&s[0x30], &w1, 4);
  std::memcpy(&s[0x34], &w2, 4);
  return s;
}

}  // namespace sim
