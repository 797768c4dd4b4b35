/*
 * Pins down the variable store's rules: which attributes, names and sizes are accepted, how space
 * is charged, how names are enumerated and how the contents are saved and loaded. VariablesTest
 * goes through the runtime service entries of a whole platform, where leaving boot services
 * changes what is visible. The space and file tests drive sim::VariableStore directly, the former
 * with small limits so that a few variables fill it. Many checks come in pairs, first the status
 * of a refused call and then a look at the store to see that the old contents are still there.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim/dxe/Crc32.h"
#include "tests/sim/TestSupport.h"

namespace simtest {
namespace {

constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 RT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 HR = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr UINT32 AP = EFI_VARIABLE_APPEND_WRITE;
const EFI_GUID& kHwErr = sim::gEfiHardwareErrorVariableGuid;

// The store through the EFI_RUNTIME_SERVICES entries.
class VariablesTest : public PlatformTest {
 protected:
  // Empty data is passed as size 0 with a null pointer. The store takes that as a delete, unless
  // AP is set, when it appends nothing.
  EFI_STATUS Set(const char16_t* name, UINT32 attr, const std::vector<uint8_t>& data,
                 const EFI_GUID& guid = kGuidA) {
    return rt->SetVariable(name, &guid, attr, data.size(), data.empty() ? nullptr : data.data());
  }
  // Any failure comes back as an empty vector, so a missing variable, a hidden one and one longer
  // than 256 bytes look the same. Tests that need to tell them apart call rt directly.
  std::vector<uint8_t> Get(const char16_t* name, const EFI_GUID& guid = kGuidA, UINT32* attr = nullptr) {
    std::vector<uint8_t> buf(256);
    UINTN size = buf.size();
    if (rt->GetVariable(name, &guid, attr, &size, buf.data()) != EFI_SUCCESS) return {};
    buf.resize(size);
    return buf;
  }
};

TEST_F(VariablesTest, GetVariableReportsTheSizeItNeeds) {
  ASSERT_EQ(Set(u"Setup", NV | BS | RT, std::vector<uint8_t>(4229, 0x5A)), EFI_SUCCESS);
  UINTN size = 10;
  UINT32 attr = 0;
  std::vector<uint8_t> buf(5000, 0);
  EXPECT_EQ(rt->GetVariable(u"Setup", &kGuidA, &attr, &size, buf.data()), EFI_BUFFER_TOO_SMALL);
  // Size and attributes are reported even when the data does not fit, so a caller can allocate
  // 4229 bytes and ask again.
  EXPECT_EQ(size, 4229u);
  EXPECT_EQ(attr, NV | BS | RT);
  EXPECT_EQ(buf[0], 0);  // nothing copied
  size = 4229;
  EXPECT_EQ(rt->GetVariable(u"Setup", &kGuidA, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->GetVariable(u"Setup", &kGuidA, nullptr, &size, buf.data()), EFI_SUCCESS);
  EXPECT_EQ(buf[4228], 0x5A);
  EXPECT_EQ(buf[4229], 0);
  EXPECT_EQ(rt->GetVariable(u"Setup", &kGuidB, nullptr, &size, buf.data()), EFI_NOT_FOUND);
  // An empty name is looked up and not found, whereas SetVariable refuses it as invalid.
  EXPECT_EQ(rt->GetVariable(u"", &kGuidA, nullptr, &size, buf.data()), EFI_NOT_FOUND);
  EXPECT_EQ(rt->GetVariable(nullptr, &kGuidA, nullptr, &size, buf.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->GetVariable(u"Setup", &kGuidA, nullptr, nullptr, buf.data()), EFI_INVALID_PARAMETER);
}

struct SetCase {
  const char* name;
  const char16_t* var;
  const EFI_GUID* guid;
  UINT32 attributes;
  UINTN size;
  bool null_data;
  EFI_STATUS expected;
};

class SetVariableRulesTest : public VariablesTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetVariableRulesTest, AppliesTheAttributeRules) {
  const SetCase& c = GetParam();
  // Allocates at least one byte so that data() is a real pointer even for size 0. The service then
  // sees a null pointer when null_data asks for it and not by accident.
  std::vector<uint8_t> data(c.size ? c.size : 1, 0x42);
  EXPECT_EQ(rt->SetVariable(c.var, c.guid, c.attributes, c.size, c.null_data ? nullptr : data.data()), c.expected);
  const bool stored = p.Variables().Find(c.var ? c.var : u"", *c.guid) != nullptr;
  // A refused call must leave nothing behind, and a call with size 0 never stores anything,
  // whatever its status.
  EXPECT_EQ(stored, c.expected == EFI_SUCCESS && c.size != 0);
}

// Bits 0x10 and 0x20 are recognised but unsupported, while 0x100 is simply invalid. A hardware
// error record needs NV, BS and RT together, its own GUID and a name ending in four hex digits:
// 00AF passes, X001 and the three-digit 001 do not. The two delete cases use size 0 and attributes
// 0, and both report EFI_NOT_FOUND because V does not exist. The case names become part of the
// test names, so they are kept to letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Rules, SetVariableRulesTest,
    ::testing::Values(
        SetCase{"Volatile", u"V", &kGuidA, BS, 4, false, EFI_SUCCESS},
        SetCase{"NonVolatileRuntime", u"V", &kGuidA, NV | BS | RT, 4, false, EFI_SUCCESS},
        SetCase{"RuntimeWithoutBootService", u"V", &kGuidA, NV | RT, 4, false, EFI_INVALID_PARAMETER},
        SetCase{"UnknownAttributeBit", u"V", &kGuidA, BS | 0x100, 4, false, EFI_INVALID_PARAMETER},
        SetCase{"AuthenticatedWrite", u"V", &kGuidA, NV | BS | 0x10, 4, false, EFI_UNSUPPORTED},
        SetCase{"TimeBasedAuthenticated", u"V", &kGuidA, NV | BS | RT | 0x20, 4, false, EFI_UNSUPPORTED},
        SetCase{"NullDataWithSize", u"V", &kGuidA, BS, 4, true, EFI_INVALID_PARAMETER},
        SetCase{"NullName", nullptr, &kGuidA, BS, 4, false, EFI_INVALID_PARAMETER},
        SetCase{"EmptyName", u"", &kGuidA, BS, 4, false, EFI_INVALID_PARAMETER},
        SetCase{"HwErrRecord", u"HwErrRec0001", &kHwErr, NV | BS | RT | HR, 16, false, EFI_SUCCESS},
        SetCase{"HwErrRecordHexName", u"HwErrRec00AF", &kHwErr, NV | BS | RT | HR, 16, false, EFI_SUCCESS},
        SetCase{"HwErrRecordWrongGuid", u"HwErrRec0001", &kGuidA, NV | BS | RT | HR, 16, false,
                EFI_INVALID_PARAMETER},
        SetCase{"HwErrRecordWrongName", u"HwErrRecX001", &kHwErr, NV | BS | RT | HR, 16, false,
                EFI_INVALID_PARAMETER},
        SetCase{"HwErrRecordShortName", u"HwErrRec001", &kHwErr, NV | BS | RT | HR, 16, false,
                EFI_INVALID_PARAMETER},
        SetCase{"HwErrRecordWithoutRuntime", u"HwErrRec0001", &kHwErr, NV | BS | HR, 16, false,
                EFI_INVALID_PARAMETER},
        SetCase{"HwErrRecordVolatile", u"HwErrRec0001", &kHwErr, BS | RT | HR, 16, false, EFI_INVALID_PARAMETER},
        SetCase{"DeleteMissingBySize", u"V", &kGuidA, NV | BS, 0, false, EFI_NOT_FOUND},
        SetCase{"DeleteMissingByAttributes", u"V", &kGuidA, 0, 4, false, EFI_NOT_FOUND},
        SetCase{"TooLarge", u"V", &kGuidA, BS, 0x10000, false, EFI_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VariablesTest, RewriteMustKeepTheAttributesButDeleteNeedNot) {
  ASSERT_EQ(Set(u"Boot", NV | BS | RT, {1, 2, 3}), EFI_SUCCESS);
  // The first attempt drops NV and the second drops RT. Both must fail and leave the three
  // original bytes in place.
  EXPECT_EQ(Set(u"Boot", BS | RT, {9}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Boot", NV | BS, {9}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(u"Boot"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(Set(u"Boot", NV | BS | RT, {7, 7}), EFI_SUCCESS);
  // A rewrite replaces the whole value: the two new bytes leave no third byte from the old one.
  EXPECT_EQ(Get(u"Boot"), (std::vector<uint8_t>{7, 7}));
  EXPECT_EQ(Set(u"Boot", BS, {}), EFI_SUCCESS);  // size 0 deletes, whatever the attributes
  EXPECT_TRUE(Get(u"Boot").empty());
  EXPECT_EQ(Set(u"Boot", BS, {}), EFI_NOT_FOUND);
  ASSERT_EQ(Set(u"Other", BS, {1}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Other", NV, {5}), EFI_SUCCESS);  // no access attribute: delete
  EXPECT_EQ(p.Variables().Find(u"Other", kGuidA), nullptr);
}

TEST_F(VariablesTest, AppendWriteAppendsAndCreates) {
  EXPECT_EQ(Set(u"Log", NV | BS | AP, {1, 2}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Log", NV | BS | AP, {3}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Log", NV | BS | AP, {}), EFI_SUCCESS);  // appending nothing deletes nothing
  UINT32 attr = 0;
  EXPECT_EQ(Get(u"Log", kGuidA, &attr), (std::vector<uint8_t>{1, 2, 3}));
  // AP describes the single write and is not stored with the variable. The next call is therefore
  // refused for its missing NV, not for carrying AP.
  EXPECT_EQ(attr, NV | BS);
  EXPECT_EQ(Set(u"Log", BS | AP, {4}), EFI_INVALID_PARAMETER);
}

TEST_F(VariablesTest, ReadOnlyAndAuthenticatedVariablesRefuseWrites) {
  p.Variables().MarkReadOnly(u"SecureBoot", gEfiGlobalVariableGuid);
  p.Variables().Preload(u"SecureBoot", gEfiGlobalVariableGuid, BS | RT, {1});
  EXPECT_EQ(Set(u"SecureBoot", BS | RT, {0}, gEfiGlobalVariableGuid), EFI_WRITE_PROTECTED);
  // Preload puts the variable in place with an attribute that SetVariable answers with
  // EFI_UNSUPPORTED, which is how a test gets an authenticated variable at all.
  p.Variables().Preload(u"db", kGuidB, NV | BS | RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, {1, 2});
  UINT32 attr = 0;
  EXPECT_EQ(Get(u"db", kGuidB, &attr), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(attr, NV | BS | RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS);
  // The protection follows the stored attributes, not those passed in: neither a plain write nor a
  // delete gets through by leaving the authentication bit out.
  EXPECT_EQ(Set(u"db", NV | BS | RT, {3}, kGuidB), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"db", NV | BS | RT, {}, kGuidB), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Get(u"db", kGuidB), (std::vector<uint8_t>{1, 2}));
}

TEST_F(VariablesTest, AtRuntimeOnlyRuntimeVariablesExist) {
  ASSERT_EQ(Set(u"Boot", BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Run", NV | BS | RT, {2}), EFI_SUCCESS);
  ASSERT_EQ(p.ExitBootServicesForTest(), EFI_SUCCESS);
  // Boot lacks RT, so it disappears once boot services have ended, while Run stays readable. New
  // variables and space queries then need RT as well.
  EXPECT_TRUE(Get(u"Boot").empty());
  EXPECT_EQ(Get(u"Run"), (std::vector<uint8_t>{2}));
  EXPECT_EQ(Set(u"New", NV | BS, {1}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"New", NV | BS | RT, {1}), EFI_SUCCESS);
  UINT64 a, b, c;
  EXPECT_EQ(rt->QueryVariableInfo(NV | BS, &a, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->QueryVariableInfo(NV | BS | RT, &a, &b, &c), EFI_SUCCESS);
}

// ---- Space accounting ----------------------------------------------------------------

class VariableSpaceTest : public ::testing::Test {
 protected:
  sim::VariableLimits limits{/*max_variable_size=*/100, /*max_hwerr_variable_size=*/64,
                             /*nv_store_size=*/1000, /*hwerr_store_size=*/200,
                             /*volatile_store_size=*/300, /*per_variable_overhead=*/10};
  // Must be declared after limits, since members are constructed in declaration order and the
  // store is built from them.
  sim::VariableStore store{limits};
  struct Info {
    UINT64 max, remaining, max_var;
  };
  // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. If the
  // query fails, the caller gets whatever the zeroed Info then holds.
  Info Query(UINT32 attr) {
    Info i{};
    EXPECT_EQ(store.QueryVariableInfo(attr, &i.max, &i.remaining, &i.max_var), EFI_SUCCESS);
    return i;
  }
};

