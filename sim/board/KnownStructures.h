// What a board must give when it installs a well-known GUID: the structure a protocol
// interface, a configuration table or a GUID HOB's data of that GUID has. Firmware and
// drivers rightly read such an interface or table as its structure; a board that gives
// fewer bytes is refused here as a board error instead of being read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/Base.h"

namespace sim::board {

enum class GuidUse { kProtocol, kConfigTable, kGuidHob };

// How the bytes of one use are checked.
enum class StructureForm {
  kNone,        // no structure: any bytes (or none) will do
  kFixed,       // at least `size` bytes
  kDevicePath,  // a device path whose nodes and end node lie inside the bytes
  kHobList,     // HOBs, each inside the bytes, up to an end HOB inside them
};

struct StructureRule {
  StructureForm form = StructureForm::kNone;
  size_t size = 0;  // kFixed only
};

struct KnownStructure {
  const char* name;
  EFI_GUID guid;
  StructureRule protocol;
  StructureRule table;
  StructureRule hob;  // the data after the GUID
};

// Every well-known GUID that has a structure in some use.
const std::vector<KnownStructure>& KnownStructures();

// The rule for the GUID in that use (kNone for a GUID without a structure there).
StructureRule RuleFor(const EFI_GUID& guid, GuidUse use);

// Throws BoardError(path, ...) when data does not hold the structure of the GUID in that
// use. has_data is false for a protocol installed without an interface (NULL).
void CheckKnownStructure(const EFI_GUID& guid, GuidUse use, const std::vector<uint8_t>& data, bool has_data,
                         const std::string& path);

// The GUID HOBs among raw HOB bytes (as far as their lengths walk inside the bytes),
// each checked as a GUID HOB of its GUID.
void CheckGuidHobsIn(const std::vector<uint8_t>& bytes, const std::string& path);

}  // namespace sim::board
