// Randomised runs of VellmoorBootDriver (fixed seed): entry, Launch, the console protocol
// and ReadyToBoot on random and mutated SysPrepOrder / SysPrep#### / ConIn / BootNext /
// OsIndicationsSupported variables, feature records and volume device paths. Checked
// after every step: other tools' valid options are never lost, changed or unlisted; a
// fresh option of ours is well formed at the front of the order; ReadyToBoot removes one
// option of ours per pending launch; ConIn comes back as the user had it; BootNext and
// OsIndicationsSupported change only as the lock asks. FUZZ_SEED and FUZZ_ITERS override
// the seed and the number of runs.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "tests/setupboot/RandomInput.h"
#include "tests/setupboot/VellmoorFixture.h"

namespace vbtest {
namespace {

using setuprandom::Env;
using setuprandom::Rng;

std::vector<uint8_t> RandomBytes(Rng& r, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = (uint8_t)r.W();
  return v;
}

std::vector<uint8_t> RandomNodes(Rng& r) { return setuprandom::RandomNodes(r, 3, 24, false); }

// The first and third names count as ours in IsVellmoorOption. The others are near misses: one
// letter short, different case, the name not at the start, or unrelated text.
std::u16string RandomDescription(Rng& r) {
  static const char16_t* kBases[] = {u"VellmoorBoot", u"VellmoorBoo",      u"VellmoorBootX", u"Other tool", u"",
                                     u"vellmoorboot", u"Tool VellmoorBoot"};
  return kBases[r.U(7)];
}

std::vector<uint8_t> Mutate(Rng& r, std::vector<uint8_t> v) {
  switch (r.U(6)) {
    case 0:
      v.resize(r.U(v.size() + 1));
      break;
    case 1:
      v.push_back((uint8_t)r.W());
      break;
    case 2:
      // Bytes 4-5 hold the path length, so the header may now disagree with the real path size.
      if (v.size() >= 6) {
        uint16_t l = (uint16_t)r.W();
        std::memcpy(&v[4], &l, 2);
      }
      break;
    case 3: {
      // Keeps the six header bytes and fills the rest with nonzero bytes, so the description has
      // no terminator.
      std::vector<uint8_t> x(v.begin(), v.begin() + std::min<size_t>(6, v.size()));
      for (size_t i = 0, n = r.U(30); i < n; ++i) x.push_back((uint8_t)(0x41 + r.U(20)));
      v = x;
      break;
    }
    case 4:
      // In an option built by StoredOption this is the type byte of the end node, 0x7F.
      if (v.size() >= 4) v[v.size() - 4] = (uint8_t)r.W();
      break;
    default:
      for (size_t i = 0, n = 1 + r.U(4); i < n && !v.empty(); ++i) v[r.U(v.size())] = (uint8_t)r.W();
      break;
  }
  return v;
}

// Makes the fixture usable as a local object: TestBody is pure virtual in gtest and needs a body,
// and the using lines open the protected members to the test and to OursListed.
struct FuzzRun : VellmoorTest {
  void TestBody() override {}
  using VellmoorTest::AddConsoleOut;
  using VellmoorTest::AddVolume;
  using VellmoorTest::AsImage;
  using VellmoorTest::Console;
  using VellmoorTest::feature;
  using VellmoorTest::Launch;
  using VellmoorTest::Option;
  using VellmoorTest::Order;
  using VellmoorTest::p;
  using VellmoorTest::Preload;
  using VellmoorTest::ReadyToBoot;
  using VellmoorTest::Start;
  using VellmoorTest::Var;
  using VellmoorTest::volumes;
};

// A prefix match, so "VellmoorBootX" is ours while "Tool VellmoorBoot" is not.
bool IsVellmoorOption(const sim::LoadOptionView& v) {
  return v.description.compare(0, 12, u"VellmoorBoot") == 0 && v.description.size() >= 12;
}

// Distinct valid options of ours listed in the order.
size_t OursListed(FuzzRun& t) {
  // A set, because the random order may list the same number twice.
  std::set<uint16_t> seen;
  for (uint16_t n : t.Order()) {
    auto v = t.Option(n);
    if (v && IsVellmoorOption(*v)) seen.insert(n);
  }
  return seen.size();
}

TEST(VellmoorRandom, OtherOptionsSurviveAndOurOptionComesAndGoes) {
  Rng r(Env("FUZZ_SEED", 4242));
  const uint64_t iters = Env("FUZZ_ITERS", 400);
  uint64_t created = 0, rtb = 0;
  // Stops at the first failing run. All runs draw from one generator, so replaying run N needs the
  // same seed and the runs before it.
  for (uint64_t it = 0; it < iters && !::testing::Test::HasFailure(); ++it) {
    FuzzRun t;
    // Volumes.
    for (uint32_t i = 0, n = (uint32_t)r.U(4); i < n; ++i) {
      EFI_GUID g = kFvA;
      // Only the last GUID byte differs, which gives each volume of a run its own name.
      g.Data4[7] = (uint8_t)i;
      auto kind = (sim::FirmwareVolumeConfig::Path)r.U(4);
      if (kind == sim::FirmwareVolumeConfig::Path::kCustom) {
        std::vector<uint8_t> path = RandomNodes(r);
        // A node header alone takes 4 bytes, so a walk that trusts such a length would land inside
        // the node, or at 0 not move at all.
        if (r.P(0.4) && !path.empty()) path[2] = (uint8_t)r.U(4);  // a first node of length 0..3
        path.insert(path.end(), {0x7F, (uint8_t)(r.P(0.8) ? 0xFF : 0x01), 4, 0});
        // Subtype 0x01 ends only one path instance, so the closing end node is added after it: 7F
        // 01 04 00 7F FF 04 00.
        if (path.back() != 0 || path[path.size() - 3] == 0x01) path.insert(path.end(), {0x7F, 0xFF, 4, 0});
        sim::FirmwareVolumeConfig c;
        c.name = g;
        c.path = kind;
        c.custom_path = path;
        c.files.push_back(sim::FvFile::Pe32(gVellmoorAppFileGuid, {'M', 'Z', 0, 0}));
        if (r.P(0.3)) {
          sim::FvFile raw;
          raw.name = gVellmoorAppFileGuid;
          raw.sections.push_back({0x19, {1, 2, 3}});
          c.files = {raw};
        }
        t.volumes.push_back(std::make_unique<sim::FirmwareVolume>(t.p, c));
      } else {
        t.AddVolume(g, r.P(0.7), kind);
      }
    }
    // Load options and the order.
    std::vector<uint16_t> pool;
    // Most numbers fall in 0..7, so that duplicates and clashes with the numbers a launch may pick
    // are common.
    for (uint32_t i = 0, n = (uint32_t)r.U(8); i < n; ++i)
      pool.push_back(r.P(0.85) ? (uint16_t)r.U(8) : (uint16_t)r.W());
    for (uint16_t n : pool) {
      // Leaves some numbers without a variable, so the order can point at options that do not
      // exist.
      if (r.P(0.15)) continue;
      std::vector<uint8_t> v = StoredOption(r.W(), RandomDescription(r), RandomNodes(r));
      if (r.P(0.3)) v = Mutate(r, v);
      t.Preload(OptionName(n), v);
    }
    if (r.P(0.85)) {
      std::vector<uint16_t> order;
      for (uint32_t i = 0, n = (uint32_t)r.U(10); i < n; ++i)
        order.push_back(!pool.empty() && r.P(0.85) ? pool[r.U(pool.size())] : (uint16_t)r.U(10));
      std::vector<uint8_t> bytes = U16Bytes(order);
      // An odd byte leaves half an entry at the end, which Order() ignores.
      if (r.P(0.15)) bytes.push_back((uint8_t)r.W());
      if (!bytes.empty()) t.Preload(u"SysPrepOrder", bytes);
    }
    // Other untrusted variables.
    std::optional<std::vector<uint8_t>> conin, bootnext, osind;
    if (r.P(0.7)) {
      conin = RandomBytes(r, 1 + r.U(r.P(0.9) ? 60 : 3000));
      t.Preload(u"ConIn", *conin);
    }
    if (r.P(0.6)) {
      // Sizes run from 1 to 12 to fall on both sides of the 8-byte limit in the checks below.
      bootnext = RandomBytes(r, 1 + r.U(12));
      t.Preload(u"BootNext", *bootnext);
    }
    if (r.P(0.7)) {
      osind = RandomBytes(r, 1 + r.U(12));
      // 0x06 is boot-service plus runtime access without the non-volatile bit; the launch check
      // expects the same attributes after a rewrite.
      t.Preload(u"OsIndicationsSupported", *osind, 0x06);
    }
    std::optional<std::array<uint8_t, PLATFORM_FEATURE_RECORD_SIZE>> record;
    if (r.P(0.7)) {
      std::array<uint8_t, PLATFORM_FEATURE_RECORD_SIZE> rec{};
      for (auto& b : rec) b = (uint8_t)r.W();
      // Sets both top bits of byte 7 in at least half of the records; the BootNext check below
      // depends on them.
      if (r.P(0.5)) rec[7] |= 0xC0;
      record = rec;
      if (r.P(0.8)) t.feature.Publish(rec);
    }
    if (r.P(0.5)) t.AddConsoleOut({{800, 600}, {1024, 768}}, (UINT32)r.U(2), {{80, 25}, {100, 31}}, (INT32)r.U(2));

    // Other tools' valid options listed in the order: they must survive everything.
    std::map<uint16_t, std::vector<uint8_t>> others;
    // The baseline is copied before Start, so changes made by the entry are caught too. Options
    // that do not parse are left out, and nothing is claimed about them.
    for (uint16_t n : t.Order()) {
      const auto* v = t.Var(OptionName(n));
      if (v == nullptr) continue;
      auto view = sim::ParseLoadOption(v->data);
      if (view && !IsVellmoorOption(*view)) others[n] = v->data;
    }

    const bool boot_next_present = bootnext.has_value();
    ASSERT_EQ(t.Start(), EFI_SUCCESS) << "iter " << it;
    if (boot_next_present) {
      // BootNext goes only if a record is published, both top bits of its byte 7 are set and the
      // variable has at most 8 bytes. With 0xC5 and 2 bytes it is deleted; with 0x85, or with 9
      // bytes, it stays.
      const bool should_go = t.feature.Installed() && record && ((*record)[7] & 0xC0) == 0xC0 && bootnext->size() <= 8;
      EXPECT_EQ(t.Var(u"BootNext") == nullptr, should_go) << "iter " << it;
    }
    if (r.P(0.3) && record) t.feature.Publish(*record);

    // Counts launches with bit 0x40 since the last ReadyToBoot, whether or not they produced an
    // option.
    size_t pending = 0;
    // The user's ConIn as the first disable since the last restore found it.
    bool disabled = false;
    std::optional<std::vector<uint8_t>> user_conin;
    bool fresh_disable = false, unknown = false;
    // Must run before the disabling call, while ConIn still holds the user's value. A second
    // disable without a restore keeps the first snapshot, since ConIn may already hold the
    // driver's value by then.
    auto NoteDisable = [&] {
      fresh_disable = !disabled;
      if (disabled) return;
      disabled = true;
      if (const auto* v = t.Var(u"ConIn"))
        user_conin = v->data;
      else
        user_conin.reset();
    };
    // A disable under injected allocation failures may have failed and left ConIn alone.
    auto AfterDisable = [&](bool with_faults) {
      if (!fresh_disable || !with_faults) return;
      const std::vector<uint8_t> empty = {0x7F, 0xFF, 4, 0};
      const auto* v = t.Var(u"ConIn");
      // The user's value equals what a disable writes, so success and refusal look the same, and a
      // later failed restore is not judged.
      if (user_conin && *user_conin == empty) {
        unknown = true;
      } else if (user_conin && v && v->data == *user_conin) {
        disabled = false;  // refused: nothing saved, nothing written
        user_conin.reset();
      }
    };
    bool injected = false;
    for (uint32_t step = 0, steps = 1 + (uint32_t)r.U(5); step < steps && !::testing::Test::HasFailure(); ++step) {
      switch (r.U(4)) {
        case 0:
        case 1: {
          const UINT32 enable = r.P(0.85) ? 1 + (UINT32)r.U(3) : 0;
          // Mostly sets bit 0x40, half of the time with 0x80 as well, over random low bits; the
          // remaining draws are fully random and may lack 0x40.
          const UINT8 flags = (UINT8)(r.P(0.8) ? (r.P(0.5) ? 0x40 : 0xC0) | (r.W() & 0x3F) : r.W());
          if (r.P(0.1)) {
            // A launch may now fail partway, so the exact count at the next ReadyToBoot is
            // skipped.
            t.p.Memory().FailNextAllocations((uint32_t)(1 + r.U(2)));
            injected = true;
          }
          if (flags & 0x40) ++pending;
          if ((flags & 0xC0) == 0xC0) NoteDisable();
          const auto before = t.Order();
          const auto* os_var = t.Var(u"OsIndicationsSupported");
          const std::optional<std::vector<uint8_t>> os_before = os_var ? std::optional(os_var->data) : std::nullopt;
          EFI_STATUS s = t.Launch(enable, flags, (UINT8)r.W());
          if ((flags & 0xC0) == 0xC0 && os_before) {
            const auto* now = t.Var(u"OsIndicationsSupported");
            ASSERT_NE(now, nullptr) << "iter " << it;
            // With at most 8 bytes and bit 0 set, the value is widened to 8 bytes and the bit
            // cleared: 03 10 becomes 02 10 00 00 00 00 00 00. Longer values, or those with bit 0
            // clear, must stay as they were.
            if (os_before->size() <= 8 && ((*os_before)[0] & 1) != 0) {
              std::vector<uint8_t> want = *os_before;
              want.resize(8, 0);
              want[0] &= 0xFE;
              EXPECT_EQ(now->data, want) << "iter " << it;
              EXPECT_EQ(now->attributes, 0x06u);
            } else {
              EXPECT_EQ(now->data, *os_before) << "iter " << it;
            }
          }
          if ((flags & 0xC0) == 0xC0) AfterDisable(true);
          (void)s;
          // Without bit 0x40 the launch must be refused and leave the order alone. The break
          // leaves only the switch, so the check of other tools' options still runs.
          if ((flags & 0x40) == 0) {
            EXPECT_EQ(s, EFI_UNSUPPORTED);
            EXPECT_EQ(t.Order(), before) << "iter " << it;
            break;
          }
          const auto order = t.Order();
          // Whatever the order holds now: its first Vellmoor entry (if the launch made one)
          // is a well-formed option of ours at position 0.
          if (!order.empty()) {
            auto first = t.Option(order[0]);
            // Only a number that was not listed before is judged; an older entry at the front may
            // be preloaded, mutated data.
            const bool fresh = std::find(before.begin(), before.end(), order[0]) == before.end();
            if (first && IsVellmoorOption(*first) && fresh) {
              ++created;
              // 0x0B is active (1), force reconnect (2) and hidden (8).
              EXPECT_EQ(first->attributes, 0x0Bu) << "iter " << it;
              EXPECT_TRUE(first->optional_data.empty());
              ASSERT_GE(first->file_path.size(), 24u);
              // The path must end with a 20-byte firmware file node and a 4-byte end node, so the
              // file node starts 24 bytes from the end, after the volume's own path. Its GUID
              // follows the 4-byte header.
              const uint8_t* node = first->file_path.data() + first->file_path.size() - 24;
              EXPECT_EQ(node[0], 4);
              EXPECT_EQ(node[1], 6);
              EXPECT_EQ(std::memcmp(node + 4, &gVellmoorAppFileGuid, 16), 0) << "iter " << it;
            }
          }
          break;
        }
        case 2: {
          ++rtb;
          const size_t ours_before = OursListed(t);
          t.ReadyToBoot();
          if (!injected) {
            // Preloaded options of ours count too. The minimum keeps the subtraction from wrapping
            // when launches outnumber options: 3 listed and 2 pending leave 1, while 1 listed and
            // 4 pending leave 0.
            const size_t want = ours_before - std::min<size_t>(ours_before, pending);
            EXPECT_EQ(OursListed(t), want) << "iter " << it << " pending " << pending;
          }
          pending = 0;
          injected = false;
          break;
        }
        default: {
          VELLMOOR_CONSOLE_PROTOCOL* c = t.Console();
          if (c == nullptr) break;
          // An earlier Launch may have disabled input already. The snapshot then stays the older
          // one, and the restore below must bring that value back.
          NoteDisable();
          t.AsImage([&] { return c->DisableConsoleInput(); });
          // Allocation failures injected for an earlier Launch may still be waiting and hit this
          // disable, so a refusal is possible here too.
          AfterDisable(true);
          EFI_STATUS rs = t.AsImage([&] { return c->RestoreConsoleInput(); });
          if (rs == EFI_SUCCESS) {
            ASSERT_TRUE(user_conin.has_value()) << "iter " << it << " restored without a saved ConIn";
            EXPECT_EQ(t.Var(u"ConIn")->data, *user_conin) << "iter " << it;
          } else if (!unknown) {
            // A restore may fail only when there was no user ConIn to put back.
            EXPECT_FALSE(user_conin.has_value()) << "iter " << it << " restore failed: " << std::hex << rs;
          }
          // The bookkeeping starts over whatever the restore returned, so the next disable takes a
          // new snapshot.
          disabled = false;
          unknown = false;
          user_conin.reset();
          if (r.P(0.3)) t.AsImage([&] { return c->SetSetupConsoleMode(); });
          break;
        }
      }
      // Other tools' options: never lost, never changed, still listed.
      const auto order = t.Order();
      // Position is not compared, only membership, because a launch puts its own option in front.
      std::set<uint16_t> listed(order.begin(), order.end());
      for (const auto& [n, data] : others) {
        const auto* v = t.Var(OptionName(n));
        ASSERT_NE(v, nullptr) << "iter " << it << " lost option " << n;
        EXPECT_EQ(v->data, data) << "iter " << it << " changed option " << n;
        EXPECT_TRUE(listed.count(n)) << "iter " << it << " unlisted option " << n;
      }
    }
    // When the last entry goes, the variable itself must go; an empty order must not remain.
    if (const auto* v = t.Var(u"SysPrepOrder")) EXPECT_FALSE(v->data.empty());
  }
  // The runs reached the interesting states.
  EXPECT_GT(created, iters / 20);
  // With the default 400 runs this asks for more than 100 ReadyToBoot steps, and the line above
  // for more than 20 new options, so generators that stop reaching these paths make the test fail.
  EXPECT_GT(rtb, iters / 4);
}

}  // namespace
}  // namespace vbtest