TEST_F(VariableSpaceTest, QueryVariableInfoAccountsEachStoreSeparately) {
  // The hardware error store is carved out of the non-volatile one: 1000 - 200 = 800 bytes remain
  // for ordinary variables.
  EXPECT_EQ(Query(NV | BS).max, 800u);
  EXPECT_EQ(Query(NV | BS | RT).remaining, 800u);
  EXPECT_EQ(Query(BS).max, 300u);
  EXPECT_EQ(Query(NV | BS | RT | HR).max, 200u);
  EXPECT_EQ(Query(NV | BS | RT | HR).max_var, 64u);
  EXPECT_EQ(Query(BS).max_var, 100u);

  std::vector<uint8_t> data(20, 1);
  ASSERT_EQ(store.SetVariable(u"Abc", &kGuidA, NV | BS, data.size(), data.data()), EFI_SUCCESS);
  EXPECT_EQ(Query(NV | BS).remaining, 800u - (10 + 8 + 20));  // overhead + "Abc\0" + data
  EXPECT_EQ(Query(BS).remaining, 300u);
  ASSERT_EQ(store.SetVariable(u"HwErrRec0000", &kHwErr, NV | BS | RT | HR, data.size(), data.data()), EFI_SUCCESS);
  // The name is 12 characters plus a terminator, 13 * 2 = 26 bytes, so 56 bytes are charged here
  // and the ordinary store's 38 do not change.
  EXPECT_EQ(Query(NV | BS | RT | HR).remaining, 200u - (10 + 26 + 20));
  EXPECT_EQ(Query(NV | BS).remaining, 800u - 38);
  // Deleting gives back the whole footprint, overhead and name included.
  ASSERT_EQ(store.SetVariable(u"Abc", &kGuidA, NV | BS, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Query(NV | BS).remaining, 800u);
}

TEST_F(VariableSpaceTest, FullStoreAndOversizedVariablesAreRefused) {
  std::vector<uint8_t> data(80, 1);  // name "Vn" = 6 bytes: 86 <= 100, footprint 96
  for (int i = 0; i < 3; ++i) {
    char16_t name[] = {u'V', static_cast<char16_t>(u'0' + i), 0};
    ASSERT_EQ(store.SetVariable(name, &kGuidA, BS, data.size(), data.data()), EFI_SUCCESS) << i;
  }
  // Three footprints of 96 use 288 of the 300 volatile bytes, and the 12 left cannot take a
  // fourth. The rewrite of V0 below fits because the 96 bytes it replaces are counted as free.
  EXPECT_EQ(store.SetVariable(u"V9", &kGuidA, BS, data.size(), data.data()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(store.SetVariable(u"V0", &kGuidA, BS, data.size(), data.data()), EFI_SUCCESS);  // same size rewrite fits
  std::vector<uint8_t> big(95, 1);
  // Name and data are limited together: 8 bytes for "Big" with its terminator plus 95 is 103, over
  // the limit of 100.
  EXPECT_EQ(store.SetVariable(u"Big", &kGuidA, NV | BS, big.size(), big.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.SetVariable(u"V0", &kGuidA, BS | AP, 20, data.data()), EFI_INVALID_PARAMETER);  // 106 > 100
  EXPECT_EQ(store.Find(u"V0", kGuidA)->data.size(), 80u);
}

struct QueryCase {
  const char* name;
  UINT32 attributes;
  EFI_STATUS expected;
};

class QueryRulesTest : public VariableSpaceTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryRulesTest, RejectsAttributeCombinationsThatNameNoStore) {
  UINT64 a = 0, b = 0, c = 0;
  EXPECT_EQ(store.QueryVariableInfo(GetParam().attributes, &a, &b, &c), GetParam().expected);
}

// A query must name a store, so it needs BS, and HR needs NV as well. Bit 0x20 is accepted here
// although SetVariable refuses to create such a variable; 0x10 is refused by both.
INSTANTIATE_TEST_SUITE_P(Rules, QueryRulesTest,
                         ::testing::Values(QueryCase{"Zero", 0, EFI_INVALID_PARAMETER},
                                           QueryCase{"NoAccess", NV, EFI_INVALID_PARAMETER},
                                           QueryCase{"RuntimeOnly", NV | RT, EFI_INVALID_PARAMETER},
                                           QueryCase{"HwErrVolatile", BS | RT | HR, EFI_INVALID_PARAMETER},
                                           QueryCase{"Authenticated", NV | BS | 0x10, EFI_UNSUPPORTED},
                                           QueryCase{"UnknownBit", BS | 0x200, EFI_INVALID_PARAMETER},
                                           QueryCase{"Volatile", BS, EFI_SUCCESS},
                                           QueryCase{"TimeBased", NV | BS | RT | 0x20, EFI_SUCCESS}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- GetNextVariableName -------------------------------------------------------------

TEST_F(VariablesTest, GetNextVariableNameWalksTheWholeStore) {
  ASSERT_EQ(Set(u"First", BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"LongerSecondName", NV | BS, {1}, kGuidB), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Third", BS | RT, {1}), EFI_SUCCESS);
  // An empty name starts the walk. After that, name and guid are both output and input: the pair
  // returned by one call tells the next where to go on, so the loop must not alter them.
  CHAR16 name[64] = {0};
  EFI_GUID guid{};
  std::vector<std::u16string> names;
  for (;;) {
    // Reset on each pass, because the call replaces the buffer size with the length of the name it
    // returned.
    UINTN size = sizeof name;
    EFI_STATUS s = rt->GetNextVariableName(&size, name, &guid);
    if (s == EFI_NOT_FOUND) break;
    ASSERT_EQ(s, EFI_SUCCESS);
    EXPECT_EQ(size, (std::u16string(name).size() + 1) * sizeof(CHAR16));
    names.emplace_back(name);
    EXPECT_TRUE(guid == (names.back() == u"LongerSecondName" ? kGuidB : kGuidA));
  }
  // The non-volatile name comes out between two volatile ones, so the walk follows the order of
  // creation and not one store after the other.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"First", u"LongerSecondName", u"Third"}));
  // The buffer holds "First" exactly; the next name needs more.
  std::memcpy(name, u"First", 12);
  guid = kGuidA;
  UINTN size = 12;
  EXPECT_EQ(rt->GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  // 16 characters plus the terminator, 34 bytes against the 12 offered.
  EXPECT_EQ(size, sizeof(u"LongerSecondName"));
  EXPECT_EQ(std::u16string(name), u"First");  // untouched
  size = sizeof name;
  std::memcpy(name, u"Nope", 10);
  EXPECT_EQ(rt->GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  std::memcpy(name, u"First", 12);
  guid = kGuidB;  // right name, wrong namespace
  EXPECT_EQ(rt->GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  guid = kGuidA;
  size = 6;  // "First" is not terminated within 6 bytes
  EXPECT_EQ(rt->GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->GetNextVariableName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
}

// ---- Persistence ---------------------------------------------------------------------

class VariableFileTest : public ::testing::Test {
 protected:
  // The test's own name is part of the path, so tests in this fixture do not share a file.
  std::string path = ::testing::TempDir() + "vars-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
  void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(VariableFileTest, NonVolatileVariablesSurviveASaveAndLoad) {
  sim::VariableStore first;
  std::vector<uint8_t> a = {1, 2, 3}, b(300, 0xEE), c = {9};
  ASSERT_EQ(first.SetVariable(u"Setup", &kGuidA, NV | BS | RT, a.size(), a.data()), EFI_SUCCESS);
  ASSERT_EQ(first.SetVariable(u"HwErrRec0003", &kHwErr, NV | BS | RT | HR, b.size(), b.data()), EFI_SUCCESS);
  ASSERT_EQ(first.SetVariable(u"Volatile", &kGuidA, BS, c.size(), c.data()), EFI_SUCCESS);
  ASSERT_TRUE(first.Save(path)) << first.Save(path).error;

  sim::VariableStore next;
  // Gives the loading store something of its own, so the test can tell whether Load wipes what was
  // set before it.
  ASSERT_EQ(next.SetVariable(u"ThisBoot", &kGuidB, BS, c.size(), c.data()), EFI_SUCCESS);
  auto r = next.Load(path);
  ASSERT_TRUE(r) << r.error;
  ASSERT_NE(next.Find(u"Setup", kGuidA), nullptr);
  EXPECT_EQ(next.Find(u"Setup", kGuidA)->data, a);
  EXPECT_EQ(next.Find(u"Setup", kGuidA)->attributes, NV | BS | RT);
  EXPECT_EQ(next.Find(u"HwErrRec0003", kHwErr)->data, b);
  EXPECT_EQ(next.Find(u"Volatile", kGuidA), nullptr);
  EXPECT_NE(next.Find(u"ThisBoot", kGuidB), nullptr);  // this boot's volatile variables stay
}

// A save that cannot be completed (here: its temporary file cannot be created) reports
// the failure and leaves the previous file as it was, never a truncated store.
TEST_F(VariableFileTest, AFailedSaveLeavesThePreviousFileWhole) {
  sim::VariableStore first;
  std::vector<uint8_t> a = {1, 2, 3};
  ASSERT_EQ(first.SetVariable(u"Setup", &kGuidA, NV | BS, a.size(), a.data()), EFI_SUCCESS);
  ASSERT_TRUE(first.Save(path));
  const std::string blocker = path + ".partial";
  // A directory with the temporary file's name makes its creation fail. Unlike a permission bit,
  // this also works when the tests run as root.
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  std::vector<uint8_t> b(64, 0x5A);
  ASSERT_EQ(first.SetVariable(u"Setup", &kGuidA, NV | BS, b.size(), b.data()), EFI_SUCCESS);
  EXPECT_FALSE(first.Save(path).ok);
  rmdir(blocker.c_str());
  sim::VariableStore next;
  auto r = next.Load(path);
  ASSERT_TRUE(r) << r.error;
  ASSERT_NE(next.Find(u"Setup", kGuidA), nullptr);
  // The store in memory already holds the 64 new bytes, so finding the three old ones proves that
  // the file was not touched.
  EXPECT_EQ(next.Find(u"Setup", kGuidA)->data, a);
}

TEST_F(VariableFileTest, CorruptFilesAreRefusedAndChangeNothing) {
  sim::VariableStore src;
  std::vector<uint8_t> a = {1, 2, 3, 4};
  ASSERT_EQ(src.SetVariable(u"Setup", &kGuidA, NV | BS, a.size(), a.data()), EFI_SUCCESS);
  ASSERT_EQ(src.SetVariable(u"Other", &kGuidB, NV | BS | RT, a.size(), a.data()), EFI_SUCCESS);
  const std::vector<uint8_t> good = src.Serialize();

  // Replaces the last four bytes with a fresh CRC over the rest, low byte first. Without this the
  // checksum would catch the damage, and the check on the altered field itself would go untested.
  auto with_crc = [](std::vector<uint8_t> v) {
    v.resize(v.size() - 4);
    uint32_t crc = sim::Crc32(v.data(), v.size());
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return v;
  };
  std::vector<std::pair<std::string, std::vector<uint8_t>>> bad;
  bad.push_back({"empty", {}});
  std::vector<uint8_t> v = good;
  v[0] = 'X';
  bad.push_back({"magic", v});
  v = good;
  // Keeps the old CRC on purpose, so the checksum has to notice the single changed bit.
  v[good.size() / 2] ^= 0x01;
  bad.push_back({"flipped byte", v});
  v = good;
  v[12] = 9;  // count 9
  bad.push_back({"count too large", with_crc(v)});
  v = good;
  v[8] = 2;  // version
  bad.push_back({"version", with_crc(v)});
  v = good;
  // The first variable starts at byte 16, with its attributes 16 bytes in and its name size 20
  // bytes in. NV, BS and RT all lie in the lowest attribute byte, so zeroing it clears NV.
  v[16 + 16] = 0;  // attributes of the first variable: no NV
  bad.push_back({"volatile in file", with_crc(v)});
  v = good;
  v[16 + 20] = 0xFF;  // name size of the first variable
  bad.push_back({"name size", with_crc(v)});
  // Cuts at 1, 4, 7 and so on, so files end inside the header, the variables and the checksum. The
  // cut stays below the full size, which keeps the valid file out of the list.
  for (size_t cut = 1; cut < good.size(); cut += 3)
    bad.push_back({"truncated at " + std::to_string(cut), std::vector<uint8_t>(good.begin(), good.begin() + cut)});

  for (const auto& [what, bytes] : bad) {
    SCOPED_TRACE(what);
    sim::VariableStore dst;
    ASSERT_EQ(dst.SetVariable(u"Keep", &kGuidA, NV | BS, a.size(), a.data()), EFI_SUCCESS);
    auto r = dst.Deserialize(bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    // One variable left means that nothing was taken over before the damage was found, even where
    // the first variable was readable.
    ASSERT_EQ(dst.All().size(), 1u);
    EXPECT_NE(dst.Find(u"Keep", kGuidA), nullptr);
  }
  // The unaltered bytes must load, or a parser that refused everything would pass the loop above.
  sim::VariableStore dst;
  EXPECT_TRUE(dst.Deserialize(good).ok);
  EXPECT_EQ(dst.All().size(), 2u);

  auto missing = dst.Load(path + ".does-not-exist");
  EXPECT_FALSE(missing.ok);
  // The error has to name the file that could not be opened.
  EXPECT_NE(missing.error.find("does-not-exist"), std::string::npos);
}

}  // namespace
}  // namespace simtest
