// Randomised runs (fixed seed) of the load-option operations on random and mutated
// SysPrepOrder / SysPrep#### variables (odd sizes, path list lengths beyond the data,
// descriptions without a terminator, nodes of length 0-3, no end node, duplicate and
// long orders) with injected write failures, checked against what
// they must do: the options returned, the clean-up of listed numbers whose variable is
// missing or malformed, number assignment and insertion, rollback of a failed add,
// deletion; no valid option is lost or changed on the way. FUZZ_SEED and FUZZ_ITERS
// override the seed and the number of runs.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/BootManagerLib.h"
#include "sim/dxe/Platform.h"
#include "sim/services/setupboot/LoadOptionView.h"
#include "support/Globals.h"
#include "tests/setupboot/RandomInput.h"

namespace {

// Non-volatile, boot service access and runtime access together (1 + 2 + 4), the attributes given
// to each preloaded variable.
constexpr UINT32 kNvBsRt = 0x07;

using setuprandom::Env;
using setuprandom::Rng;

// Shifts out four hex digits, highest first, so 0x1A gives SysPrep001A. With lower set it gives
// SysPrep001a, a different string that none of the checks below build.
std::u16string Name(uint16_t n, bool lower = false) {
  const char* hex = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::u16string nm = u"SysPrep";
  for (int s = 12; s >= 0; s -= 4) nm.push_back((char16_t)hex[(n >> s) & 0xF]);
  return nm;
}

// The appended bytes are the node that ends an entire device path: type 0x7F, subtype 0xFF, length
// 4 in little-endian order.
std::vector<uint8_t> RandomPath(Rng& r) {
  std::vector<uint8_t> p = setuprandom::RandomNodes(r, 4, 30, true);
  p.insert(p.end(), {0x7F, 0xFF, 4, 0});
  return p;
}

// Builds the stored form of a load option: 4 bytes of attributes, 2 bytes of path length, the
// description in UTF-16 with its terminator, the path, then the optional data. Description "OS"
// with a bare 4-byte end node gives 6 + 4 + 2 + 4 = 16 bytes. The add check compares against these
// bytes, so the layout has to match what the library writes.
std::vector<uint8_t> Stored(uint32_t attributes, const std::u16string& d, const std::vector<uint8_t>& path,
                            const std::vector<uint8_t>& opt) {
  std::vector<uint8_t> out(6);
  std::memcpy(out.data(), &attributes, 4);
  uint16_t len = (uint16_t)path.size();
  std::memcpy(out.data() + 4, &len, 2);
  for (char16_t c : d) {
    out.push_back((uint8_t)c);
    out.push_back((uint8_t)(c >> 8));
  }
  out.insert(out.end(), {0, 0});
  out.insert(out.end(), path.begin(), path.end());
  out.insert(out.end(), opt.begin(), opt.end());
  return out;
}

std::u16string RandomDescription(Rng& r) {
  static const char16_t* kBases[] = {u"VellmoorBoot", u"VellmoorBoo", u"VellmoorBootX", u"Other tool", u"",
                                     u"vellmoorboot", u"Vellmoor"};
  std::u16string d = kBases[r.U(7)];
  if (r.P(0.2)) d.push_back((char16_t)(0x20 + r.U(0x5F)));
  return d;
}

// Works on its own copy and damages it in one of eight ways. The result can still be a valid
// option, so the test asks ParseLoadOption about each variable instead of treating mutated ones as
// malformed.
std::vector<uint8_t> Mutate(Rng& r, std::vector<uint8_t> v) {
  switch (r.U(8)) {
    case 0:
      v.resize(r.U(v.size() + 1));
      break;  // truncated, odd sizes
    case 1:
      v.push_back((uint8_t)r.W());
      break;  // one more byte
    case 2:
      if (v.size() >= 6) {
        uint16_t l = (uint16_t)r.W();
        std::memcpy(&v[4], &l, 2);
      }
      break;  // path length
    case 3:
      if (v.size() >= 6) {
        uint16_t l = 0;
        std::memcpy(&l, &v[4], 2);
        // Makes the length 1 to 8 too large, so the path claims bytes of the optional data or runs
        // past the end of the variable.
        l += (uint16_t)(1 + r.U(8));
        std::memcpy(&v[4], &l, 2);
      }
      break;
    case 4: {  // description without terminator
      // Keeps the 6-byte header, then appends only bytes from 0x41 to 0x54. No zero byte follows
      // the header, so a scan for the terminator reaches the end of the data, at an odd size in
      // some runs.
      std::vector<uint8_t> x(v.begin(), v.begin() + std::min<size_t>(6, v.size()));
      for (size_t i = 0, n = r.U(20); i < n; ++i) x.push_back((uint8_t)(0x41 + r.U(20)));
      if (r.P(0.5)) x.push_back(0x41);
      v = x;
      break;
    }
    case 5: {  // a node length 0..3 somewhere after the description
      // The first zero pair at an even distance from offset 6 is the description's terminator. The
      // path starts 2 bytes later and its first node keeps its length 2 bytes further on. With
      // "OS" the terminator is at 10, the path at 12 and the length at 14. A value of 0 to 3 is
      // less than the 4-byte node header.
      for (size_t i = 6; i + 1 < v.size(); i += 2) {
        if (v[i] == 0 && v[i + 1] == 0) {
          size_t at = i + 2 + 2;
          if (at + 1 < v.size()) {
            v[at] = (uint8_t)r.U(4);
            v[at + 1] = 0;
          }
          break;
        }
      }
      break;
    }
    case 6:
      // Four bytes before the end is the type byte of the end node only when no optional data
      // follows; otherwise the change lands later in the variable.
      if (v.size() >= 4) {
        v[v.size() - 4] = (uint8_t)r.W();
      }
      break;  // no end node
    default:
      // The empty check comes before the index is drawn, because an empty vector has no byte to
      // pick.
      for (size_t i = 0, n = 1 + r.U(4); i < n && !v.empty(); ++i) v[r.U(v.size())] = (uint8_t)r.W();
      break;
  }
  return v;
}

// Fails SetVariable for a chosen name (once or always).
std::u16string* gFailName = nullptr;
EFI_STATUS gFailStatus = EFI_DEVICE_ERROR;
// A positive count falls by one with each injected failure, zero lets writes through, and -1 never
// reaches zero, so that fault stays for the whole step.
int gFailCount = 0;
EFI_SET_VARIABLE gRealSet = nullptr;
// Stands in for SetVariable in the runtime services table. Deletions are SetVariable calls too, so
// a fault can hit a clean-up or a rollback as well as a first write. Only the name is compared,
// not the GUID.
EFI_STATUS EFIAPI FailingSet(const CHAR16* name, const EFI_GUID* guid, UINT32 a, UINTN s, const VOID* d) {
  if (gFailName != nullptr && gFailCount != 0 && std::u16string((const char16_t*)name) == *gFailName) {
    if (gFailCount > 0) --gFailCount;
    return gFailStatus;
  }
  return gRealSet(name, guid, a, s, d);
}

// Points the library's global tables at a simulated platform and puts FailingSet in front of its
// variable store. The helpers read the store directly, so the checks do not depend on the library
// under test.
class BootManagerRandom : public ::testing::Test {
 protected:
  BootManagerRandom() {
    gST = p.SystemTable();
    gBS = p.BootServices();
    gRT = p.RuntimeServices();
    // Must be saved before the next line replaces the entry, or FailingSet would end up calling
    // itself.
    gRealSet = p.RuntimeServices()->SetVariable;
    p.RuntimeServices()->SetVariable = FailingSet;
  }
  // This body runs before the member p is destroyed, so the services table can still be written
  // here.
  ~BootManagerRandom() override {
    p.RuntimeServices()->SetVariable = gRealSet;
    gFailName = nullptr;
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
  }
  const sim::VariableStore::Variable* Var(const std::u16string& n) {
    return p.Variables().Find(n, gEfiGlobalVariableGuid);
  }
  // Copies names and data, so later writes do not alter an earlier snapshot. Attributes and GUIDs
  // are left out and therefore not compared.
  std::map<std::u16string, std::vector<uint8_t>> Snapshot() {
    std::map<std::u16string, std::vector<uint8_t>> m;
    for (const auto& v : p.Variables().All()) m[v.name] = v.data;
    return m;
  }
  // Reads little-endian pairs and ignores an odd last byte: {1, 0, 2} gives just the number 1.
  static std::vector<uint16_t> Numbers(const std::vector<uint8_t>& d) {
    std::vector<uint16_t> out;
    for (size_t i = 0; i + 1 < d.size(); i += 2) out.push_back((uint16_t)(d[i] | (d[i + 1] << 8)));
    return out;
  }
  static std::vector<uint8_t> Bytes(const std::vector<uint16_t>& n) {
    std::vector<uint8_t> out;
    for (uint16_t x : n) {
      out.push_back((uint8_t)x);
      out.push_back((uint8_t)(x >> 8));
    }
    return out;
  }
  sim::Platform p;
};

// Each run fills an empty store, then applies one to four operations to it in turn, so later steps
// start from what earlier ones left. Each step takes a snapshot, works out the expected result
// from it, calls the library and compares. The loops stop at the first failure, so the reported
// run is the one that broke.
TEST_F(BootManagerRandom, OperationsKeepEveryValidOptionAndTheOrderConsistent) {
  Rng r(Env("FUZZ_SEED", 777));
  const uint64_t iters = Env("FUZZ_ITERS", 600);
  uint64_t gets = 0, adds = 0, addok = 0, dels = 0, dropped_total = 0, returned_total = 0;
  for (uint64_t it = 0; it < iters && !HasFailure(); ++it) {
    p.Variables().Clear();
    // Numbers in play.
    std::vector<uint16_t> pool;
    // Most numbers are below 12, so duplicates and clashes with the numbers that an add assigns
    // are common.
    for (uint32_t i = 0, n = (uint32_t)r.U(12); i < n; ++i)
      pool.push_back(r.P(0.8) ? (uint16_t)r.U(12) : (uint16_t)r.W());
    for (uint16_t n : pool) {
      if (r.P(0.2)) continue;  // missing variable
      std::vector<uint8_t> v = Stored(r.W(), RandomDescription(r), RandomPath(r),
                                      r.P(0.3) ? std::vector<uint8_t>(r.U(9), 0xAB) : std::vector<uint8_t>{});
      if (r.P(0.4)) v = Mutate(r, v);
      // One name in twenty gets lower-case digits, which the order's numbers do not lead to when
      // names are built in upper case.
      p.Variables().Preload(Name(n, r.P(0.05)), gEfiGlobalVariableGuid, kNvBsRt, v);
    }
    // Unrelated variables that must never change.
    p.Variables().Preload(u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, {1, 0});
    p.Variables().Preload(u"Boot0001", gEfiGlobalVariableGuid, kNvBsRt, Stored(1, u"OS", RandomPath(r), {}));
    // The order.
    if (r.P(0.9)) {
      std::vector<uint16_t> order;
      // About 3 runs in 100 use 2000 to 4999 entries; the others use 0 to 13.
      const uint32_t n = r.P(0.03) ? 2000 + (uint32_t)r.U(3000) : (uint32_t)r.U(14);
      for (uint32_t i = 0; i < n; ++i)
        order.push_back(!pool.empty() && r.P(0.85) ? pool[r.U(pool.size())] : (uint16_t)r.U(n > 100 ? 65536 : 16));
      std::vector<uint8_t> bytes = Bytes(order);
      if (r.P(0.15)) bytes.push_back((uint8_t)r.W());  // odd size
      // A variable of size 0 cannot exist in a store.
      if (!bytes.empty()) p.Variables().Preload(u"SysPrepOrder", gEfiGlobalVariableGuid, kNvBsRt, bytes);
    }

    for (uint32_t step = 0, steps = 1 + (uint32_t)r.U(4); step < steps && !HasFailure(); ++step) {
      auto before = Snapshot();
      const bool had_order = before.count(u"SysPrepOrder") != 0;
      // The test of had_order keeps operator[] from inserting an empty SysPrepOrder into before,
      // which would spoil the later comparisons of whole snapshots.
      const std::vector<uint8_t> order_bytes = had_order ? before[u"SysPrepOrder"] : std::vector<uint8_t>{};
      const std::vector<uint16_t> order = Numbers(order_bytes);
      std::u16string fail_name;
      gFailName = nullptr;
      gFailCount = 0;
      if (r.P(0.15)) {
        fail_name = r.P(0.5) ? u"SysPrepOrder" : Name((uint16_t)r.U(16));
        gFailName = &fail_name;
        // With 1 only the next write of that name fails, so a second try or a rollback can
        // succeed; with -1 each write of it fails during this step.
        gFailCount = r.P(0.5) ? 1 : -1;
        gFailStatus = r.P(0.5) ? EFI_DEVICE_ERROR : EFI_OUT_OF_RESOURCES;
      }
      const uint64_t kind = r.U(3);
      if (kind == 0) {
        ++gets;
        // Expected: valid listed options in order; the rest dropped when any is dropped.
        std::vector<uint16_t> valid, kept;
        // Bad numbers are remembered so that a repeat is treated alike, while repeats of a valid
        // number are kept. Order {3, 5, 3} with SysPrep0005 missing expects {3, 3} returned and 5
        // dropped.
        std::set<uint16_t> invalid;
        for (uint16_t n : order) {
          const auto* v = Var(Name(n));
          bool ok = v != nullptr && sim::ParseLoadOption(v->data).has_value() && !invalid.count(n);
          if (ok) {
            valid.push_back(n);
            kept.push_back(n);
          } else
            invalid.insert(n);
        }
        // Starts at a value that must be overwritten, so a call that returns no options still has
        // to set the count to 0.
        UINTN count = 99;
        EFI_BOOT_MANAGER_LOAD_OPTION* opts = EfiBootManagerGetLoadOptions(&count, LoadOptionTypeSysPrep);
        // This has to stop the test on a mismatch, because the loop below indexes valid by count.
        ASSERT_EQ(count, valid.size()) << "iter " << it;
        for (UINTN i = 0; i < count; ++i) {
          EXPECT_EQ(opts[i].OptionNumber, valid[i]) << "iter " << it;
          auto view = sim::ParseLoadOption(before[Name(valid[i])]);
          EXPECT_EQ(std::u16string((const char16_t*)opts[i].Description), view->description) << "iter " << it;
        }
        returned_total += count;
        if (opts) EfiBootManagerFreeLoadOptions(opts, count);
        auto after = Snapshot();
        // Valid listed options untouched; other variables untouched except dropped ones.
        for (const auto& [name, data] : before) {
          bool dropped = false;
          for (uint16_t n : invalid)
            if (name == Name(n)) dropped = true;
          if (name == u"SysPrepOrder") continue;
          if (dropped) {
            // With an injected fault the deletion itself may have failed, so a malformed variable
            // may then remain.
            if (gFailName == nullptr) EXPECT_EQ(after.count(name), 0u) << "iter " << it << " malformed kept";
            continue;
          }
          ASSERT_EQ(after.count(name), 1u) << "iter " << it << " lost " << sim::Narrow(name);
          EXPECT_EQ(after[name], data) << "iter " << it << " changed " << sim::Narrow(name);
        }
        dropped_total += invalid.size();
        if (gFailName == nullptr) {
          if (invalid.empty()) {
            EXPECT_EQ(after.count(u"SysPrepOrder"), (size_t)had_order);
            // When nothing is dropped the order must stay as it was byte for byte, including an
            // odd last byte.
            if (had_order) EXPECT_EQ(after[u"SysPrepOrder"], order_bytes) << "iter " << it;
          } else if (kept.empty()) {
            EXPECT_EQ(after.count(u"SysPrepOrder"), 0u) << "iter " << it;
          } else if (order_bytes.size() <= 0xFF00) {
            EXPECT_EQ(Numbers(after[u"SysPrepOrder"]), kept) << "iter " << it;
            // Numbers hides an odd last byte, so the size is checked on its own: a rewritten order
            // holds whole entries only.
            EXPECT_EQ(after[u"SysPrepOrder"].size() % 2, 0u);
          }
        }
      } else if (kind == 1) {
        ++adds;
        const bool assign = r.P(0.8);
        const uint16_t explicit_number = (uint16_t)r.U(16);
        // Covers the front, places up to one past the end of the list, and arbitrary large values
        // that have to be clamped.
        UINTN position = r.P(0.6) ? 0 : (r.P(0.5) ? r.U(order.size() + 2) : (UINTN)r.W());
        std::vector<uint8_t> path = RandomPath(r);
        std::u16string desc = RandomDescription(r);
        EFI_BOOT_MANAGER_LOAD_OPTION option;
        ASSERT_EQ(EfiBootManagerInitializeLoadOption(&option, assign ? LoadOptionNumberUnassigned : explicit_number,
                                                     LoadOptionTypeSysPrep, 0x0B, (const CHAR16*)desc.c_str(),
                                                     (const EFI_DEVICE_PATH_PROTOCOL*)path.data(), nullptr, 0),
                  EFI_SUCCESS);
        // Only listed numbers count as taken. Order {0, 1, 3} expects 2, even if an unlisted
        // SysPrep0002 exists, which the add then replaces.
        std::set<uint16_t> used(order.begin(), order.end());
        UINTN expect_number = explicit_number;
        if (assign) {
          // One above the 16-bit range, meaning that no number is free.
          expect_number = 0x10000;
          for (uint32_t x = 0; x < 0x10000; ++x)
            if (!used.count((uint16_t)x)) {
              expect_number = x;
              break;
            }
        }
        EFI_STATUS s = EfiBootManagerAddLoadOptionVariable(&option, position);
        auto after = Snapshot();
        if (expect_number == 0x10000) {
          EXPECT_EQ(s, EFI_OUT_OF_RESOURCES) << "iter " << it;
          EXPECT_EQ(after, before) << "iter " << it;
        } else if (s == EFI_SUCCESS) {
          ++addok;
          EXPECT_EQ(option.OptionNumber, expect_number) << "iter " << it;
          std::vector<uint16_t> want;
          for (uint16_t n : order)
            if (n != expect_number) want.push_back(n);
          // The number is taken out of the list before it is inserted, so an explicit number that
          // is already listed moves and loses its duplicates. Order {4, 7, 4} with number 4 at
          // position 5 becomes {7} and then, clamped to the end, {7, 4}.
          want.insert(want.begin() + (long)std::min<UINTN>(position, want.size()), (uint16_t)expect_number);
          EXPECT_EQ(Numbers(after[u"SysPrepOrder"]), want) << "iter " << it;
          EXPECT_EQ(after[Name((uint16_t)expect_number)], Stored(0x0B, desc, path, {})) << "iter " << it;
          for (const auto& [name, data] : before) {
            if (name == u"SysPrepOrder" || name == Name((uint16_t)expect_number)) continue;
            // A lost variable fails here too, since operator[] then supplies empty data in place
            // of the old bytes.
            EXPECT_EQ(after[name], data) << "iter " << it << " changed " << sim::Narrow(name);
          }
          // No listed valid option of someone else was overwritten.
          if (assign && before.count(Name((uint16_t)expect_number)) && used.count((uint16_t)expect_number))
            ADD_FAILURE() << "iter " << it << " overwrote a listed option";
        } else {
          // Without a fault only a store that refuses the grown order may fail it.
          if (gFailName == nullptr && (order_bytes.size() + 2 + 26) <= 0x10000)
            ADD_FAILURE() << "iter " << it << " failed without a fault: " << std::hex << s << " order bytes "
                          << std::dec << order_bytes.size() << " had " << had_order << " assign " << assign << " num "
                          << expect_number << " path " << path.size() << " desc " << sim::Narrow(desc);
          // Holds under a lasting fault as well: only one name is blocked, so the other variable
          // can still be put back.
          EXPECT_EQ(after, before) << "iter " << it << " failed add left changes (status " << std::hex << s << ")";
          // The number chosen during a failed add must not stay in the caller's option.
          if (assign) EXPECT_EQ(option.OptionNumber, (UINTN)LoadOptionNumberUnassigned);
        }
        EfiBootManagerFreeLoadOption(&option);
      } else {
        ++dels;
        // Mostly a listed number; otherwise one below 16 that may have neither a variable nor an
        // entry.
        const uint16_t n = r.P(0.8) && !order.empty() ? order[r.U(order.size())] : (uint16_t)r.U(16);
        EFI_STATUS s = EfiBootManagerDeleteLoadOptionVariable(n, LoadOptionTypeSysPrep);
        auto after = Snapshot();
        if (gFailName == nullptr) {
          EXPECT_EQ(after.count(Name(n)), 0u);
          // The status follows the variable, not the order. A listed number without a variable
          // gives EFI_NOT_FOUND, yet its entries must still go: order {2, 5, 2} becomes {5} after
          // deleting 2.
          EXPECT_EQ(s, before.count(Name(n)) ? EFI_SUCCESS : EFI_NOT_FOUND) << "iter " << it;
          std::vector<uint16_t> want;
          for (uint16_t x : order)
            if (x != n) want.push_back(x);
          // Equal sizes mean the number was not listed, so the order must not be rewritten, not
          // even to trim an odd last byte.
          if (want.size() == order.size()) {
            EXPECT_EQ(after.count(u"SysPrepOrder"), (size_t)had_order);
            if (had_order) EXPECT_EQ(after[u"SysPrepOrder"], order_bytes);
          } else if (want.empty()) {
            EXPECT_EQ(after.count(u"SysPrepOrder"), 0u) << "iter " << it;
          } else if (order_bytes.size() <= 0xFF00) {  // a larger one cannot be stored again
            EXPECT_EQ(Numbers(after[u"SysPrepOrder"]), want) << "iter " << it;
          }
        }
        // Checked with a fault as well: a failed deletion may leave its own variable or the order
        // behind, but must not touch others.
        for (const auto& [name, data] : before) {
          if (name == u"SysPrepOrder" || name == Name(n)) continue;
          EXPECT_EQ(after[name], data) << "iter " << it << " changed " << sim::Narrow(name);
        }
      }
      // fail_name ends with this step, so the pointer to it has to be cleared first.
      gFailName = nullptr;
    }
  }
  // The runs reached the interesting states.
  EXPECT_GT(addok, iters / 4);
  EXPECT_GT(returned_total, iters);
  EXPECT_GT(dropped_total, iters / 4);
  EXPECT_GT(gets + dels, iters / 2);
}

}  // namespace
