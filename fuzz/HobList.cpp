// HOB lists and their consumers. The input describes a list HOB by HOB (a type selector,
// a body length and the body); the target lays the HOBs out back to back, each as long
// as its header says, ends the list with an end-of-list HOB and installs it as the HOB
// list, so that the list is one the earlier boot phase could have handed over (its
// chain ends where the list ends) while every HOB's contents are hostile. The HOB
// library's walks then run over it, and so does every consumer of HOBs in the drivers
// linked here: ImageSecurityDriver's FV descriptor table.
//
// Oracles: each walk visits exactly the HOBs of its type that were laid out, in order;
// a GUID HOB found carries the GUID looked for; a consumer leaves no pool block behind
// once it is released.
#include "fuzz/FuzzInput.h"
#include "security/SecurityDriver.h"
#include "support/Globals.h"
#include "support/HobLib.h"
#include "support/MemoryLib.h"
#include "uefi/Guids.h"
#include "uefi/Platform/FvDescriptorTable.h"

namespace {

using fuzz::Bytes;

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::HostPlatform platform;
  fuzz::Input in(data, size);

  // Selector: FV descriptor table, GUID HOB of another GUID, FV, FV2, FV3, hand-off,
  // resource descriptor, or the raw type that follows.
  const uint16_t kTypes[] = {EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_FV,
                             EFI_HOB_TYPE_FV2,            EFI_HOB_TYPE_FV3,            EFI_HOB_TYPE_HANDOFF,
                             EFI_HOB_TYPE_RESOURCE_DESCRIPTOR};
  Bytes list;
  std::vector<std::pair<size_t, uint16_t>> laid;  // offset and type of each HOB
  std::vector<size_t> descriptor_tables;
  while (in.Remaining() != 0 && laid.size() < 64) {
    const uint8_t selector = in.U8();
    uint16_t type = selector % 8 < 7 ? kTypes[selector % 8] : in.U16();
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) type = EFI_HOB_TYPE_UNUSED;
    Bytes body = in.Take(in.U8() * ((selector & 0x80) ? 8u : 1u));
    if (selector % 8 == 0) {
      // The FV descriptor table: its GUID first.
      Bytes guid(sizeof(EFI_GUID));
      std::memcpy(guid.data(), &gFvDescriptorTableGuid, sizeof(EFI_GUID));
      body.insert(body.begin(), guid.begin(), guid.end());
    }
    const size_t length = std::min<size_t>(sizeof(EFI_HOB_GENERIC_HEADER) + body.size(), 0xFFF8);
    const size_t at = list.size();
    list.resize(at + length, 0);
    Put16(list, at, type);
    Put16(list, at + 2, uint16_t(length));
    if (length > sizeof(EFI_HOB_GENERIC_HEADER)) {
      std::memcpy(&list[at + sizeof(EFI_HOB_GENERIC_HEADER)], body.data(), length - sizeof(EFI_HOB_GENERIC_HEADER));
    }
    laid.push_back({at, type});
  }
  // The GUID HOBs that carry the FV descriptor table's GUID, wherever it came from.
  for (const auto& [at, type] : laid) {
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && size_t(list[at + 2] | (list[at + 3] << 8)) >= sizeof(EFI_HOB_GUID_TYPE) &&
        std::memcmp(&list[at + sizeof(EFI_HOB_GENERIC_HEADER)], &gFvDescriptorTableGuid, sizeof(EFI_GUID)) == 0) {
      descriptor_tables.push_back(at);
    }
  }
  const size_t end = list.size();
  list.resize(end + sizeof(EFI_HOB_GENERIC_HEADER), 0);
  Put16(list, end, EFI_HOB_TYPE_END_OF_HOB_LIST);
  Put16(list, end + 2, sizeof(EFI_HOB_GENERIC_HEADER));

  fuzz::Exact hobs(list);
  EFI_GUID hob_list_guid = gEfiHobListGuid;
  FUZZ_CHECK(!EFI_ERROR(gBS->InstallConfigurationTable(&hob_list_guid, hobs.data())), "the HOB list was not installed");
  HobLibFindHobList();
  FUZZ_CHECK(GetHobList() == hobs.data(), "the HOB library found another list");
  const size_t blocks = platform->Memory().LivePoolBlocks();

  // Each walk visits the HOBs of its type, in order.
  for (uint16_t type : {EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_FV, EFI_HOB_TYPE_FV2, EFI_HOB_TYPE_FV3,
                        EFI_HOB_TYPE_HANDOFF, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, EFI_HOB_TYPE_UNUSED}) {
    size_t k = 0;
    for (VOID* hob = GetFirstHob(type); hob != nullptr; hob = GetNextHob(type, GetNextHobAfter(hob))) {
      while (k < laid.size() && laid[k].second != type) ++k;
      FUZZ_CHECK(k < laid.size() && static_cast<uint8_t*>(hob) == hobs.data() + laid[k].first,
                 "a walk found a HOB that was not laid out there");
      ++k;
    }
    while (k < laid.size() && laid[k].second != type) ++k;
    FUZZ_CHECK(k == laid.size(), "a walk missed a HOB of its type");
  }
  size_t found = 0;
  for (VOID* hob = GetFirstGuidHob(&gFvDescriptorTableGuid); hob != nullptr;
       hob = GetNextGuidHob(&gFvDescriptorTableGuid, GetNextHobAfter(hob))) {
    FUZZ_CHECK(found < descriptor_tables.size() && static_cast<uint8_t*>(hob) == hobs.data() + descriptor_tables[found],
               "a GUID HOB found that does not carry the GUID");
    ++found;
  }
  FUZZ_CHECK(found == descriptor_tables.size(), "a GUID HOB lookup missed a HOB");

  // ImageSecurityDriver's FV descriptor table from the HOB list; the copy it installs
  // as a configuration table is taken away again.
  LoadFvDescriptorTable();
  if (VOID* copy = platform->Tables().Find(gFvDescriptorTableGuid)) {
    EFI_GUID guid = gFvDescriptorTableGuid;
    gBS->InstallConfigurationTable(&guid, nullptr);
    FreePool(copy);
  }
  ReleaseTrustedVolumeTracking();
  FUZZ_CHECK(platform->Memory().LivePoolBlocks() == blocks, "a HOB consumer left a pool block behind");

  gBS->InstallConfigurationTable(&hob_list_guid, nullptr);
  HobLibFindHobList();
  return 0;
}
