// A SPI NOR flash part as the chipset's SPI controller drives it: JEDEC identifier,
// contents (erased to 0xFF; programming only clears bits; erase opcodes remove blocks of
// the part's sizes), a status register with block-protect bits and a write-in-progress
// phase, an optional global block-protection lock, and an optional SFDP space.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct FlashPartConfig {
  // The three identifier bytes in the order the part sends them (manufacturer first).
  uint8_t jedec[3] = {0xEF, 0x40, 0x18};
  uint32_t size = 16u << 20;
  // Page size of the program command: a program wraps within its page. 1: the part only
  // programs one byte per command.
  uint32_t page_size = 256;
  // What each erase opcode removes (aligned down to its size).
  std::map<uint8_t, uint32_t> erase_sizes = {{0x20, 4096}, {0xD7, 4096}, {0x52, 32768}, {0xD8, 65536}, {0xDB, 256}};
  uint8_t status = 0x00;
  // Status bits that, when any is set, protect the whole array from program and erase.
  uint8_t block_protect_mask = 0x1C;
  // The array stays locked until the global block-protection unlock (0x98) arrives.
  bool global_lock = false;
  // Status reads that still show write-in-progress after a program, erase or status write.
  uint32_t busy_status_reads = 1;
  // SFDP space; empty when the part has none (an SFDP read then returns 0xFF bytes).
  std::vector<uint8_t> sfdp;
  // Bytes of 0x00 an SFDP read cycle returns before the data (a controller that does not
  // drop the dummy byte); the parameter-table probe sees the space without them.
  uint32_t sfdp_leading_bytes = 0;
};

class FlashPart {
 public:
  explicit FlashPart(const FlashPartConfig& config);

  const FlashPartConfig& Config() const { return config_; }
  uint32_t Size() const { return (uint32_t)contents_.size(); }
  uint32_t JedecId() const { return config_.jedec[0] | (config_.jedec[1] << 8) | (config_.jedec[2] << 16); }
  std::vector<uint8_t>& Contents() { return contents_; }
  const std::vector<uint8_t>& Contents() const { return contents_; }

  // Commands. Each returns false when the part ignored it (busy, protected, out of range,
  // unknown opcode); SPI gives the controller no feedback of that.
  bool Read(uint32_t address, uint8_t* out, uint32_t count);
  bool Program(uint32_t address, const uint8_t* data, uint32_t count);
  bool Erase(uint8_t opcode, uint32_t address);
  uint8_t ReadStatus();
  bool WriteStatus(uint8_t value);
  // SFDP read command as the hardware sequencer returns it (leading bytes first).
  void ReadSfdp(uint32_t address, uint8_t* out, uint32_t count) const;
  // The SFDP space itself.
  void ReadSfdpSpace(uint32_t address, uint8_t* out, uint32_t count) const;
  // A command without address or data (software sequencer).
  bool Command(uint8_t opcode);

  uint8_t Status() const { return status_; }
  bool Busy() const { return busy_reads_left_ != 0; }
  bool GloballyLocked() const { return global_lock_; }
  bool Protected() const { return global_lock_ || (status_ & config_.block_protect_mask) != 0; }

  // Test hook: a program or erase at this address has no effect ('P' or 'E').
  std::function<bool(char op, uint32_t address)> refuse;

  struct Operation {
    char kind;  // 'P' program, 'E' erase, 'S' status write, 'C' command
    uint32_t address;
    uint32_t size;     // bytes programmed or erased
    uint8_t opcode;    // erase opcode, command opcode or status value
    bool applied;
  };
  const std::vector<Operation>& Operations() const { return ops_; }
  const std::vector<uint8_t>& StatusWrites() const { return status_writes_; }
  bool GlobalUnlockReceived() const { return global_unlock_received_; }

  // A JESD216 SFDP space: signature, one basic parameter header pointing at a basic
  // table whose first word has the quad fast-read bits when quad is set.
  static std::vector<uint8_t> StandardSfdp(uint32_t size_bytes, bool quad);

 private:
  void StartBusy() { busy_reads_left_ = config_.busy_status_reads; }

  FlashPartConfig config_;
  std::vector<uint8_t> contents_;
  uint8_t status_;
  bool global_lock_;
  uint32_t busy_reads_left_ = 0;
  std::vector<Operation> ops_;
  std::vector<uint8_t> status_writes_;
  bool global_unlock_received_ = false;
};

}  // namespace sim
