// The flash descriptor (flash region 0) as the flash driver reads it: the signature, the
// upper map with the component capability table, the observability sections shown
// through the SPI controller, and the component densities. Also the part's SFDP
// (JESD216 serial flash discoverable parameters) fields the driver reads.
#pragma once

#include "support/Register.h"

namespace flashdesc {

inline constexpr UINT32 kSignature = 0x0FF0A55A;

// ---- Upper map and the component capability table --------------------------------
inline constexpr UINT32 kUpperMapOffset = 0xEFC;  // byte offset in the descriptor
struct UpperMap : reg::Register<UpperMap, UINT32> {
  DEF_FIELD(15, 8, table_length);  // in dwords
  DEF_FIELD(7, 0, table_base);     // in 16-byte units
  static constexpr UINT32 kBaseUnit = 16;
  static constexpr UINT32 kLengthUnit = 4;
  constexpr UINT32 table_base_bytes() const { return (UINT32)table_base() * kBaseUnit; }
  constexpr UINT32 table_length_bytes() const { return (UINT32)table_length() * kLengthUnit; }
};
// A capability table entry: JEDEC identifier, then the capability value.
inline constexpr UINT32 kCapabilityEntrySize = 8;
inline constexpr UINT32 kCapabilityEntryJedecId = 0;
inline constexpr UINT32 kCapabilityEntryValue = 4;

// ---- Words shown through descriptor observability -----------------------------------
struct ObservedWord {
  UINT32 Section;
  UINT32 DwordIndex;
};
inline constexpr ObservedWord kSignatureWord = {0, 0};
inline constexpr ObservedWord kMap0Word = {0, 1};
inline constexpr ObservedWord kComponentWord = {1, 0};

struct Map0 : reg::Register<Map0, UINT32> {
  DEF_FIELD(9, 8, component_count_minus_one);
};
// Component densities, one nibble per component (only its low three bits are used).
struct ComponentDensities : reg::Register<ComponentDensities, UINT32> {
  DEF_FIELD(14, 12, component3);
  DEF_FIELD(10, 8, component2);
  DEF_FIELD(6, 4, component1);
  DEF_FIELD(2, 0, component0);
  constexpr UINT32 density(UINT32 Component) const {
    switch (Component) {
      case 0: return component0();
      case 1: return component1();
      case 2: return component2();
      default: return component3();
    }
  }
};
// Density code to bytes: 0 is 512 KiB, each code doubles it (7: 64 MiB).
constexpr UINT32 DensityBytes(UINT32 Code) { return (512u * 1024u) << Code; }

}  // namespace flashdesc

namespace sfdp {

inline constexpr UINT32 kSignature = 0x50444653;  // "SFDP" read as a little-endian dword
inline constexpr UINT32 kSignatureOffset = 0;
inline constexpr UINT32 kMajorRevisionOffset = 5;
inline constexpr UINT32 kFirstHeaderMajorRevisionOffset = 10;
inline constexpr UINT32 kFirstTablePointerOffset = 12;  // 24 bits
inline constexpr UINT8 kMajorRevision = 1;
// The driver reads this much of the SFDP space; a basic parameter table must start at
// least this many bytes before its end.
inline constexpr UINT32 kReadSize = 256;
inline constexpr UINT32 kBasicTableMinimum = 16;

// First dword of the basic parameter table.
struct BasicTableDword1 : reg::Register<BasicTableDword1, UINT32> {
  DEF_BIT(22, fast_read_quad_io);      // 1-4-4 fast read supported
  DEF_BIT(21, fast_read_quad_output);  // 1-1-4 fast read supported
};

}  // namespace sfdp
