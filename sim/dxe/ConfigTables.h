// The system configuration table: (GUID, pointer) entries kept in the system table's
// ConfigurationTable array, which lives in arena memory and is reallocated as it
// grows (callers must not keep the array pointer). Installing, replacing or deleting
// an entry signals the event group of the table's GUID, and updates the system
// table's CRC.
#pragma once

#include <optional>

#include "uefi/SystemTable.h"

namespace sim {

class Platform;

class ConfigTables {
 public:
  explicit ConfigTables(Platform& platform);

  EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, VOID* table);
  // The table registered for `guid`, or nullptr.
  void* Find(const EFI_GUID& guid) const;
  UINTN Count() const;

  static void FillTable(EFI_BOOT_SERVICES& bs);

 private:
  Platform& platform_;
  UINTN capacity_ = 0;
};

}  // namespace sim
