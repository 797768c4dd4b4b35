// VellmoorBootDriver with an allocation failing at every place its main paths allocate:
// the entry, the feature-record notification, each member of the control and console
// protocols and the ReadyToBoot notifications. Each path runs on a fresh platform with
// the k-th allocation failing, for every k until a run makes no more allocations, and
// must not crash, leak pool, lose another load option or the user's ConIn, nor report
// success for what it did not do.
#include <algorithm>

#include "tests/common/AllocationWalk.h"
#include "tests/setupboot/VellmoorFixture.h"

namespace vbtest {
namespace {

const std::vector<uint8_t> kOptionNodes = {4, 6, 20, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::vector<uint8_t> kOtherOption = StoredOption(1, u"Other tool", kOptionNodes);
const std::vector<uint8_t> kThirdOption = StoredOption(1, u"Third", kOptionNodes);
const std::vector<uint8_t> kUserConIn = {2, 1, 0x0C, 0, 0xD0, 0x41, 3, 0x0A, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0};
const std::vector<uint8_t> kEmptyConIn = {0x7F, 0xFF, 4, 0};

// One platform for one run: a volume without the application in front of the one with
// it, a Vellmoor option between two others, the user's ConIn, a console whose graphics
// mode must be switched, a USB keyboard.
class World : public VellmoorTest {
 public:
  World() {
    AddVolume(kFvB, false);
    AddVolume(kFvA);
    Preload(OptionName(0), kOtherOption);
    PreloadOption(1, u"VellmoorBoot");
    Preload(OptionName(2), kThirdOption);
    PreloadOrder({0, 1, 2});
    Preload(u"ConIn", kUserConIn);
    AddConsoleOut({{1024, 768}, {800, 600}}, 0, {{80, 25}, {100, 31}}, 1);
    consoles.AddKeyboard({.usb = true, .toggle_state = 0x82});
  }
  void TestBody() override {}
  using VellmoorTest::Console;
  using VellmoorTest::control;
  using VellmoorTest::feature;
  using VellmoorTest::gop;
  using VellmoorTest::image_handle;
  using VellmoorTest::p;
  using VellmoorTest::Preload;
  using VellmoorTest::ReadyToBoot;
  using VellmoorTest::Var;

  EFI_STATUS StartDriver() { return Start(); }
  EFI_STATUS LaunchWith(UINT8 flags) { return Launch(1, flags); }
  template <typename F>
  EFI_STATUS ConsoleCall(F member) {
    VELLMOOR_CONSOLE_PROTOCOL* console = Console();
    if (console == nullptr) return EFI_NOT_STARTED;
    return AsImage([&] { return (console->*member)(); });
  }
  std::vector<uint8_t> ConIn() {
    const auto* v = Var(u"ConIn");
    return v != nullptr ? v->data : std::vector<uint8_t>{};
  }
  // The load options listed in SysPrepOrder that name the Vellmoor description.
  size_t VellmoorOptions() {
    size_t n = 0;
    for (uint16_t number : Order()) {
      auto option = Option(number);
      if (option && option->description.rfind(u"VellmoorBoot", 0) == 0) ++n;
    }
    return n;
  }

  // What holds after every run, whatever failed: the other options are kept, in their
  // order, every listed option parses, and at most one Vellmoor option is listed.
  void CheckOptions() {
    ASSERT_NE(Var(OptionName(0)), nullptr);
    ASSERT_NE(Var(OptionName(2)), nullptr);
    EXPECT_EQ(Var(OptionName(0))->data, kOtherOption);
    EXPECT_EQ(Var(OptionName(2))->data, kThirdOption);
    std::vector<uint16_t> order = Order();
    auto at = [&](uint16_t n) { return std::find(order.begin(), order.end(), n); };
    ASSERT_NE(at(0), order.end());
    ASSERT_NE(at(2), order.end());
    EXPECT_LT(at(0), at(2));
    // A number may stay listed after its variable was deleted (the boot manager passes
    // over it), but a listed variable is a whole option.
    for (uint16_t n : order) {
      if (Var(OptionName(n)) != nullptr) EXPECT_TRUE(Option(n).has_value()) << "listed " << n;
    }
    EXPECT_LE(VellmoorOptions(), 1u);
  }
  // The user's console input is in ConIn, or held by the driver and put back by a
  // restore.
  void CheckConInKept() {
    if (ConIn() != kUserConIn) {
      EXPECT_EQ(ConsoleCall(&VELLMOOR_CONSOLE_PROTOCOL::RestoreConsoleInput), EFI_SUCCESS);
    }
    EXPECT_EQ(ConIn(), kUserConIn);
  }
};

struct PathCase {
  const char* name;
  void (*setup)(World&);                // runs with memory enough
  EFI_STATUS (*path)(World&);           // runs with the k-th allocation failing
  void (*check)(World&, EFI_STATUS, bool failed);
  bool allocates;                       // the path makes at least one allocation
};

void Started(World& w) { ASSERT_EQ(w.StartDriver(), EFI_SUCCESS); }
void LaunchedUnlocked(World& w) {
  Started(w);
  ASSERT_EQ(w.LaunchWith(0x40), EFI_ALREADY_STARTED);
}
void LaunchedAndSwitched(World& w) {
  LaunchedUnlocked(w);
  ASSERT_EQ(w.ConsoleCall(&VELLMOOR_CONSOLE_PROTOCOL::SetSetupConsoleMode), EFI_SUCCESS);
}

// Failure messages name the case.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

const PathCase kPaths[] = {
    {"Entry",
     [](World& w) {
       w.feature.PublishFlags(0xC0);
       w.Preload(u"BootNext", {0x02, 0x00});
     },
     [](World& w) { return w.StartDriver(); },
     [](World& w, EFI_STATUS status, bool failed) {
       EXPECT_EQ(status, EFI_SUCCESS);
       EXPECT_NE(w.control, nullptr);
       // Without the copy of the feature record the driver does not know the platform
       // is locked: BootNext stays, as with no record at all.
       if (!failed) EXPECT_EQ(w.Var(u"BootNext"), nullptr);
       w.CheckOptions();
     },
     true},
    {"FeatureRecordNotification", Started, [](World& w) { return w.feature.PublishFlags(0xC0); },
     [](World& w, EFI_STATUS status, bool) {
       EXPECT_EQ(status, EFI_SUCCESS);
       w.CheckOptions();
     },
     true},
    {"UnlockedLaunch", Started, [](World& w) { return w.LaunchWith(0x40); },
     [](World& w, EFI_STATUS status, bool failed) {
       EXPECT_EQ(status, EFI_ALREADY_STARTED);
       w.CheckOptions();
       if (!failed) EXPECT_EQ(w.VellmoorOptions(), 1u);
       EXPECT_EQ(w.ConIn(), kUserConIn);
     },
     true},
    {"LockedLaunch", Started, [](World& w) { return w.LaunchWith(0xC0); },
     [](World& w, EFI_STATUS status, bool failed) {
       EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_ABORTED) << status;
       if (!failed) EXPECT_EQ(status, EFI_SUCCESS);
       if (status == EFI_SUCCESS) {
         // Success means every step was done.
         EXPECT_EQ(w.VellmoorOptions(), 1u);
         EXPECT_EQ(w.ConIn(), kEmptyConIn);
         EXPECT_NE(w.Console(), nullptr);
       }
       w.CheckOptions();
       w.CheckConInKept();
     },
     true},
    {"DisableConsoleInput", LaunchedUnlocked,
     [](World& w) { return w.ConsoleCall(&VELLMOOR_CONSOLE_PROTOCOL::DisableConsoleInput); },
     [](World& w, EFI_STATUS status, bool failed) {
       EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_OUT_OF_RESOURCES) << status;
       if (!failed) EXPECT_EQ(status, EFI_SUCCESS);
       if (status == EFI_SUCCESS) EXPECT_EQ(w.ConIn(), kEmptyConIn);
       if (status != EFI_SUCCESS) EXPECT_EQ(w.ConIn(), kUserConIn);
       w.CheckConInKept();
     },
     true},
    {"RestoreConsoleInput",
     [](World& w) {
       LaunchedUnlocked(w);
       ASSERT_EQ(w.ConsoleCall(&VELLMOOR_CONSOLE_PROTOCOL::DisableConsoleInput), EFI_SUCCESS);
     },
     [](World& w) { return w.ConsoleCall(&VELLMOOR_CONSOLE_PROTOCOL::RestoreConsoleInput); },
     [](World& w, EFI_STATUS status, bool) {
       EXPECT_EQ(status, EFI_SUCCESS);
       EXPECT_EQ(w.ConIn(), kUserConIn);
       ASSERT_NE(w.Var(u"VlmToggleState", gVlmToggleStateGuid), nullptr);
     },
     true},
    {"SetSetupConsoleMode", LaunchedUnlocked,
     [](World& w) { return w.ConsoleCall(&VELLMOOR_CONSOLE_PROTOCOL::SetSetupConsoleMode); },
     [](World& w, EFI_STATUS status, bool failed) {
       EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_UNSUPPORTED) << status;
       if (!failed) EXPECT_EQ(status, EFI_SUCCESS);
     },
     true},
    {"ReadyToBoot", LaunchedAndSwitched,
     [](World& w) -> EFI_STATUS {
       w.ReadyToBoot();
       return EFI_SUCCESS;
     },
     [](World& w, EFI_STATUS, bool failed) {
       w.CheckOptions();
       if (!failed) {
         EXPECT_EQ(w.VellmoorOptions(), 0u);
         EXPECT_EQ(w.gop->CurrentMode(), 0u);
       }
       // Only the feature-record notification is left: both ReadyToBoot events closed.
       EXPECT_EQ(w.p.Events().LiveEvents(w.image_handle), 1u);
     },
     true},
    {"MembersThatDoNotAllocate", Started,
     [](World& w) -> EFI_STATUS {
       UINT32 capabilities = 0;
       w.control->GetCapabilities(&capabilities);
       EXPECT_EQ(capabilities, 0x1C0u);
       EXPECT_TRUE(w.control->IsEnabled(0x40));
       return EFI_SUCCESS;
     },
     [](World&, EFI_STATUS, bool) {}, false},
};

