/*
 * Checks the bytes given for a well-known GUID against the least structure that its user will
 * read, and throws a BoardError with the path when they are too short or malformed. A table maps
 * each GUID to one rule per use: protocol, configuration table or GUID HOB. CheckKnownStructure
 * looks up the rule and applies a size check, a device path walk or a HOB list walk, and the last
 * calls it again for the GUID HOBs it meets. CheckGuidHobsIn does the same for a run of raw HOBs.
 * A GUID or use without a rule passes unchecked.
 */
#include "sim/board/KnownStructures.h"

#include <cstring>

#include "sim/board/BoardSection.h"
#include "sim/inspect/Guid.h"
#include "uefi/All.h"
#include "uefi/Protocol/DevicePathToText.h"

namespace sim::board {

namespace {

constexpr StructureRule kNone{};
// The size is a minimum: longer data passes, as tables with trailing entries need.
constexpr StructureRule Fixed(size_t size) { return {StructureForm::kFixed, size}; }
constexpr StructureRule kDevicePath{StructureForm::kDevicePath, 0};
constexpr StructureRule kHobList{StructureForm::kHobList, 0};

// Protocol, Table and Hob each fill one of the three rule slots and leave the others at kNone, so
// the same GUID in another role is not checked. An entry with two roles has to be written out in
// full.
KnownStructure Protocol(const char* name, const EFI_GUID& guid, StructureRule rule) {
  return {name, guid, rule, kNone, kNone};
}
KnownStructure Table(const char* name, const EFI_GUID& guid, StructureRule rule) {
  return {name, guid, kNone, rule, kNone};
}
KnownStructure Hob(const char* name, const EFI_GUID& guid, StructureRule rule) {
  return {name, guid, kNone, kNone, rule};
}

// The # operator turns the GUID's identifier into the name used in error messages, so the text
// cannot drift from the GUID that is compared.
#define PROTOCOL(guid, type) Protocol(#guid, guid, Fixed(sizeof(type)))

const char* UseName(GuidUse use) {
  switch (use) {
    case GuidUse::kProtocol:
      return "protocol interface";
    case GuidUse::kConfigTable:
      return "configuration table";
    case GuidUse::kGuidHob:
      return "GUID HOB data";
  }
  return "";
}

// The first entry with the GUID wins, so a second entry for the same GUID would never be seen; put
// all its rules into one. The pointer stays valid because the table is a static that is not
// changed after it is built.
const KnownStructure* Find(const EFI_GUID& guid) {
  for (const KnownStructure& k : KnownStructures())
    if (k.guid == guid) return &k;
  return nullptr;
}

// Empty when the bytes hold a device path (every node inside them, up to the end of the
// entire path); else what is wrong.
std::string DevicePathProblem(const std::vector<uint8_t>& data) {
  size_t at = 0;
  for (;;) {
    // at never passes the end, because each accepted length fits in the remaining bytes, so this
    // unsigned subtraction cannot wrap. An empty vector fails here at once.
    if (data.size() - at < sizeof(EFI_DEVICE_PATH_PROTOCOL))
      return "no end node inside its " + std::to_string(data.size()) + " bytes";
    // The node length is little-endian and includes the 4-byte header: 7F FF 04 00 is an end node
    // of length 4.
    const size_t length = data[at + 2] | (data[at + 3] << 8);
    // A length below the header size is refused also because a length of 0 would keep the walk at
    // the same node for ever.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > data.size() - at)
      return "the device path node at byte " + std::to_string(at) + " has length " + std::to_string(length) +
             ", which does not fit in the " + std::to_string(data.size()) + " bytes";
    // Only the end of the entire path stops the walk. An end-of-instance node has another subtype
    // and is stepped over like any node, and bytes after the final end node are ignored.
    if (data[at] == END_DEVICE_PATH_TYPE && data[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return "";
    at += length;
  }
}

}  // namespace

const std::vector<KnownStructure>& KnownStructures() {
  // Built on the first call and shared from then on. Sizes come from the structure types, so they
  // follow a changed declaration. The HOB rule of the FV descriptor table subtracts the 24-byte
  // GUID HOB header, since HOB data is passed without it.
  static const std::vector<KnownStructure> known = {
      // Device paths.
      Protocol("gEfiDevicePathProtocolGuid", gEfiDevicePathProtocolGuid, kDevicePath),
      Protocol("gEfiLoadedImageDevicePathProtocolGuid", gEfiLoadedImageDevicePathProtocolGuid, kDevicePath),
      // UEFI and PI protocol interfaces.
      PROTOCOL(gEfiLoadedImageProtocolGuid, EFI_LOADED_IMAGE_PROTOCOL),
      PROTOCOL(gEfiAcpiTableProtocolGuid, EFI_ACPI_TABLE_PROTOCOL),
      PROTOCOL(gEfiAdapterInformationProtocolGuid, EFI_ADAPTER_INFORMATION_PROTOCOL),
      PROTOCOL(gEfiBlockIoProtocolGuid, EFI_BLOCK_IO_PROTOCOL),
      PROTOCOL(gEfiBlockIo2ProtocolGuid, EFI_BLOCK_IO2_PROTOCOL),
      PROTOCOL(gEfiCpuArchProtocolGuid, EFI_CPU_ARCH_PROTOCOL),
      PROTOCOL(gEfiDeferredImageLoadProtocolGuid, EFI_DEFERRED_IMAGE_LOAD_PROTOCOL),
      PROTOCOL(gEfiDevicePathToTextProtocolGuid, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL),
      PROTOCOL(gEfiDriverBindingProtocolGuid, EFI_DRIVER_BINDING_PROTOCOL),
      PROTOCOL(gEfiFirmwareManagementProtocolGuid, EFI_FIRMWARE_MANAGEMENT_PROTOCOL),
      PROTOCOL(gEfiFirmwareVolume2ProtocolGuid, EFI_FIRMWARE_VOLUME2_PROTOCOL),
      PROTOCOL(gEfiFirmwareVolumeBlockProtocolGuid, EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL),
      PROTOCOL(gEfiFirmwareVolumeBlock2ProtocolGuid, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL),
      PROTOCOL(gEfiGraphicsOutputProtocolGuid, EFI_GRAPHICS_OUTPUT_PROTOCOL),
      PROTOCOL(gEfiLoadFileProtocolGuid, EFI_LOAD_FILE_PROTOCOL),
      PROTOCOL(gEfiLoadFile2ProtocolGuid, EFI_LOAD_FILE2_PROTOCOL),
      PROTOCOL(gEfiMpServiceProtocolGuid, EFI_MP_SERVICES_PROTOCOL),
      PROTOCOL(gPcdProtocolGuid, PCD_PROTOCOL),
      PROTOCOL(gEfiPcdProtocolGuid, EFI_PCD_PROTOCOL),
      PROTOCOL(gEfiPciIoProtocolGuid, EFI_PCI_IO_PROTOCOL),
      PROTOCOL(gEfiPciRootBridgeIoProtocolGuid, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL),
      PROTOCOL(gEfiRscHandlerProtocolGuid, EFI_RSC_HANDLER_PROTOCOL),
      PROTOCOL(gEfiS3SaveStateProtocolGuid, EFI_S3_SAVE_STATE_PROTOCOL),
      PROTOCOL(gEfiSecurityArchProtocolGuid, EFI_SECURITY_ARCH_PROTOCOL),
      PROTOCOL(gEfiSecurity2ArchProtocolGuid, EFI_SECURITY2_ARCH_PROTOCOL),
      PROTOCOL(gEfiSimpleTextInProtocolGuid, EFI_SIMPLE_TEXT_INPUT_PROTOCOL),
      PROTOCOL(gEfiSimpleTextInputExProtocolGuid, EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL),
      PROTOCOL(gEfiSimpleTextOutProtocolGuid, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL),
      PROTOCOL(gEfiSmbiosProtocolGuid, EFI_SMBIOS_PROTOCOL),
      PROTOCOL(gEfiSmmBase2ProtocolGuid, EFI_SMM_BASE2_PROTOCOL),
      PROTOCOL(gEfiStatusCodeRuntimeProtocolGuid, EFI_STATUS_CODE_PROTOCOL),
      PROTOCOL(gEfiTcgProtocolGuid, EFI_TCG_PROTOCOL),
      PROTOCOL(gEfiTcg2ProtocolGuid, EFI_TCG2_PROTOCOL),
      PROTOCOL(gEfiUsbIoProtocolGuid, EFI_USB_IO_PROTOCOL),
      // This platform's protocol interfaces.
      PROTOCOL(gBoardDataProtocolGuid, BOARD_DATA_PROTOCOL),
      PROTOCOL(gCryptoServicesProtocolGuid, CRYPTO_SERVICES_PROTOCOL),
      PROTOCOL(gDevicePathPolicyProtocolGuid, DEVICE_PATH_POLICY_PROTOCOL),
      PROTOCOL(gGopVersionProtocolGuid, GOP_VERSION_PROTOCOL),
      PROTOCOL(gMeasurementServicesProtocolGuid, MEASUREMENT_SERVICES_PROTOCOL),
      PROTOCOL(gPlatformFeatureRecordProtocolGuid, PLATFORM_FEATURE_RECORD),
      PROTOCOL(gPlatformNvsAreaProtocolGuid, PLATFORM_NVS_AREA_PROTOCOL),
      PROTOCOL(gProtectedFlashServiceProtocolGuid, PROTECTED_FLASH_SERVICE_PROTOCOL),
      PROTOCOL(gVellmoorConsoleProtocolGuid, VELLMOOR_CONSOLE_PROTOCOL),
      PROTOCOL(gVellmoorControlProtocolGuid, VELLMOOR_CONTROL_PROTOCOL),
      // Configuration tables.
      Table("gEfiHobListGuid", gEfiHobListGuid, kHobList),
      Table("gEfiDxeServicesTableGuid", gEfiDxeServicesTableGuid, Fixed(sizeof(EFI_DXE_SERVICES))),
      // The ACPI 1.0 RSDP ends before the Length field of the later revisions.
      Table("gEfiAcpiTableGuid", gEfiAcpiTableGuid, Fixed(EFI_OFFSET_OF(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, Length))),
      Table("gEfiAcpi20TableGuid", gEfiAcpi20TableGuid, Fixed(sizeof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER))),
      Table("gEfiSmbiosTableGuid", gEfiSmbiosTableGuid, Fixed(sizeof(SMBIOS_TABLE_ENTRY_POINT))),
      Table("gEfiSmbios3TableGuid", gEfiSmbios3TableGuid, Fixed(sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT))),
      Table("gAuthorizingDbEntryTableGuid", gAuthorizingDbEntryTableGuid, Fixed(sizeof(AUTHORIZING_DB_ENTRY_TABLE))),
      Table("gEfiImageSecurityDatabaseGuid", gEfiImageSecurityDatabaseGuid,
            Fixed(sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE))),
      // The FV descriptor table has the form of a GUID HOB in both uses.
      {"gFvDescriptorTableGuid", gFvDescriptorTableGuid, kNone, Fixed(sizeof(FV_DESCRIPTOR_TABLE_HEADER)),
       Fixed(sizeof(FV_DESCRIPTOR_TABLE_HEADER) - sizeof(EFI_HOB_GUID_TYPE))},
      // GUID HOB data.
      Hob("gProtectedRangeHobGuid", gProtectedRangeHobGuid,
          Fixed(PROTECTED_RANGE_HOB_RANGES_OFFSET + sizeof(PROTECTED_RANGE))),
      Hob("gThunderboltConfigHobGuid", gThunderboltConfigHobGuid, Fixed(sizeof(TBT_CONFIG_HOB_DATA))),
      Hob("gCacheInfoHobGuid", gCacheInfoHobGuid, Fixed(sizeof(CACHE_INFO_HOB_DATA))),
      Hob("gProcessorInfoHobGuid", gProcessorInfoHobGuid, Fixed(sizeof(PROCESSOR_INFO_HOB_DATA))),
      Hob("gPhatVersionHobGuid", gPhatVersionHobGuid, Fixed(sizeof(PHAT_VERSION_HOB_DATA))),
      Hob("gAbove4GbMmioHobGuid", gAbove4GbMmioHobGuid, Fixed(1)),
      // One SMBIOS record: its header and the two NULs of an empty string set.
      Hob("gSmbiosRecordHobGuid", gSmbiosRecordHobGuid, Fixed(sizeof(SMBIOS_STRUCTURE) + 2)),
  };
  return known;
}

