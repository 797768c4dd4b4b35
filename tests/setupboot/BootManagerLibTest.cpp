// Load options in the UEFI EFI_LOAD_OPTION layout: number assignment, order updates and
// their rollback, and the clean-up of listed numbers whose variable is missing or
// malformed, on the virtual platform's variable store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/BootManagerLib.h"
#include "sim/dxe/Platform.h"
#include "sim/services/setupboot/LoadOptionView.h"
#include "support/Globals.h"

namespace {

// Non-volatile (1), boot service access (2) and runtime access (4).
constexpr UINT32 kNvBsRt = 0x07;

// Little-endian 16-bit entries, as SysPrepOrder stores them: U16({1, 10}) gives 01 00 0A 00.
std::vector<uint8_t> U16(std::initializer_list<uint16_t> v) {
  std::vector<uint8_t> out;
  for (uint16_t x : v) {
    out.push_back((uint8_t)x);
    out.push_back((uint8_t)(x >> 8));
  }
  return out;
}

// A stored option: attributes, description, one path (the given nodes plus the end
// node) and optional data.
std::vector<uint8_t> StoredOption(uint32_t attributes, const std::u16string& description,
                                  std::vector<uint8_t> path = {4, 6, 20, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                               14, 15, 16},
                                  std::vector<uint8_t> optional = {}) {
  path.insert(path.end(), {0x7F, 0xFF, 4, 0});
  // The fixed header: four bytes of attributes, then two bytes of path list length.
  std::vector<uint8_t> out(6);
  std::memcpy(out.data(), &attributes, 4);
  // Taken after the end node was appended, so it counts that node: the default 20-byte node gives
  // 24.
  uint16_t len = (uint16_t)path.size();
  std::memcpy(out.data() + 4, &len, 2);
  for (char16_t c : description) {
    out.push_back((uint8_t)c);
    out.push_back((uint8_t)(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  out.insert(out.end(), path.begin(), path.end());
  // Optional data has no length field of its own; it is whatever follows the path list up to the
  // end of the variable.
  out.insert(out.end(), optional.begin(), optional.end());
  return out;
}

// The library reaches firmware through the globals gST, gBS and gRT, so the fixture points them at
// its own platform for the length of one test. Tests prepare and inspect the variable store
// directly and call the library for the step under test.
class BootManagerLib : public ::testing::Test {
 protected:
  BootManagerLib() {
    gST = p.SystemTable();
    gBS = p.BootServices();
    gRT = p.RuntimeServices();
  }
  // Runs before p is destroyed, so the globals never point at a platform that is gone.
  ~BootManagerLib() override {
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
  }

  // Writes to the store itself and not through gRT, so a replaced runtime service does not affect
  // the preparation.
  void Preload(const std::u16string& name, std::vector<uint8_t> data, UINT32 attributes = kNvBsRt) {
    p.Variables().Preload(name, gEfiGlobalVariableGuid, attributes, std::move(data));
  }
  // Null when the variable does not exist; tests rely on that to prove a deletion and assert it
  // before reading data.
  const sim::VariableStore::Variable* Var(const std::u16string& name) {
    return p.Variables().Find(name, gEfiGlobalVariableGuid);
  }
  // A missing order gives an empty list. The bound i + 1 skips a trailing odd byte: 01 00 02 00 77
  // reads as {1, 2}. Tests that care about that byte compare the raw data instead.
  std::vector<uint16_t> Order() {
    std::vector<uint16_t> out;
    if (const auto* v = Var(u"SysPrepOrder")) {
      for (size_t i = 0; i + 1 < v->data.size(); i += 2) out.push_back((uint16_t)(v->data[i] | (v->data[i + 1] << 8)));
    }
    return out;
  }
  // Creates an option without a number and has the library assign one and insert it at position.
  // If the initialization fails, *number is left untouched.
  EFI_STATUS Add(const CHAR16* description, UINTN position, UINTN* number) {
    static const uint8_t path[] = {4, 6, 20, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x7F, 0xFF, 4, 0};
    EFI_BOOT_MANAGER_LOAD_OPTION option;
    EFI_STATUS s = EfiBootManagerInitializeLoadOption(&option, LoadOptionNumberUnassigned, LoadOptionTypeSysPrep, 0x0B,
                                                      description, (const EFI_DEVICE_PATH_PROTOCOL*)path, nullptr, 0);
    if (EFI_ERROR(s)) return s;
    // The library reports the number it chose in option.OptionNumber. After a failed add the tests
    // expect it to be LoadOptionNumberUnassigned still, so it is handed out whatever the status.
    s = EfiBootManagerAddLoadOptionVariable(&option, position);
    *number = option.OptionNumber;
    EfiBootManagerFreeLoadOption(&option);
    return s;
  }

  sim::Platform p;
};

// Compares the stored bytes with StoredOption, which builds the layout independently of the
// library.
TEST_F(BootManagerLib, StoresTheUefiLoadOptionLayout) {
  UINTN number = 0;
  ASSERT_EQ(Add(u"VellmoorBoot", 0, &number), EFI_SUCCESS);
  EXPECT_EQ(number, 0u);
  const auto* v = Var(u"SysPrep0000");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes, kNvBsRt);
  EXPECT_EQ(v->data, StoredOption(0x0B, u"VellmoorBoot"));
  EXPECT_EQ(Order(), std::vector<uint16_t>{0});
  EXPECT_EQ(Var(u"SysPrepOrder")->attributes, kNvBsRt);
}

// One add: the numbers listed beforehand, the position asked for, then the number, variable name
// and order expected afterwards.
struct AssignCase {
  std::vector<uint16_t> before;
  UINTN position;
  uint16_t number;
  const char16_t* name;
  std::vector<uint16_t> after;
};

class NumberAssignment : public BootManagerLib, public ::testing::WithParamInterface<AssignCase> {};

TEST_P(NumberAssignment, TakesTheLowestFreeNumberAndInsertsAtThePosition) {
  const AssignCase& c = GetParam();
  // An empty list leaves SysPrepOrder missing altogether, which covers the very first option on a
  // platform.
  if (!c.before.empty()) {
    std::vector<uint8_t> order;
    for (uint16_t n : c.before) {
      order.push_back((uint8_t)n);
      order.push_back((uint8_t)(n >> 8));
      std::u16string nm = u"SysPrep";
      const char* hex = "0123456789ABCDEF";
      // Takes four hex digits from the highest nibble down, in upper case: 10 becomes SysPrep000A.
      for (int s = 12; s >= 0; s -= 4) nm.push_back((char16_t)hex[(n >> s) & 0xF]);
      Preload(nm, StoredOption(1, u"Other"));
    }
    Preload(u"SysPrepOrder", order);
  }
  UINTN number = 0;
  ASSERT_EQ(Add(u"VellmoorBoot", c.position, &number), EFI_SUCCESS);
  EXPECT_EQ(number, c.number);
  EXPECT_NE(Var(c.name), nullptr);
  EXPECT_EQ(Order(), c.after);
}

// The rows cover a gap ({0, 1, 3} gives 2), no gap ({0, 1, 2} gives 3), a name needing a hex
// letter (10 is 000A, not 0010), an insert in the middle (0 goes between 0x0B and 0x0A) and a
// position beyond the end (99 appends after 5).
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberAssignment,
    ::testing::Values(AssignCase{{}, 0, 0, u"SysPrep0000", {0}},
                      AssignCase{{0, 1, 3}, 0, 2, u"SysPrep0002", {2, 0, 1, 3}},
                      AssignCase{{0, 1, 2}, 0, 3, u"SysPrep0003", {3, 0, 1, 2}},
                      AssignCase{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 10, u"SysPrep000A", {10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                      AssignCase{{0x0B, 0x0A}, 1, 0, u"SysPrep0000", {0x0B, 0, 0x0A}},
                      AssignCase{{5}, 99, 0, u"SysPrep0000", {5, 0}}));

TEST_F(BootManagerLib, NoFreeNumberIsOutOfResourcesAndWritesNothing) {
  std::vector<uint8_t> order;
  // The counter is wider than 16 bits because a uint16_t would wrap at 0xFFFF and the loop would
  // never end.
  for (uint32_t n = 0; n <= 0xFFFF; ++n) {
    order.push_back((uint8_t)n);
    order.push_back((uint8_t)(n >> 8));
  }
  Preload(u"SysPrepOrder", order);
  UINTN number = 0;
  EXPECT_EQ(Add(u"VellmoorBoot", 0, &number), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(number, (UINTN)LoadOptionNumberUnassigned);
  EXPECT_EQ(Var(u"SysPrepOrder")->data, order);
  // The order is still the sole variable. None of the listed numbers has a variable, so being
  // listed is enough for a number to count as taken.
  EXPECT_EQ(p.Variables().All().size(), 1u);
  // With one number free (0xFFFF, the last) it is taken; the store is made large
  // enough for an order of that size.
  sim::VariableLimits limits = p.Variables().Limits();
  // A full order is 65536 entries of two bytes, 0x20000 bytes, so both limits are set above that.
  limits.max_variable_size = 0x30000;
  limits.nv_store_size = 0x100000;
  p.Variables().SetLimits(limits);
  // Cuts the last two bytes, the entry for 0xFFFF, which makes it the one free number.
  order.resize(order.size() - 2);
  Preload(u"SysPrepOrder", order);
  EXPECT_EQ(Add(u"VellmoorBoot", 0, &number), EFI_SUCCESS);
  EXPECT_EQ(number, 0xFFFFu);
  EXPECT_NE(Var(u"SysPrepFFFF"), nullptr);
}

TEST_F(BootManagerLib, FailedOptionWriteLeavesTheOrderAsItWas) {
  // An order with an odd trailing byte: put back byte for byte.
  std::vector<uint8_t> order = U16({1, 2});
  order.push_back(0x77);
  Preload(u"SysPrepOrder", order);
  // With 1 and 2 listed, 0 is the lowest free number, so this is the variable the add will try to
  // write.
  p.Variables().MarkReadOnly(u"SysPrep0000", gEfiGlobalVariableGuid);
  UINTN number = 0;
  EXPECT_EQ(Add(u"VellmoorBoot", 0, &number), EFI_WRITE_PROTECTED);
  EXPECT_EQ(number, (UINTN)LoadOptionNumberUnassigned);
  ASSERT_NE(Var(u"SysPrepOrder"), nullptr);
  EXPECT_EQ(Var(u"SysPrepOrder")->data, order);

  // Without an order before, there is none after.
  p.Variables().Clear();
  // The write is still refused: the read-only mark set above outlives Clear, which empties the
  // store.
  EXPECT_EQ(Add(u"VellmoorBoot", 0, &number), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Var(u"SysPrepOrder"), nullptr);
}

// Each broken option below has one defect, so every rejection rule is tried by itself. Numbers 7
// and 10 are well formed and must survive with their order kept.
TEST_F(BootManagerLib, GetLoadOptionsDropsListedNumbersWhoseVariableIsMissingOrMalformed) {
  std::vector<uint8_t> no_terminator = StoredOption(1, u"x");
  // Six bytes of header and the two bytes of "x", with no terminator after them.
  no_terminator.resize(6 + 2);  // the description runs to the end
  std::vector<uint8_t> path_past_end = StoredOption(1, u"x");
  // Changes the low byte of the length from 24 to 255, far more than the bytes that follow.
  path_past_end[4] = 0xFF;  // FilePathListLength beyond the variable
  // A node length of 0 would keep a reader that steps by it on the same node forever.
  std::vector<uint8_t> zero_node = StoredOption(1, u"x", {4, 6, 0, 0});
  // A length of 3 is less than the four bytes of the node's own header.
  std::vector<uint8_t> short_node = StoredOption(1, u"x", {4, 6, 3, 0});
  std::vector<uint8_t> no_end = StoredOption(1, u"x");
  // Removes the end node; the next line lowers the length from 24 to 20 to match. The length is
  // then consistent and the missing end node is the one defect.
  no_end.resize(no_end.size() - 4);
  no_end[4] -= 4;
  std::vector<uint8_t> too_short = {1, 0, 0};

  Preload(u"SysPrep0001", no_terminator);
  Preload(u"SysPrep0002", path_past_end);
  Preload(u"SysPrep0003", zero_node);
  Preload(u"SysPrep0004", short_node);
  Preload(u"SysPrep0005", no_end);
  Preload(u"SysPrep0006", too_short);
  Preload(u"SysPrep0007", StoredOption(0x0B, u"Kept one", {4, 6, 20, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
                                       {0xAA, 0xBB}));
  Preload(u"SysPrep000A", StoredOption(1, u"Kept two"));
  // 8 is listed but has no variable; the trailing odd byte is not an entry.
  std::vector<uint8_t> order = U16({1, 8, 7, 2, 3, 4, 5, 6, 10});
  order.push_back(0x01);
  Preload(u"SysPrepOrder", order);

  // A nonzero start proves that the call sets the count.
  UINTN count = 99;
  EFI_BOOT_MANAGER_LOAD_OPTION* options = EfiBootManagerGetLoadOptions(&count, LoadOptionTypeSysPrep);
  ASSERT_NE(options, nullptr);
  ASSERT_EQ(count, 2u);
  // Options come back in the sequence of SysPrepOrder, so 7 is first and 10, listed last, is
  // second.
  EXPECT_EQ(options[0].OptionNumber, 7u);
  EXPECT_EQ(std::u16string((const char16_t*)options[0].Description), u"Kept one");
  EXPECT_EQ(options[0].Attributes, 0x0Bu);
  EXPECT_EQ(options[0].OptionalDataSize, 2u);
  EXPECT_EQ(options[0].OptionalData[1], 0xBB);
  EXPECT_EQ(options[1].OptionNumber, 10u);
  EfiBootManagerFreeLoadOptions(options, count);

  // The stored order was rewritten as well: the bad numbers, the unmatched 8 and the odd byte are
  // gone.
  EXPECT_EQ(Order(), (std::vector<uint16_t>{7, 10}));
  // The malformed variables themselves are deleted, not merely taken out of the order.
  for (const char16_t* gone : {u"SysPrep0001", u"SysPrep0002", u"SysPrep0003", u"SysPrep0004", u"SysPrep0005",
                               u"SysPrep0006"}) {
    EXPECT_EQ(Var(gone), nullptr) << sim::Narrow(gone);
  }
}

// Reads of the named variable fail with a device error; everything else goes through.
const char16_t* gUnreadable = nullptr;
// The service that was in the table before the replacement. It also tells the destructor of
// UnreadableVariable whether there is something to put back.
EFI_GET_VARIABLE gRealGetVariable = nullptr;

// The runtime table holds a plain function pointer without a context argument, so the name to fail
// and the real service are kept in globals. The match is on the name alone; the GUID is ignored.
EFI_STATUS EFIAPI FailingGetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                     VOID* data) {
  if (gUnreadable != nullptr && std::u16string((const char16_t*)name) == gUnreadable) return EFI_DEVICE_ERROR;
  return gRealGetVariable(name, guid, attributes, size, data);
}

class UnreadableVariable : public BootManagerLib {
 protected:
  // Call it at most once in a test: a second call would save FailingGetVariable as the real
  // service, and it would then call itself. Preload and Var bypass the table, so they keep working
  // afterwards.
  void Unreadable(const char16_t* name) {
    gUnreadable = name;
    gRealGetVariable = p.RuntimeServices()->GetVariable;
    p.RuntimeServices()->GetVariable = FailingGetVariable;
  }
  // Runs before the base destructor and before p is destroyed, so the service table still exists
  // when it is restored.
  ~UnreadableVariable() override {
    if (gRealGetVariable != nullptr) p.RuntimeServices()->GetVariable = gRealGetVariable;
    gUnreadable = nullptr;
    gRealGetVariable = nullptr;
  }
};

// A device error does not prove that an option is missing or malformed. The option is left out of
// the result, but unlike those cases it keeps its number and its variable.
TEST_F(UnreadableVariable, AnOptionThatCannotBeReadStaysListedAndStored) {
  const std::vector<uint8_t> stored = StoredOption(1, u"Unreadable now");
  Preload(u"SysPrep0001", stored);
  Preload(u"SysPrep0002", StoredOption(1, u"Readable"));
  Preload(u"SysPrepOrder", U16({1, 2}));
  Unreadable(u"SysPrep0001");
  UINTN count = 0;
  EFI_BOOT_MANAGER_LOAD_OPTION* options = EfiBootManagerGetLoadOptions(&count, LoadOptionTypeSysPrep);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(options[0].OptionNumber, 2u);
  EfiBootManagerFreeLoadOptions(options, count);
  EXPECT_EQ(Order(), (std::vector<uint16_t>{1, 2}));
  ASSERT_NE(Var(u"SysPrep0001"), nullptr);
  EXPECT_EQ(Var(u"SysPrep0001")->data, stored);
}

// Were the failed read taken for an empty order, the add would pick number 0, overwrite the other
// option and replace the order {0, 3} by {0}.
TEST_F(UnreadableVariable, AnOrderThatCannotBeReadIsNotTakenForAnEmptyOne) {
  Preload(u"SysPrep0000", StoredOption(1, u"Other"));
  Preload(u"SysPrepOrder", U16({0, 3}));
  Unreadable(u"SysPrepOrder");
  UINTN number = 0;
  EXPECT_EQ(Add(u"VellmoorBoot", 0, &number), EFI_DEVICE_ERROR);
  EXPECT_EQ(number, (UINTN)LoadOptionNumberUnassigned);
  EXPECT_EQ(Var(u"SysPrepOrder")->data, U16({0, 3}));
  EXPECT_EQ(Var(u"SysPrep0000")->data, StoredOption(1, u"Other"));
}

// An option that is stored but not listed is neither returned nor cleaned up.
TEST_F(BootManagerLib, GetLoadOptionsWithoutAnOrderGivesNothing) {
  Preload(u"SysPrep0000", StoredOption(1, u"Unlisted"));
  UINTN count = 5;
  EXPECT_EQ(EfiBootManagerGetLoadOptions(&count, LoadOptionTypeSysPrep), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_NE(Var(u"SysPrep0000"), nullptr);
}

// The number 3 is listed twice and a single delete removes both entries, leaving {1}.
TEST_F(BootManagerLib, DeleteRemovesTheNumberAndTheVariable) {
  Preload(u"SysPrep0003", StoredOption(1, u"a"));
  Preload(u"SysPrep0001", StoredOption(1, u"b"));
  Preload(u"SysPrepOrder", U16({3, 1, 3}));
  EXPECT_EQ(EfiBootManagerDeleteLoadOptionVariable(3, LoadOptionTypeSysPrep), EFI_SUCCESS);
  EXPECT_EQ(Order(), std::vector<uint16_t>{1});
  EXPECT_EQ(Var(u"SysPrep0003"), nullptr);
  EXPECT_EQ(Var(u"SysPrepOrder")->attributes, kNvBsRt);
  // The last number out deletes the order; a missing variable reports its deletion.
  EXPECT_EQ(EfiBootManagerDeleteLoadOptionVariable(1, LoadOptionTypeSysPrep), EFI_SUCCESS);
  EXPECT_EQ(Var(u"SysPrepOrder"), nullptr);
  EXPECT_EQ(EfiBootManagerDeleteLoadOptionVariable(1, LoadOptionTypeSysPrep), EFI_NOT_FOUND);
  // 0x10000 is the first value that does not fit the four hex digits of an option name.
  EXPECT_EQ(EfiBootManagerDeleteLoadOptionVariable(0x10000, LoadOptionTypeSysPrep), EFI_INVALID_PARAMETER);
}

TEST_F(BootManagerLib, InitializeRefusesMissingDescriptionOrPath) {
  static const uint8_t path[] = {0x7F, 0xFF, 4, 0};
  // A node length of 2 can't cover the four-byte node header, so the path is refused although the
  // pointer is not null.
  static const uint8_t bad_path[] = {4, 6, 2, 0};
  const auto* dp = (const EFI_DEVICE_PATH_PROTOCOL*)path;
  EFI_BOOT_MANAGER_LOAD_OPTION o;
  EXPECT_EQ(EfiBootManagerInitializeLoadOption(&o, LoadOptionNumberUnassigned, LoadOptionTypeSysPrep, 1, nullptr, dp,
                                               nullptr, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(EfiBootManagerInitializeLoadOption(&o, LoadOptionNumberUnassigned, LoadOptionTypeSysPrep, 1, u"d", nullptr,
                                               nullptr, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(EfiBootManagerInitializeLoadOption(&o, LoadOptionNumberUnassigned, LoadOptionTypeSysPrep, 1, u"d",
                                               (const EFI_DEVICE_PATH_PROTOCOL*)bad_path, nullptr, 0),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(EfiBootManagerInitializeLoadOption(&o, LoadOptionNumberUnassigned, LoadOptionTypeSysPrep, 1, u"d", dp,
                                               nullptr, 0),
            EFI_SUCCESS);
  // Initialization keeps the unassigned marker; a number is chosen when the option is added.
  EXPECT_EQ(o.OptionNumber, (UINTN)LoadOptionNumberUnassigned);
  EfiBootManagerFreeLoadOption(&o);
}

// ---- Reader and writer agree on what a file path list is ----------------------------

// A stored option whose FilePathList is exactly the given bytes.
std::vector<uint8_t> StoredWithPathList(const std::vector<uint8_t>& list) {
  // An empty path leaves just the end node that StoredOption appends. For the description "d" that
  // is 6 + 4 + 4 = 14 bytes, cut to 10 before the list is added.
  std::vector<uint8_t> out = StoredOption(1, u"d", {});
  out.resize(out.size() - 4);  // StoredOption's own end node
  // The length field still holds 4 from the removed end node and has to be set to the size of the
  // new list.
  const uint16_t len = (uint16_t)list.size();
  std::memcpy(out.data() + 4, &len, 2);
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

// The bytes of a path list and whether the library must accept them; name becomes the test's name
// suffix.
struct PathListCase {
  const char* name;
  std::vector<uint8_t> list;
  bool valid;
};
void PrintTo(const PathListCase& c, std::ostream* os) { *os << c.name; }

class FilePathListRule : public BootManagerLib, public ::testing::WithParamInterface<PathListCase> {};

// An end-of-entire-path node is 4 bytes long: a stored option is read exactly when its
// path could be written, and what is read is written back byte for byte.
TEST_P(FilePathListRule, ParsesExactlyWhatTheWriterAccepts) {
  const PathListCase& c = GetParam();
  const std::vector<uint8_t> stored = StoredWithPathList(c.list);

  EFI_BOOT_MANAGER_LOAD_OPTION parsed;
  const BOOLEAN parses = EfiBootManagerParseLoadOption(stored.data(), stored.size(), &parsed);
  EXPECT_EQ(parses != FALSE, c.valid);

  EFI_BOOT_MANAGER_LOAD_OPTION built;
  // The writer gets the bare list with no size, so it must find the end from the nodes themselves,
  // while the parser above also has the stored length.
  const EFI_STATUS init = EfiBootManagerInitializeLoadOption(&built, 1, LoadOptionTypeSysPrep, 1, u"d",
                                                             (const EFI_DEVICE_PATH_PROTOCOL*)c.list.data(), nullptr, 0);
  EXPECT_EQ(init, c.valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
  if (!EFI_ERROR(init)) EfiBootManagerFreeLoadOption(&built);

  if (parses) {
    // The parser sees just the variable's contents, so the number and type, which form the name
    // SysPrep0001, are filled in by the caller.
    parsed.OptionNumber = 1;
    parsed.OptionType = LoadOptionTypeSysPrep;
    EXPECT_EQ(EfiBootManagerLoadOptionToVariable(&parsed), EFI_SUCCESS);
    ASSERT_NE(Var(u"SysPrep0001"), nullptr);
    EXPECT_EQ(Var(u"SysPrep0001")->data, stored);
    EfiBootManagerFreeLoadOption(&parsed);
  }

  // Listed in the order, a path the writer refuses is a malformed option and goes.
  Preload(u"SysPrep0002", stored);
  Preload(u"SysPrepOrder", U16({2}));
  UINTN count = 0;
  EFI_BOOT_MANAGER_LOAD_OPTION* options = EfiBootManagerGetLoadOptions(&count, LoadOptionTypeSysPrep);
  EXPECT_EQ(count, c.valid ? 1u : 0u);
  // With the one listed option refused there may be no array to free.
  if (options != nullptr) EfiBootManagerFreeLoadOptions(options, count);
  EXPECT_EQ(Var(u"SysPrep0002") != nullptr, c.valid);
}

// The instance end (7F 01) does not finish a list, so nodes may follow it. In the last case a
// proper four-byte end node follows an eight-byte one, and the list is still refused because the
// first end node already breaks the rule.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilePathListRule,
    ::testing::Values(
        PathListCase{"EndNodeOfFourBytes", {4, 6, 8, 0, 1, 2, 3, 4, 0x7F, 0xFF, 4, 0}, true},
        PathListCase{"EndNodeAlone", {0x7F, 0xFF, 4, 0}, true},
        PathListCase{"EndOfInstanceThenEnd", {4, 6, 4, 0, 0x7F, 0x01, 4, 0, 4, 6, 4, 0, 0x7F, 0xFF, 4, 0}, true},
        PathListCase{"EndNodeOfEightBytes", {4, 6, 8, 0, 1, 2, 3, 4, 0x7F, 0xFF, 8, 0, 0, 0, 0, 0}, false},
        PathListCase{"EndNodeAloneOfEightBytes", {0x7F, 0xFF, 8, 0, 0, 0, 0, 0}, false},
        PathListCase{"EndNodeOfFiveBytes", {0x7F, 0xFF, 5, 0, 0}, false},
        PathListCase{"FirstPathEndsInEightBytes", {0x7F, 0xFF, 8, 0, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0}, false}),
    [](const ::testing::TestParamInfo<PathListCase>& i) { return std::string(i.param.name); });

}  // namespace
