// A record of every variable the firmware's variable services list: namespace, name,
// attributes, size and a CRC32 of the data per variable. Two records taken around an
// operation tell whether it left the variable store as it found it.
#pragma once

#include "uefi/SystemTable.h"

namespace FirmwareTest {

struct VariableRecord {
  EFI_GUID Guid;
  UINT32 NameCrc;    // CRC32 of the name's bytes, terminator excluded
  UINT32 NameBytes;  // size of the name in bytes, terminator excluded
  UINT32 Attributes;
  UINT32 DataCrc;
  UINTN DataSize;
};

// Far more than a firmware's own variable store holds; a larger store is reported as
// EFI_OUT_OF_RESOURCES rather than cut short.
inline constexpr UINTN kVariableSnapshotMax = 256;

struct VariableSnapshot {
  VariableRecord Records[kVariableSnapshotMax];
  UINTN Count;
};

// Walks GetNextVariableName to its end and reads each variable once. Any error of the
// walk or of a read is returned and leaves the snapshot incomplete.
EFI_STATUS TakeVariableSnapshot(EFI_SYSTEM_TABLE* SystemTable, VariableSnapshot& Out);

struct VariableDifference {
  UINTN Changed;  // in both, with other attributes, size or data
  UINTN Added;    // only in After
  UINTN Removed;  // only in Before
};

// Matches variables by namespace and name, in any listing order.
VariableDifference CompareVariableSnapshots(const VariableSnapshot& Before, const VariableSnapshot& After);

}  // namespace FirmwareTest