#undef PROTOCOL

// An unknown GUID and a known one without a rule for this use both give kNone, which callers take
// as "nothing to check".
StructureRule RuleFor(const EFI_GUID& guid, GuidUse use) {
  const KnownStructure* k = Find(guid);
  if (k == nullptr) return kNone;
  switch (use) {
    case GuidUse::kProtocol:
      return k->protocol;
    case GuidUse::kConfigTable:
      return k->table;
    case GuidUse::kGuidHob:
      return k->hob;
  }
  return kNone;
}

void CheckKnownStructure(const EFI_GUID& guid, GuidUse use, const std::vector<uint8_t>& data, bool has_data,
                         const std::string& path) {
  const StructureRule rule = RuleFor(guid, use);
  // This return comes before the test for missing data, so a GUID without a rule may be given with
  // no data at all. It also makes the Find below sure to succeed, since any other rule comes from
  // a table entry.
  if (rule.form == StructureForm::kNone) return;
  const std::string what = std::string(Find(guid)->name) + " " + UseName(use);
  if (!has_data) throw BoardError(path, what + " without data: it has a structure to give");
  switch (rule.form) {
    case StructureForm::kNone:
      return;
    case StructureForm::kFixed:
      // For the ACPI 1.0 table the minimum is 20 bytes: 19 bytes are refused, while 20 or the 36
      // of the later form pass.
      if (data.size() < rule.size)
        throw BoardError(path, what + " of " + std::to_string(data.size()) + " bytes, shorter than its structure (" +
                                   std::to_string(rule.size) + " bytes)");
      return;
    case StructureForm::kDevicePath:
      if (std::string problem = DevicePathProblem(data); !problem.empty())
        throw BoardError(path, what + " is not a device path: " + problem);
      return;
    case StructureForm::kHobList: {
      size_t at = 0;
      for (;;) {
        // The list must reach an end HOB before fewer than 8 bytes, one generic header, are left.
        if (data.size() - at < sizeof(EFI_HOB_GENERIC_HEADER))
          throw BoardError(path, what + " is not a HOB list: no end HOB inside its " + std::to_string(data.size()) +
                                     " bytes");
        EFI_HOB_GENERIC_HEADER h;
        // The header is copied out because a HOB at an arbitrary byte offset need not be aligned
        // for direct access.
        std::memcpy(&h, data.data() + at, sizeof h);
        if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return;
        // The lower bound keeps the walk moving forward and the upper bound keeps at within the
        // data, so the subtraction above cannot wrap.
        if (h.HobLength < sizeof h || h.HobLength > data.size() - at)
          throw BoardError(path, what + " is not a HOB list: the HOB at byte " + std::to_string(at) + " has length " +
                                     std::to_string(h.HobLength) + ", which does not fit in the " +
                                     std::to_string(data.size()) + " bytes");
        // A GUID HOB too short to hold its own GUID is stepped over and not reported.
        if (h.HobType == EFI_HOB_TYPE_GUID_EXTENSION && h.HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
          EFI_GUID name;
          std::memcpy(&name, data.data() + at + sizeof h, sizeof name);
          // The data starts after 8 bytes of header and 16 of GUID, so a HOB of length 32 carries
          // 8 bytes, and one of length 24 carries none and fails any fixed rule of 1 byte or more.
          const std::vector<uint8_t> hob_data(data.begin() + at + sizeof(EFI_HOB_GUID_TYPE),
                                              data.begin() + at + h.HobLength);
          // The recursion goes one level deep, because the HOB rules in the table are all fixed
          // sizes.
          CheckKnownStructure(name, GuidUse::kGuidHob, hob_data, true,
                              path + " (the HOB at byte " + std::to_string(at) + ")");
        }
        at += h.HobLength;
      }
    }
  }
}

