// A SPI NOR flash part as the chipset's SPI controller drives it: JEDEC identifier,
// contents (erased to 0xFF; programming only clears bits; erase opcodes remove blocks of
// the part's sizes), a status register with block-protect bits and a write-in-progress
// phase, an optional global block-protection lock, and an optional SFDP space. The part
// has no registers on the bus: its read/write pair is the command set the controller's
// cycles send (Read/Program/Erase/ReadStatus/WriteStatus/Command).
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
  // Status register bits and the opcodes the part gives a meaning of its own.
  static constexpr uint8_t kStatusWriteInProgress = 0x01;
  static constexpr uint8_t kStatusWritable = 0xFC;  // write-in-progress and write-enable are not
  static constexpr uint8_t kOpcodeGlobalUnlock = 0x98;
  static constexpr uint8_t kOpcodeProgram = 0x02;
  static constexpr uint8_t kOpcodeErase64K = 0xD8;

  explicit FlashPart(const FlashPartConfig& config);

  // Power-on state: status register and global lock as configured, not busy. The
  // contents are kept (they are non-volatile), and so are the recorded operations.
  void Reset();

  const FlashPartConfig& Config() const { return config_; }
  uint32_t Size() const { return (uint32_t)state_.contents.size(); }
  uint32_t JedecId() const { return config_.jedec[0] | (config_.jedec[1] << 8) | (config_.jedec[2] << 16); }
  std::vector<uint8_t>& Contents() { return state_.contents; }
  const std::vector<uint8_t>& Contents() const { return state_.contents; }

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

  uint8_t Status() const { return state_.status; }
  bool Busy() const { return state_.busy_reads_left != 0; }
  bool GloballyLocked() const { return state_.global_lock; }
  bool Protected() const { return state_.global_lock || (state_.status & config_.block_protect_mask) != 0; }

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
  void StartBusy() { state_.busy_reads_left = config_.busy_status_reads; }

  struct State {
    std::vector<uint8_t> contents;
    uint8_t status = 0;
    bool global_lock = false;
    uint32_t busy_reads_left = 0;
  };

  FlashPartConfig config_;
  State state_;
  // What the part was sent, for tests and the report; not part of the device state.
  std::vector<Operation> ops_;
  std::vector<uint8_t> status_writes_;
  bool global_unlock_received_ = false;
};

}  // namespace sim