class VellmoorAllocationWalk : public ::testing::TestWithParam<PathCase> {};

TEST_P(VellmoorAllocationWalk, EveryAllocationFailingLeavesNoLeakAndLosesNothing) {
  const PathCase& c = GetParam();
  size_t clean_blocks = 0;
  {
    World w;
    c.setup(w);
    ASSERT_FALSE(HasFatalFailure());
    EFI_STATUS status = EFI_NOT_STARTED;
    allocwalk::RunFailing(w.p.Memory(), 0, [&] { status = c.path(w); });
    c.check(w, status, false);
    clean_blocks = w.p.Memory().LivePoolBlocks(w.image_handle);
  }
  const uint64_t allocations = allocwalk::Walk([&](uint64_t k) {
    World w;
    c.setup(w);
    EFI_STATUS status = EFI_NOT_STARTED;
    const bool failed = allocwalk::RunFailing(w.p.Memory(), k, [&] { status = c.path(w); });
    if (!failed) return false;
    c.check(w, status, true);
    EXPECT_LE(w.p.Memory().LivePoolBlocks(w.image_handle), clean_blocks) << "pool left allocated";
    return true;
  });
  EXPECT_EQ(allocations != 0, c.allocates) << allocations << " allocations";
  RecordProperty("allocations", std::to_string(allocations));
}

INSTANTIATE_TEST_SUITE_P(Paths, VellmoorAllocationWalk, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vbtest