void CheckGuidHobsIn(const std::vector<uint8_t>& bytes, const std::string& path) {
  size_t at = 0;
  // Fewer than 24 remaining bytes cannot hold another GUID HOB, so the walk may stop there. Unlike
  // the HOB list rule, it does not ask for an end HOB, and empty input simply passes.
  while (bytes.size() - at >= sizeof(EFI_HOB_GUID_TYPE)) {
    EFI_HOB_GENERIC_HEADER h;
    std::memcpy(&h, bytes.data() + at, sizeof h);
    // Malformed lengths are the raw HOB's business: the check ends where the walk would.
    if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h.HobLength < sizeof h || h.HobLength > bytes.size() - at) return;
    if (h.HobType == EFI_HOB_TYPE_GUID_EXTENSION && h.HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      EFI_GUID name;
      std::memcpy(&name, bytes.data() + at + sizeof h, sizeof name);
      const std::vector<uint8_t> data(bytes.begin() + at + sizeof(EFI_HOB_GUID_TYPE), bytes.begin() + at + h.HobLength);
      CheckKnownStructure(name, GuidUse::kGuidHob, data, true, path + " (the HOB at byte " + std::to_string(at) + ")");
    }
    // The length was checked against the remaining bytes above, so at ends at most at bytes.size()
    // and the loop condition cannot wrap.
    at += h.HobLength;
  }
}

}  // namespace sim::board
