/*
 * Looks up, adds, replaces and removes entries in the system table's configuration array. The
 * array and its count live in the system table; only the allocated capacity is kept here. Boot
 * service calls arrive through a static function that reaches the object by Platform::Current().
 */
#include "sim/dxe/ConfigTables.h"

#include <cstring>

#include "sim/dxe/Platform.h"

namespace sim {

namespace {
constexpr UINTN kGrowBy = 16;
}

ConfigTables::ConfigTables(Platform& platform) : platform_(platform) {}

UINTN ConfigTables::Count() const {
  const EFI_SYSTEM_TABLE* st = const_cast<Platform&>(platform_).SystemTable();
  return st ? st->NumberOfTableEntries : 0;
}

void* ConfigTables::Find(const EFI_GUID& guid) const {
  // Without a system table the loop does not run and the result is nullptr.
  const EFI_SYSTEM_TABLE* st = const_cast<Platform&>(platform_).SystemTable();
  for (UINTN i = 0; st && i < st->NumberOfTableEntries; ++i)
    if (st->ConfigurationTable[i].VendorGuid == guid)
      return st->ConfigurationTable[i].VendorTable;
  return nullptr;
}

EFI_STATUS ConfigTables::InstallConfigurationTable(const EFI_GUID* guid, VOID* table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SYSTEM_TABLE* st = platform_.SystemTable();
  EFI_CONFIGURATION_TABLE* arr = st->ConfigurationTable;
  UINTN n = st->NumberOfTableEntries;
  UINTN index = n;
  for (UINTN i = 0; i < n; ++i)
    if (arr[i].VendorGuid == *guid) {
      index = i;
      break;
    }
  if (index < n) {
    if (table != nullptr) {
      arr[index].VendorTable = table;
    } else {
      // Closes the gap and keeps the order: with 5 entries and index 1, entries 2 to 4 move down
      // and slot 4 is cleared.
      std::memmove(&arr[index], &arr[index + 1], (n - index - 1) * sizeof *arr);
      std::memset(&arr[n - 1], 0, sizeof *arr);
      st->NumberOfTableEntries = n - 1;
    }
  } else {
    if (table == nullptr) return EFI_NOT_FOUND;
    // The first install allocates 16 slots and the 17th entry moves the array to 32. The old array
    // is freed only after the copy, so a failed allocation leaves the table unchanged.
    if (n == capacity_) {
      if (platform_.Memory().ShouldFail(MemoryServices::kSiteInternal)) return EFI_OUT_OF_RESOURCES;
      auto* grown = static_cast<EFI_CONFIGURATION_TABLE*>(
          platform_.Memory().AllocateInternal(EfiRuntimeServicesData, (capacity_ + kGrowBy) * sizeof *arr));
      if (grown == nullptr) return EFI_OUT_OF_RESOURCES;
      if (n) std::memcpy(grown, arr, n * sizeof *arr);
      if (arr) platform_.Memory().FreePool(arr);
      arr = grown;
      capacity_ += kGrowBy;
      st->ConfigurationTable = arr;
    }
    arr[n].VendorGuid = *guid;
    arr[n].VendorTable = table;
    st->NumberOfTableEntries = n + 1;
  }
  // Comes before the signal, so that listeners see a finished table with matching CRCs.
  platform_.UpdateTableCrcs();
  // Whoever waits for this table hears about it through the event group of its GUID.
  platform_.Events().SignalGroup(*guid);
  return EFI_SUCCESS;
}

namespace {
EFI_STATUS EFIAPI BsInstallConfigurationTable(const EFI_GUID* guid, VOID* table) {
  return Platform::Current().Tables().InstallConfigurationTable(guid, table);
}
}  // namespace

void ConfigTables::FillTable(EFI_BOOT_SERVICES& bs) { bs.InstallConfigurationTable = BsInstallConfigurationTable; }

}  // namespace sim
