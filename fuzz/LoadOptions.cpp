// Boot-manager load options: parsing a stored EFI_LOAD_OPTION, writing a parsed option
// back, and the order handling (reading the options an order lists, adding one at a
// position, deleting one) over fuzzed option and order variables.
//
// Input: the option type (SysPrep or Boot, bit 0), a stored option (16-bit length and
// its bytes), up to 7 option variables (a number byte and the data as a field), the
// order variable (a field) and the position an option is added at.
//
// Oracles: what parses can be written back, and what is written parses to the same
// option (stored as the same bytes when written again); what GetLoadOptions keeps listed parses, and every option it returns is the
// one its variable holds; an added option is listed and parses; a deleted one is
// listed no more; no pool block outlives an operation.
#include <algorithm>
#include <string>

#include "fuzz/FuzzInput.h"
#include "lib/BootManagerLib.h"
#include "lib/DevicePathLib.h"
#include "support/MemoryLib.h"

namespace {

using fuzz::Bytes;
constexpr UINT32 kNvBsRt = 0x07;

std::u16string Name(const char16_t* prefix, unsigned number) {
  static const char* kHex = "0123456789ABCDEF";
  std::u16string n = prefix;
  for (int s = 12; s >= 0; s -= 4) n.push_back(char16_t(kHex[(number >> s) & 0xF]));
  return n;
}

size_t Chars(const CHAR16* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

bool Same(const EFI_BOOT_MANAGER_LOAD_OPTION& a, const EFI_BOOT_MANAGER_LOAD_OPTION& b) {
  if (a.Attributes != b.Attributes || a.OptionalDataSize != b.OptionalDataSize) return false;
  const size_t da = Chars(a.Description);
  if (da != Chars(b.Description) || std::memcmp(a.Description, b.Description, 2 * da) != 0) return false;
  const UINTN pa = GetDevicePathSize(a.FilePath);
  if (pa != GetDevicePathSize(b.FilePath) || std::memcmp(a.FilePath, b.FilePath, pa) != 0) return false;
  return a.OptionalDataSize == 0 || std::memcmp(a.OptionalData, b.OptionalData, a.OptionalDataSize) == 0;
}

std::vector<uint16_t> Order(sim::Platform& p, const char16_t* order_name) {
  std::vector<uint16_t> out;
  if (const auto* v = p.Variables().Find(order_name, gEfiGlobalVariableGuid)) {
    for (size_t i = 0; i + 1 < v->data.size(); i += 2) out.push_back(uint16_t(v->data[i] | (v->data[i + 1] << 8)));
  }
  return out;
}

// The stored bytes of option Number parse.
bool Parses(sim::Platform& p, const char16_t* prefix, unsigned number) {
  const auto* v = p.Variables().Find(Name(prefix, number), gEfiGlobalVariableGuid);
  if (v == nullptr) return false;
  fuzz::Exact stored(v->data);
  EFI_BOOT_MANAGER_LOAD_OPTION option;
  if (!EfiBootManagerParseLoadOption(stored.data(), stored.size(), &option)) return false;
  EfiBootManagerFreeLoadOption(&option);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::HostPlatform platform;
  sim::Platform& p = *platform;
  p.Variables().Clear();
  fuzz::Input in(data, size);
  const bool boot = (in.U8() & 1) != 0;
  const auto type = boot ? LoadOptionTypeBoot : LoadOptionTypeSysPrep;
  const char16_t* prefix = boot ? u"Boot" : u"SysPrep";
  const char16_t* order_name = boot ? u"BootOrder" : u"SysPrepOrder";
  const size_t blocks = p.Memory().LivePoolBlocks();

  // Parse, write back, parse again.
  fuzz::Exact stored(in.Field());
  EFI_BOOT_MANAGER_LOAD_OPTION parsed;
  if (EfiBootManagerParseLoadOption(stored.data(), stored.size(), &parsed)) {
    parsed.OptionNumber = 0x0100;
    parsed.OptionType = type;
    FUZZ_CHECK(EfiBootManagerLoadOptionToVariable(&parsed) == EFI_SUCCESS, "an option that parses is not written back");
    const auto* v = p.Variables().Find(Name(prefix, 0x0100), gEfiGlobalVariableGuid);
    FUZZ_CHECK(v != nullptr, "the written option is not stored");
    fuzz::Exact written(v->data);
    EFI_BOOT_MANAGER_LOAD_OPTION again;
    FUZZ_CHECK(EfiBootManagerParseLoadOption(written.data(), written.size(), &again), "a written option does not parse");
    FUZZ_CHECK(Same(parsed, again), "a written option parses to another option");
    // Written once more, the option is stored as the same bytes.
    const Bytes first = v->data;
    again.OptionNumber = 0x0100;
    again.OptionType = type;
    FUZZ_CHECK(EfiBootManagerLoadOptionToVariable(&again) == EFI_SUCCESS, "a written option is not written again");
    FUZZ_CHECK(p.Variables().Find(Name(prefix, 0x0100), gEfiGlobalVariableGuid)->data == first,
               "an option written twice is stored as other bytes");
    EfiBootManagerFreeLoadOption(&again);
    EfiBootManagerFreeLoadOption(&parsed);
    p.Variables().Clear();
  }

  // The order and the options it lists.
  const unsigned variables = in.U8() % 8;
  for (unsigned i = 0; i < variables; ++i) {
    const unsigned number = in.U8();
    p.Variables().Preload(Name(prefix, number), gEfiGlobalVariableGuid, kNvBsRt, in.Field());
  }
  const Bytes order = in.Field();
  if (!order.empty()) p.Variables().Preload(order_name, gEfiGlobalVariableGuid, kNvBsRt, order);
  const unsigned position = in.U8();

  UINTN count = 0;
  EFI_BOOT_MANAGER_LOAD_OPTION* options = EfiBootManagerGetLoadOptions(&count, type);
  for (uint16_t n : Order(p, order_name)) FUZZ_CHECK(Parses(p, prefix, n), "a listed option that does not parse is kept");
  for (UINTN i = 0; i < count; ++i) {
    const auto* v = p.Variables().Find(Name(prefix, unsigned(options[i].OptionNumber)), gEfiGlobalVariableGuid);
    FUZZ_CHECK(v != nullptr, "an option returned without its variable");
    fuzz::Exact bytes(v->data);
    EFI_BOOT_MANAGER_LOAD_OPTION stored_option;
    FUZZ_CHECK(EfiBootManagerParseLoadOption(bytes.data(), bytes.size(), &stored_option),
               "an option returned whose variable does not parse");
    FUZZ_CHECK(Same(options[i], stored_option), "an option returned that its variable does not hold");
    EfiBootManagerFreeLoadOption(&stored_option);
  }
  if (options != nullptr) EfiBootManagerFreeLoadOptions(options, count);

  // Add an option at the position, then delete it.
  static const uint8_t kPath[] = {4, 4, 8, 0, 'f', 0, 0, 0, 0x7F, 0xFF, 4, 0};
  EFI_BOOT_MANAGER_LOAD_OPTION added;
  if (EfiBootManagerInitializeLoadOption(&added, LoadOptionNumberUnassigned, type, 1, u"fuzz",
                                         reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(kPath), nullptr,
                                         0) == EFI_SUCCESS) {
    if (EfiBootManagerAddLoadOptionVariable(&added, position) == EFI_SUCCESS) {
      const auto listed = Order(p, order_name);
      const unsigned number = unsigned(added.OptionNumber);
      FUZZ_CHECK(std::find(listed.begin(), listed.end(), number) != listed.end(), "an added option is not listed");
      FUZZ_CHECK(Parses(p, prefix, number), "an added option does not parse");
      EfiBootManagerDeleteLoadOptionVariable(number, type);
      const auto after = Order(p, order_name);
      FUZZ_CHECK(std::find(after.begin(), after.end(), number) == after.end(), "a deleted option is still listed");
    }
    EfiBootManagerFreeLoadOption(&added);
  }
  FUZZ_CHECK(p.Memory().LivePoolBlocks() == blocks, "a load-option operation left a pool block behind");
  return 0;
}
