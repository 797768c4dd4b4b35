// VellmoorBootDriver on the virtual platform, driven through its entry, the installed
// control and console protocols, the variables and the ReadyToBoot event group.
#include <algorithm>
#include <cstring>
#include <functional>

#include "sim/inspect/DevicePathText.h"
#include "tests/setupboot/VellmoorFixture.h"

namespace vbtest {
namespace {

// Text of the file node that names the application. An option's path is the volume's path followed
// by this node, so tests join the two with a slash.
const std::string kAppText = "FvFile(658D56F0-4364-4721-B70E-732DDC8A2771)";
const std::string kFvAText = "Fv(8C8CE578-8A3D-4F1C-9935-896185C32DD3)";
const std::string kFvBText = "Fv(8C8CE578-8A3D-4F1C-9935-896185C32DD4)";
// What ConIn holds once a disable has replaced it. Tests compare against it to tell a disabled
// console input from a value the user or the platform wrote.
const std::vector<uint8_t> kEmptyConIn = {0x7F, 0xFF, 0x04, 0x00};

// ---- Entry ---------------------------------------------------------------------------

TEST_F(VellmoorTest, EntryInstallsTheControlProtocolOnTheImageHandle) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(p.Protocols().InterfaceOn(image_handle, gVellmoorControlProtocolGuid), control);
  EXPECT_EQ(control->Revision, 1u);
  EXPECT_EQ(image->SupportState().DxeServices, p.DxeServices());
}

// The revision is lowered before Start, so the entry itself meets the old table. The table
// pointers in the support state must still be null, which shows that the check comes before
// anything is stored or any event is created.
TEST_F(VellmoorTest, EntryBeforeUefi20IsRefusedAndTouchesNothing) {
  p.SetSystemTableRevision(EFI_1_10_SYSTEM_TABLE_REVISION);
  EXPECT_EQ(Start(), EFI_INCOMPATIBLE_VERSION);
  EXPECT_EQ(control, nullptr);
  HOST_SUPPORT_STATE state = image->SupportState();
  EXPECT_EQ(state.SystemTable, nullptr);
  EXPECT_EQ(state.BootServices, nullptr);
  EXPECT_EQ(p.Events().LiveEvents(image_handle), 0u);
}

TEST_F(VellmoorTest, FailedInstallationReturnsTheErrorAndClosesTheNotificationEvent) {
  // The control protocol is already on the handle the image gets: installing it fails.
  static VELLMOOR_CONTROL_PROTOCOL other{};
  // The image is set up by hand instead of through Start, because its handle must already carry
  // the protocol when the entry runs.
  image = std::make_unique<sim::HostImage>(sim::HostImage::PathOf("VellmoorBootDriver"));
  EFI_HANDLE handle = nullptr;
  // A null handle makes the call create a new one, which then serves as the image handle. The same
  // protocol GUID cannot be installed twice on one handle, so the entry's own installation is
  // bound to fail.
  p.Protocols().InstallProtocolInterface(&handle, &gVellmoorControlProtocolGuid, EFI_NATIVE_INTERFACE, &other);
  image_handle = handle;
  EFI_STATUS status = AsImage([&] { return image->Entry()(handle, p.SystemTable()); });
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);  // the installation's own error
  // The feature record was absent, so a notification event was created, then closed.
  EXPECT_EQ(p.Events().LiveEvents(image_handle), 0u);
}

struct BootNextCase {
  std::optional<uint8_t> flags_at_entry;  // feature record byte 7 (none: no record)
  bool boot_next_deleted;
};

class BootNextStep : public VellmoorTest, public ::testing::WithParamInterface<BootNextCase> {};

TEST_P(BootNextStep, RemovesBootNextOnlyWhenTheRecordIsEnabledAndLocked) {
  Preload(u"BootNext", {0x03, 0x00});
  // The record has to be published before Start, because BootNext is dealt with at entry; a later
  // record does not count.
  if (GetParam().flags_at_entry) feature.PublishFlags(*GetParam().flags_at_entry);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Var(u"BootNext") == nullptr, GetParam().boot_next_deleted);
}

// 0xC0 and 0xFF have both bit 6 and bit 7 set and remove the variable. 0x40 and 0x80 have one of
// the two each, so neither bit is enough alone, and a missing record counts as not set.
INSTANTIATE_TEST_SUITE_P(Flags, BootNextStep,
                         ::testing::Values(BootNextCase{0xC0, true}, BootNextCase{0xFF, true},
                                           BootNextCase{0x40, false}, BootNextCase{0x80, false},
                                           BootNextCase{std::nullopt, false}));

// The flags are the ones that otherwise remove BootNext, so the ninth byte alone must be what
// keeps it.
TEST_F(VellmoorTest, BootNextLargerThanEightBytesStays) {
  Preload(u"BootNext", std::vector<uint8_t>(9, 1));
  feature.PublishFlags(0xC0);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_NE(Var(u"BootNext"), nullptr);
}

TEST_F(VellmoorTest, ARecordArrivingAfterTheEntryDoesNotRemoveBootNext) {
  Preload(u"BootNext", {3, 0});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Enabled and locked, which would have removed BootNext had the record been there at entry.
  feature.PublishFlags(0xC0);
  feature.PublishFlags(0xC1);  // a refresh
  EXPECT_NE(Var(u"BootNext"), nullptr);
  // The driver holds one 13-byte copy: the earlier one was released.
  EXPECT_EQ(p.Memory().LivePoolBlocks(image_handle), 1u);
  // The byte total is checked as well as the block count, since a single block of another size
  // would pass the count.
  EXPECT_EQ(p.Memory().LivePoolBytes(image_handle), (size_t)PLATFORM_FEATURE_RECORD_SIZE);
}

// ---- IsEnabled, GetCapabilities ------------------------------------------------------

TEST_F(VellmoorTest, IsEnabledLooksAtBitSixAndGetCapabilitiesOrsInItsBits) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // 0x7F has every bit but the top one and is enabled, while 0x80 has the top one alone and is
  // not, so bit 7 plays no part in the answer.
  const std::pair<UINT8, BOOLEAN> cases[] = {{0x40, TRUE}, {0xC0, TRUE}, {0x80, FALSE}, {0x00, FALSE}, {0x7F, TRUE}};
  for (auto [flags, enabled] : cases) EXPECT_EQ(control->IsEnabled(flags), enabled) << int(flags);
  UINT32 word = 0x00000001;
  control->GetCapabilities(&word);
  // 0x1C1 is the 0x001 passed in plus 0x1C0: the caller's bit survives and bits 6, 7 and 8 are
  // added.
  EXPECT_EQ(word, 0x000001C1u);
  control->GetCapabilities(nullptr);  // refused quietly
}

// ---- Load option ---------------------------------------------------------------------

struct NumberCase {
  // Numbers that are listed and also have an option variable before the launch, in list order.
  std::vector<uint16_t> order_before;
  uint16_t number;
  std::vector<uint16_t> order_after;
};

class OptionNumbers : public VellmoorTest, public ::testing::WithParamInterface<NumberCase> {};

// The number is the lowest one not in use, wherever the gap is, and it goes to the front without
// reordering the rest: {0, 1, 3} takes 2 and becomes {2, 0, 1, 3}.
TEST_P(OptionNumbers, NewOptionTakesTheLowestFreeNumberAtTheFront) {
  for (uint16_t n : GetParam().order_before) PreloadOption(n, u"Other tool");
  // With no numbers the order variable is left absent, not written empty, so the first case covers
  // a platform that has never had one.
  if (!GetParam().order_before.empty()) PreloadOrder(GetParam().order_before);
  AddVolume(kFvA);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // This is the normal result of a launch without the lock bit, not a failure; the option must
  // have been created all the same.
  EXPECT_EQ(Launch(1, 0x40), EFI_ALREADY_STARTED);
  EXPECT_EQ(Order(), GetParam().order_after);
  auto option = Option(GetParam().number);
  ASSERT_TRUE(option.has_value());
  EXPECT_EQ(option->attributes, 0x0Bu);
  EXPECT_EQ(option->description, u"VellmoorBoot");
  EXPECT_EQ(sim::LoadOptionPathText(option->file_path), kFvAText + "/" + kAppText);
  EXPECT_TRUE(option->optional_data.empty());
  EXPECT_EQ(Var(OptionName(GetParam().number))->attributes, kNvBsRt);
}

INSTANTIATE_TEST_SUITE_P(Orders, OptionNumbers,
                         ::testing::Values(NumberCase{{}, 0, {0}}, NumberCase{{0, 1, 3}, 2, {2, 0, 1, 3}},
                                           NumberCase{{0, 1, 2}, 3, {3, 0, 1, 2}},
                                           NumberCase{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10,
                                                      {10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}));

TEST_F(VellmoorTest, NumberTenIsStoredWithUpperCaseDigits) {
  std::vector<uint16_t> order;
  for (uint16_t n = 0; n < 10; ++n) {
    PreloadOption(n, u"Other tool");
    order.push_back(n);
  }
  PreloadOrder(order);
  AddVolume(kFvA);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Launch(1, 0x40);
  // Variable names are case-sensitive, so SysPrep000a would be a different variable. Looking for
  // both spellings shows which one was written.
  EXPECT_NE(Var(u"SysPrep000A"), nullptr);
  EXPECT_EQ(Var(u"SysPrep000a"), nullptr);
}

// kFvB holds the file too but is added after kFvA, so the resulting path must name kFvA: the
// search passes over a volume that does not qualify and stops at the first that does.
TEST_F(VellmoorTest, TheFirstVolumeHoldingThePe32FileWins) {
  AddVolume(kFvC, /*with_app=*/false);  // the file without a PE32 section does not count
  AddVolume(kFvA);
  AddVolume(kFvB);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Launch(1, 0x40);
  auto option = Option(0);
  ASSERT_TRUE(option.has_value());
  EXPECT_EQ(sim::LoadOptionPathText(option->file_path), kFvAText + "/" + kAppText);
  // Every section read handed out by a volume was given back.
  EXPECT_EQ(p.Memory().LivePoolBlocks(image_handle), 0u);
}

// A missing volume path is no reason to give up. The option is still created, and its path starts
// directly with the file node.
TEST_F(VellmoorTest, AVolumeWithoutDevicePathGivesTheFileNodeAlone) {
  AddVolume(kFvA, true, sim::FirmwareVolumeConfig::Path::kNone);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Launch(1, 0x40);
  auto option = Option(0);
  ASSERT_TRUE(option.has_value());
  EXPECT_EQ(sim::LoadOptionPathText(option->file_path), kAppText);
}

enum class NoApp { kNoVolume, kNoPe32Section, kUnparsableVolumePath };

class NoUsableVolume : public VellmoorTest, public ::testing::WithParamInterface<NoApp> {};

// Three different reasons for having no application must look the same from outside: no option, no
// order variable, the usual status, and a console protocol that is still installed.
TEST_P(NoUsableVolume, CreatesNoOptionButStillInstallsTheConsoleProtocol) {
  switch (GetParam()) {
    case NoApp::kNoVolume:
      break;
    case NoApp::kNoPe32Section:
      AddVolume(kFvA, false);
      break;
    case NoApp::kUnparsableVolumePath: {
      sim::FirmwareVolumeConfig cfg;
      cfg.name = kFvA;
      cfg.path = sim::FirmwareVolumeConfig::Path::kCustom;
      cfg.custom_path = {4, 7, 2, 0};  // node shorter than its header, no end node
      // The file itself has a PE32 section, so the volume's path is the one thing that can stop
      // the option from being created.
      cfg.files.push_back(sim::FvFile::Pe32(gVellmoorAppFileGuid, {1}));
      volumes.push_back(std::make_unique<sim::FirmwareVolume>(p, cfg));
      break;
    }
  }
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Launch(1, 0x40), EFI_ALREADY_STARTED);
  EXPECT_EQ(Var(u"SysPrepOrder"), nullptr);
  EXPECT_EQ(Var(u"SysPrep0000"), nullptr);
  EXPECT_NE(Console(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Volumes, NoUsableVolume,
                         ::testing::Values(NoApp::kNoVolume, NoApp::kNoPe32Section, NoApp::kUnparsableVolumePath));

struct DescriptionCase {
  std::u16string description;
  bool deleted;
};

class DescriptionMatch : public VellmoorTest, public ::testing::WithParamInterface<DescriptionCase> {};

// The comparison is a case-sensitive prefix match on the full text. "VellmoorBoot (old)" therefore
// counts as ours, while "VellmoorBoo", one character short, and "vellmoorBoot" do not.
TEST_P(DescriptionMatch, AnOptionIsOursWhenItsDescriptionBeginsWithTheText) {
  PreloadOption(4, GetParam().description);
  PreloadOrder({4});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Enable 0: the earlier option is looked for and deleted, no new one is created.
  Launch(0, 0x40);
  EXPECT_EQ(Var(OptionName(4)) == nullptr, GetParam().deleted);
  // Number 4 was the sole entry, so the order is empty exactly when the option was deleted and its
  // entry removed with it.
  EXPECT_EQ(Order().empty(), GetParam().deleted);
}

INSTANTIATE_TEST_SUITE_P(Descriptions, DescriptionMatch,
                         ::testing::Values(DescriptionCase{u"VellmoorBoot", true},
                                           DescriptionCase{u"VellmoorBoot (old)", true},
                                           DescriptionCase{u"VellmoorBoo", false},
                                           DescriptionCase{u"vellmoorBoot", false},
                                           DescriptionCase{u"XellmoorBoot", false}, DescriptionCase{u"", false}));

// Both descriptions match by prefix. The list order decides, not the number, so 3 goes although 1
// is lower, and the second match stays listed after this launch.
TEST_F(VellmoorTest, OneLaunchDeletesOnlyTheFirstMatchingOptionInOrder) {
  PreloadOption(3, u"VellmoorBoot");
  PreloadOption(1, u"VellmoorBoot2");
  PreloadOrder({3, 1});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Launch(0, 0x40);
  EXPECT_EQ(Var(OptionName(3)), nullptr);
  EXPECT_NE(Var(OptionName(1)), nullptr);
  EXPECT_EQ(Order(), std::vector<uint16_t>{1});
}

// Entries 5 (no variable) and 0 (malformed) are dropped first, which leaves {7}. Only then is 0
// free, so the new option takes it and the order becomes {0, 7}. Choosing the number before the
// cleanup would give another result.
TEST_F(VellmoorTest, StaleOrderEntriesAreRemovedBeforeTheNewNumberIsChosen) {
  PreloadOption(7, u"Other tool");
  Preload(OptionName(0), {1, 0, 0, 0, 4});  // malformed
  // 5 has no variable; the trailing odd byte is no entry.
  std::vector<uint8_t> order = U16Bytes({5, 0, 7});
  // Read as a number, this byte would be half an entry, so the order variable has an odd size of
  // seven bytes.
  order.push_back(0x02);
  Preload(u"SysPrepOrder", order);
  AddVolume(kFvA);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Launch(1, 0x40);
  EXPECT_EQ(Order(), (std::vector<uint16_t>{0, 7}));
  auto option = Option(0);
  ASSERT_TRUE(option.has_value());
  // The malformed variable at number 0 has been overwritten by the new option rather than left
  // beside it.
  EXPECT_EQ(option->description, u"VellmoorBoot");
}

// The second launch deletes the option of the first, which frees number 0 again, so repeated
// launches do not make the order grow.
TEST_F(VellmoorTest, ALaunchReplacesTheEarlierOption) {
  AddVolume(kFvA);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Launch(1, 0x40);
  Launch(1, 0x40);
  EXPECT_EQ(Order(), std::vector<uint16_t>{0});
  // Each launch installs one more console protocol instance on a handle of its own.
  auto consoles_installed = ConsoleProtocols();
  EXPECT_EQ(consoles_installed.size(), 2u);
}

TEST_F(VellmoorTest, AnEarlierOptionThatCannotBeDeletedPreventsTheNewOne) {
  PreloadOption(0, u"VellmoorBoot");
  PreloadOrder({0});
  p.Variables().MarkReadOnly(OptionName(0), gEfiGlobalVariableGuid);
  AddVolume(kFvA);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The lock bit is set so that the option's failure shows in the status. An unlocked launch
  // returns EFI_ALREADY_STARTED whether or not an option was created.
  EXPECT_EQ(Launch(1, 0xC0), EFI_ABORTED);
  // Number 1 would be the next free one, as 0 is still taken. Its absence shows that no second
  // option was added beside the one that could not be deleted.
  EXPECT_EQ(Var(u"SysPrep0001"), nullptr);
  // Neither the console protocol nor the lock steps are held back.
  EXPECT_NE(Console(), nullptr);
  EXPECT_EQ(Var(u"ConIn")->data, kEmptyConIn);
}

// Allocation failures anywhere in a launch: the other tools' options stay listed and
// intact, no option variable is left half-written, no pool is left behind, and the next
// launch leaves a clean order (a number whose variable the failed launch had already
// deleted is dropped then).
struct OutOfMemoryCase {
  // Becomes the suffix of the generated test name, so it may hold only letters, digits and
  // underscores.
  const char* what;
  uint64_t failures;  // allocations failed once the sweep point is reached
};

class LaunchOutOfMemory : public VellmoorTest, public ::testing::WithParamInterface<OutOfMemoryCase> {};

// Repeats one launch with the failure point moved on by one allocation each time, until a launch
// runs through without meeting it. Every round checks the state right after the failure and again
// after an undisturbed launch.
TEST_P(LaunchOutOfMemory, LeavesNoHalfWrittenOrderAndLosesNoOtherOption) {
  AddVolume(kFvA);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The stored bytes are kept so that the foreign options can be compared byte for byte after each
  // launch, not just parsed.
  const std::vector<uint8_t> other = StoredOption(1, u"Other tool", {4, 6, 20, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  const std::vector<uint8_t> third = StoredOption(1, u"Third", {4, 6, 20, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  bool completed = false;
  for (uint64_t skip = 0; skip < 200 && !completed; ++skip) {
    // Each round starts from the same variables. Our option sits between two foreign ones, so
    // removing it has to close a gap in the middle of the order and not merely cut an end.
    p.Variables().Clear();
    Preload(OptionName(0), other);
    PreloadOption(1, u"VellmoorBoot");
    Preload(OptionName(2), third);
    PreloadOrder({0, 1, 2});
    // The failure counter runs on over all rounds, so its value before the launch is noted and
    // compared afterwards.
    const uint64_t injected = p.Memory().InjectedFailures();
    p.Memory().SetFailurePlan({skip, GetParam().failures, sim::MemoryServices::kDefaultFailSites, image_handle});
    EFI_STATUS status = Launch(1, 0xC0);
    // The plan has to be gone before the second launch below, which is expected to succeed.
    p.Memory().ClearFailurePlan();
    // No new injected failure means that the launch made no more than `skip` allocations. If it
    // makes 12, the round with skip 12 is the first to complete, and the sweep ends there.
    completed = p.Memory().InjectedFailures() == injected;
    SCOPED_TRACE("allocation " + std::to_string(skip));
    // In the other rounds the status depends on which allocation failed, so the variables are
    // checked instead.
    if (completed) EXPECT_EQ(status, EFI_SUCCESS);

    ASSERT_NE(Var(OptionName(0)), nullptr);
    ASSERT_NE(Var(OptionName(2)), nullptr);
    EXPECT_EQ(Var(OptionName(0))->data, other);
    EXPECT_EQ(Var(OptionName(2))->data, third);
    std::vector<uint16_t> order = Order();
    // Captures `order` by reference, so after the list is read again below, the same lambda
    // searches the new one.
    auto at = [&](uint16_t n) { return std::find(order.begin(), order.end(), n); };
    ASSERT_NE(at(0), order.end());
    ASSERT_NE(at(2), order.end());
    EXPECT_LT(at(0), at(2));
    for (uint16_t n : order) {
      // Right after a failed launch a listed number may lack its variable, but a variable that is
      // there must parse as a whole option.
      if (Var(OptionName(n)) != nullptr) EXPECT_TRUE(Option(n).has_value()) << "listed " << n;
    }
    EXPECT_EQ(p.Memory().LivePoolBlocks(image_handle), 0u);

    // With memory available again the launch must succeed on whatever the failed one left. From
    // here on every listed number needs a valid option.
    EXPECT_EQ(Launch(1, 0xC0), EFI_SUCCESS);
    order = Order();
    ASSERT_NE(at(0), order.end());
    ASSERT_NE(at(2), order.end());
    EXPECT_LT(at(0), at(2));
    for (uint16_t n : order) EXPECT_TRUE(Option(n).has_value()) << "listed " << n;
  }
  // Without this the loop could end at its limit of 200 and the test would pass without having
  // covered the whole launch.
  EXPECT_TRUE(completed);
}

// "one" lets the launch go on with memory after a single failure, which exercises the paths that
// recover; "all_after" also denies memory to whatever the launch does in response.
INSTANTIATE_TEST_SUITE_P(Failures, LaunchOutOfMemory,
                         ::testing::Values(OutOfMemoryCase{"one", 1}, OutOfMemoryCase{"all_after", UINT64_MAX}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- ReadyToBoot ---------------------------------------------------------------------

sim::Consoles* gWatched;
// Number of console calls logged when the option variable was deleted. These are globals because a
// replacement SetVariable has the firmware's fixed signature and gets no context argument.
size_t gLogAtDelete;
EFI_TPL gTplAtDelete;
EFI_SET_VARIABLE gNextSetVariable;

// Stands in for SetVariable and notes the console log length and the task priority level at the
// deletion. Every call is passed on unchanged, so the driver sees normal results.
EFI_STATUS EFIAPI WatchingSetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                      const VOID* data) {
  // A SetVariable call with size 0 deletes the variable, so the write that creates the option does
  // not match here.
  if (std::u16string((const char16_t*)name) == u"SysPrep0000" && size == 0) {
    gLogAtDelete = gWatched->Log().size();
    gTplAtDelete = gWatched->platform().Events().CurrentTpl();
  }
  return gNextSetVariable(name, guid, attributes, size, data);
}

TEST_F(VellmoorTest, ReadyToBootDeletesTheOptionOnceAndTheEventIsClosed) {
  AddVolume(kFvA);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Launch(1, 0x40);
  ASSERT_NE(Var(u"SysPrep0000"), nullptr);
  ReadyToBoot();
  EXPECT_EQ(Var(u"SysPrep0000"), nullptr);
  EXPECT_EQ(Var(u"SysPrepOrder"), nullptr);
  // An unlocked launch leaves three live events. The console and option events close themselves
  // when they fire.
  EXPECT_EQ(p.Events().LiveEvents(image_handle), 1u);  // only the feature-record notification
  // An option that appears afterwards survives a second signal.
  PreloadOption(0, u"VellmoorBoot");
  PreloadOrder({0});
  ReadyToBoot();
  // With the event closed, the second signal has nothing left to run, so an option created in the
  // meantime is not taken for the one of the launch.
  EXPECT_NE(Var(u"SysPrep0000"), nullptr);
}

TEST_F(VellmoorTest, ReadyToBootRestoresTheConsoleModeBeforeTheOptionIsDeleted) {
  AddVolume(kFvA);
  AddConsoleOut({{1024, 768}, {800, 600}}, 0, {{80, 25}, {100, 31}}, 1);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Launch(1, 0x40);
  ASSERT_EQ(AsImage([&] { return Console()->SetSetupConsoleMode(); }), EFI_SUCCESS);
  // Mode 1 is 800 x 600 here. The switch must really have changed something, or there would be
  // nothing to restore.
  ASSERT_EQ(gop->CurrentMode(), 1u);
  // Drops the calls made by the switch, so that the three entries counted below come from the
  // restore alone.
  consoles.ClearLog();
  TakeWrites();

  // Note how far the console log had got when the option variable was deleted.
  gWatched = &consoles;
  // A value the log cannot reach, so the check for 3 also fails if the deletion is never seen.
  gLogAtDelete = SIZE_MAX;
  gNextSetVariable = p.RuntimeServices()->SetVariable;
  p.RuntimeServices()->SetVariable = WatchingSetVariable;
  ReadyToBoot();
  // Put back before the checks, so the replacement is active for the signal alone.
  p.RuntimeServices()->SetVariable = gNextSetVariable;

  EXPECT_EQ(gop->CurrentMode(), 0u);
  ASSERT_EQ(consoles.Log().size(), 3u);  // graphics mode, attribute, text mode
  // All three restore calls were already in the log when the option was deleted.
  EXPECT_EQ(gLogAtDelete, 3u);
  for (const auto& e : consoles.Log()) EXPECT_EQ(e.tpl, (EFI_TPL)TPL_NOTIFY) << e.call;
  // Both notifications belong to the same signal. Pending ones at TPL_NOTIFY run before those at
  // TPL_CALLBACK, and these levels are what puts the console restore ahead of the deletion.
  EXPECT_EQ(gTplAtDelete, (EFI_TPL)TPL_CALLBACK);
  EXPECT_EQ(Var(u"SysPrep0000"), nullptr);
}

// ---- Launch --------------------------------------------------------------------------

TEST_F(VellmoorTest, LaunchWithoutTheEnableBitDoesNothingButKeepTheValue) {
  AddVolume(kFvA);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // A first, enabled launch is needed to get a console protocol, through which the launch flag can
  // be read later.
  ASSERT_EQ(Launch(1, 0x40, 0x00), EFI_ALREADY_STARTED);
  VELLMOOR_CONSOLE_PROTOCOL* console = Console();
  ASSERT_NE(console, nullptr);
  EXPECT_EQ(console->Revision, 3u);
  EXPECT_TRUE(console->IsAvailable());
  EXPECT_FALSE(console->GetLaunchFlag());
  ReadyToBoot();  // the first launch's events are gone now
  TakeWrites();
  const size_t events = p.Events().LiveEvents(image_handle);

  // None of these has bit 6: 0x80 shows that the lock bit alone does not enable a launch, and 0x3F
  // that the lower bits do not either.
  for (UINT8 flags : {0x00, 0x80, 0x3F}) {
    EXPECT_EQ(Launch(1, flags, 0x01), EFI_UNSUPPORTED) << int(flags);
  }
  // The launch was refused, yet the value given with it was stored and is visible through the
  // protocol installed earlier.
  EXPECT_TRUE(console->GetLaunchFlag());
  // 0xFE has every bit except bit 0, so the flag reads FALSE: bit 0 alone counts, not whether the
  // value is nonzero.
  EXPECT_EQ(Launch(1, 0x00, 0xFE), EFI_UNSUPPORTED);
  EXPECT_FALSE(console->GetLaunchFlag());
  EXPECT_EQ(p.Events().LiveEvents(image_handle), events);
  EXPECT_TRUE(TakeWrites().empty());
  EXPECT_EQ(ConsoleProtocols().size(), 1u);
}

// Both variables start with something the lock steps would change, bit 0 set and a ConIn of its
// own, so any lock step that ran would show.
TEST_F(VellmoorTest, UnlockedLaunchRunsNoLockSteps) {
  Preload(u"OsIndicationsSupported", {1, 0, 0, 0, 0, 0, 0, 0}, 0x06);
  Preload(u"ConIn", {1, 2, 3, 4});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // No application anywhere: still EFI_ALREADY_STARTED.
  EXPECT_EQ(Launch(1, 0x40), EFI_ALREADY_STARTED);
  EXPECT_EQ(Var(u"OsIndicationsSupported")->data[0], 1);
  EXPECT_EQ(Var(u"ConIn")->data, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(pcd.Value(PCD_TOKEN_VELLMOOR_LOCK), 0u);
  EXPECT_EQ(p.Events().LiveEvents(image_handle), 3u);  // feature record, console, option
}

TEST_F(VellmoorTest, LockedLaunchWhereEverythingSucceeds) {
  // Bit 0 is set together with bits 1 and 3. The launch must clear just bit 0, turning 0x0B into
  // 0x0A, and keep the attributes.
  Preload(u"OsIndicationsSupported", {0x0B, 0, 0, 0, 0, 0, 0, 0}, 0x06);
  Preload(u"ConIn", {2, 1, 0x0C, 0, 0xD0, 0x41, 3, 0x0A, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0});
  AddVolume(kFvA);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Time is read from the platform's clock, on which the stall has to appear.
  const uint64_t before = p.Clock().NowNs();
  EXPECT_EQ(Launch(1, 0xC0, 0x01), EFI_SUCCESS);
  EXPECT_GE(p.Clock().NowNs() - before, 100'000'000u);  // the 100 ms stall
  EXPECT_EQ(Order(), std::vector<uint16_t>{0});
  EXPECT_EQ(Var(u"OsIndicationsSupported")->data, (std::vector<uint8_t>{0x0A, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Var(u"OsIndicationsSupported")->attributes, 0x06u);
  EXPECT_EQ(Var(u"ConIn")->data, kEmptyConIn);
  EXPECT_EQ(Var(u"ConIn")->attributes, kNvBsRt);
  EXPECT_EQ(pcd.Value(PCD_TOKEN_VELLMOOR_LOCK), 1u);
  ASSERT_NE(Console(), nullptr);
  EXPECT_TRUE(Console()->GetLaunchFlag());
}

// The first locked launch finds no ConIn; the platform writes one before the second: the
// application's restore gives it back.
TEST_F(VellmoorTest, SecondLockedLaunchKeepsAConInWrittenSinceTheFirst) {
  const std::vector<uint8_t> user_con_in = {2, 1, 0x0C, 0, 0xD0, 0x41, 3, 0x0A, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0};
  AddVolume(kFvA);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Launch(1, 0xC0), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn")->data, kEmptyConIn);
  // Written between the launches, in place of the empty value the first one left. The second
  // launch must save these bytes before it empties ConIn again.
  Preload(u"ConIn", user_con_in);
  EXPECT_EQ(Launch(1, 0xC0), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn")->data, kEmptyConIn);
  VELLMOOR_CONSOLE_PROTOCOL* console = Console();
  ASSERT_NE(console, nullptr);
  EXPECT_EQ(AsImage([&] { return console->RestoreConsoleInput(); }), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn")->data, user_con_in);
}

// Enable 0 still removes the earlier option but creates none, and a locked launch reports that as
// EFI_ABORTED. The lock steps run regardless, as ConIn and the PCD value show.
TEST_F(VellmoorTest, LockedLaunchWithEnableZeroDeletesTheOldOptionAndAborts) {
  PreloadOption(2, u"VellmoorBoot");
  PreloadOrder({2});
  AddVolume(kFvA);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Launch(0, 0xC0), EFI_ABORTED);
  EXPECT_EQ(Var(OptionName(2)), nullptr);
  EXPECT_EQ(Var(u"SysPrepOrder"), nullptr);
  EXPECT_EQ(Var(u"ConIn")->data, kEmptyConIn);
  EXPECT_EQ(pcd.Value(PCD_TOKEN_VELLMOOR_LOCK), 1u);
}

struct OsIndicationsCase {
  // Value before the launch; without one the variable does not exist, and the launch must not
  // create it.
  std::optional<uint64_t> before;
  bool written;
  uint64_t after;
};

class OsIndications : public VellmoorTest, public ::testing::WithParamInterface<OsIndicationsCase> {};

// 0x41 becomes 0x40 because bit 0 is cleared and the rest is kept. With 6 there is nothing to
// clear, so the variable must not be written at all, not even with the same value.
TEST_P(OsIndications, IsRewrittenOnlyWhenBitZeroIsSet) {
  const OsIndicationsCase& c = GetParam();
  if (c.before) {
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), &*c.before, 8);
    Preload(u"OsIndicationsSupported", bytes, 0x06);
  }
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Launch(1, 0xC0);
  auto writes = TakeWrites();
  // A locked launch also writes other variables such as ConIn, so the writes are counted by name.
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "OsIndicationsSupported") > 0, c.written);
  if (c.before) {
    uint64_t after = 0;
    std::memcpy(&after, Var(u"OsIndicationsSupported")->data.data(), 8);
    EXPECT_EQ(after, c.after);
  } else {
    EXPECT_EQ(Var(u"OsIndicationsSupported"), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, OsIndications,
                         ::testing::Values(OsIndicationsCase{1, true, 0}, OsIndicationsCase{6, false, 6},
                                           OsIndicationsCase{0x41, true, 0x40},
                                           OsIndicationsCase{std::nullopt, false, 0}));

TEST_F(VellmoorTest, LaunchBelowUefi20CreatesNoEventsAndNoOption) {
  AddVolume(kFvA);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Lowered after Start, because the entry itself refuses this revision. The launch then has to
  // cope without the events that the console protocol and the option depend on.
  p.SetSystemTableRevision(EFI_1_10_SYSTEM_TABLE_REVISION);
  const size_t events = p.Events().LiveEvents(image_handle);
  EXPECT_EQ(Launch(1, 0x40), EFI_ALREADY_STARTED);
  EXPECT_EQ(Launch(1, 0xC0), EFI_ABORTED);
  EXPECT_EQ(p.Events().LiveEvents(image_handle), events);
  EXPECT_EQ(Var(u"SysPrepOrder"), nullptr);
  EXPECT_EQ(Console(), nullptr);
  EXPECT_EQ(Var(u"ConIn")->data, kEmptyConIn);  // the lock steps still ran
}

// ---- Console input -------------------------------------------------------------------

class ConsoleInput : public VellmoorTest {
 protected:
  // Uses an unlocked launch because it installs the console protocol without touching ConIn. The
  // tests of this class therefore start with no ConIn and no saved copy.
  void SetUp() override {
    ASSERT_EQ(Start(), EFI_SUCCESS);
    ASSERT_EQ(Launch(1, 0x40), EFI_ALREADY_STARTED);
    console = Console();
    ASSERT_NE(console, nullptr);
  }
  EFI_STATUS Disable() { return AsImage([&] { return console->DisableConsoleInput(); }); }
  EFI_STATUS Restore() { return AsImage([&] { return console->RestoreConsoleInput(); }); }
  VELLMOOR_CONSOLE_PROTOCOL* console = nullptr;
  const std::vector<uint8_t> user_con_in = {2, 1, 0x0C, 0, 0xD0, 0x41, 3, 0x0A, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0};
};

TEST_F(ConsoleInput, DisableThenRestoreGivesBackTheExactBytes) {
  Preload(u"ConIn", user_con_in);
  EXPECT_EQ(Disable(), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn")->data, kEmptyConIn);
  EXPECT_EQ(Var(u"ConIn")->attributes, kNvBsRt);
  EXPECT_EQ(Restore(), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn")->data, user_con_in);
  EXPECT_EQ(Var(u"ConIn")->attributes, kNvBsRt);
  TakeWrites();
  // A successful restore uses up the saved copy, so a second one finds nothing to put back and
  // must write nothing.
  EXPECT_EQ(Restore(), EFI_NOT_FOUND);
  EXPECT_TRUE(TakeWrites().empty());  // not even VlmToggleState
}

// If the second disable saved what it found, the copy would become the empty value and the user's
// bytes would be lost. While a copy is held it must not be replaced.
TEST_F(ConsoleInput, ASecondDisableKeepsTheUsersCopy) {
  Preload(u"ConIn", user_con_in);
  EXPECT_EQ(Disable(), EFI_SUCCESS);
  EXPECT_EQ(Disable(), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn")->data, kEmptyConIn);
  EXPECT_EQ(Restore(), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn")->data, user_con_in);
  // After the restore a disable takes a fresh copy.
  Preload(u"ConIn", {9, 9, 9, 9});
  EXPECT_EQ(Disable(), EFI_SUCCESS);
  EXPECT_EQ(Restore(), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn")->data, (std::vector<uint8_t>{9, 9, 9, 9}));
}

EFI_SET_VARIABLE gConInSetVariable;

// Refuses writes to ConIn and passes all others on, so a restore fails at exactly this step.
EFI_STATUS EFIAPI ConInWriteFails(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                  const VOID* data) {
  if (std::u16string((const char16_t*)name) == u"ConIn") return EFI_DEVICE_ERROR;
  return gConInSetVariable(name, guid, attributes, size, data);
}

TEST_F(ConsoleInput, AFailedRestoreKeepsTheCopyForAnotherTry) {
  Preload(u"ConIn", user_con_in);
  ASSERT_EQ(Disable(), EFI_SUCCESS);
  gConInSetVariable = p.RuntimeServices()->SetVariable;
  p.RuntimeServices()->SetVariable = ConInWriteFails;
  EXPECT_EQ(Restore(), EFI_DEVICE_ERROR);
  // SetVariable works again from here on, so the next restore can succeed if the copy was kept.
  p.RuntimeServices()->SetVariable = gConInSetVariable;
  EXPECT_EQ(Var(u"ConIn")->data, kEmptyConIn);
  // Still disabled: a disable in between does not replace the copy with the empty value.
  EXPECT_EQ(Disable(), EFI_SUCCESS);
  EXPECT_EQ(Restore(), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn")->data, user_con_in);
  EXPECT_EQ(Restore(), EFI_NOT_FOUND);
}

// There was nothing to save, so the restore reports EFI_NOT_FOUND. It does not delete the empty
// value to bring back the absent state.
TEST_F(ConsoleInput, AbsentConInBecomesEmptyAndStaysSo) {
  EXPECT_EQ(Disable(), EFI_SUCCESS);
  EXPECT_EQ(Disable(), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn")->data, kEmptyConIn);
  EXPECT_EQ(Restore(), EFI_NOT_FOUND);
  EXPECT_EQ(Var(u"ConIn")->data, kEmptyConIn);
}

// Without a copy held, a disable takes what ConIn holds now: one the platform wrote after
// an earlier disable found none is the user's and comes back at the restore.
TEST_F(ConsoleInput, AConInWrittenAfterADisableThatFoundNoneIsKept) {
  // Finds no ConIn, so it writes the empty value without holding a copy. That is what lets the
  // next disable save the bytes written in between.
  EXPECT_EQ(Disable(), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn")->data, kEmptyConIn);
  Preload(u"ConIn", user_con_in);
  EXPECT_EQ(Disable(), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn")->data, kEmptyConIn);
  EXPECT_EQ(Restore(), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn")->data, user_con_in);
  EXPECT_EQ(Var(u"ConIn")->attributes, kNvBsRt);
  EXPECT_EQ(Restore(), EFI_NOT_FOUND);
}

// The empty value this driver wrote is no user input, also after a restore that had
// nothing to put back; the same bytes found before any disable are the user's.
TEST_F(ConsoleInput, TheDriversOwnEmptyValueIsNotTakenForUserInput) {
  EXPECT_EQ(Disable(), EFI_SUCCESS);
  // This restore has nothing to put back, but it must not make the driver forget that the empty
  // value is its own; otherwise the next disable would save it as user input.
  EXPECT_EQ(Restore(), EFI_NOT_FOUND);
  EXPECT_EQ(Disable(), EFI_SUCCESS);
  TakeWrites();
  EXPECT_EQ(Restore(), EFI_NOT_FOUND);
  EXPECT_TRUE(TakeWrites().empty());
  EXPECT_EQ(Var(u"ConIn")->data, kEmptyConIn);
}

// The bytes equal the driver's empty value but were there before any disable, so they are saved.
// ConIn looks the same either way, so the status and the toggle variable have to show that a real
// restore took place.
TEST_F(ConsoleInput, AnEmptyValueTheUserHadIsPutBack) {
  Preload(u"ConIn", kEmptyConIn);
  EXPECT_EQ(Disable(), EFI_SUCCESS);
  EXPECT_EQ(Restore(), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn")->data, kEmptyConIn);
  EXPECT_NE(Var(u"VlmToggleState", gVlmToggleStateGuid), nullptr);
}

// A ConIn that is there but cannot be copied (no pool for the copy) is not replaced: the
// empty value would take the user's console input with no way back.
TEST_F(ConsoleInput, AConInThatCannotBeCopiedIsLeftInPlace) {
  Preload(u"ConIn", user_con_in);
  TakeWrites();
  // Fails one allocation only, the one for the copy, so the later disable in this test has memory
  // again.
  p.Memory().FailNextAllocations(1);
  EXPECT_EQ(Disable(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Var(u"ConIn")->data, user_con_in);
  EXPECT_TRUE(TakeWrites().empty());
  EXPECT_EQ(Restore(), EFI_NOT_FOUND);
  EXPECT_EQ(Var(u"ConIn")->data, user_con_in);
  // With memory back the next disable saves and empties it as usual.
  EXPECT_EQ(Disable(), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn")->data, kEmptyConIn);
  EXPECT_EQ(Restore(), EFI_SUCCESS);
  EXPECT_EQ(Var(u"ConIn")->data, user_con_in);
}

TEST_F(VellmoorTest, LockedLaunchThatCannotSaveConInLeavesItAndAborts) {
  AddVolume(kFvA);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // An unlocked launch first provides a console protocol that every round can use for the restore,
  // even when the locked launch fails before installing one of its own.
  ASSERT_EQ(Launch(1, 0x40), EFI_ALREADY_STARTED);
  VELLMOOR_CONSOLE_PROTOCOL* console = Console();
  ASSERT_NE(console, nullptr);
  const std::vector<uint8_t> user_con_in = {2, 1, 0x0C, 0, 0xD0, 0x41, 3, 0x0A, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0};
  // Every allocation from some point of the launch on fails, for each point in turn.
  bool completed = false;
  // The failure point moves on by one allocation per round until a launch gets through without
  // reaching it.
  for (uint64_t skip = 0; skip < 200 && !completed; ++skip) {
    SCOPED_TRACE("allocations before the failures: " + std::to_string(skip));
    p.Variables().Clear();
    Preload(u"ConIn", user_con_in);
    const uint64_t injected = p.Memory().InjectedFailures();
    p.Memory().FailAllocationsAfter(skip);
    EFI_STATUS status = Launch(1, 0xC0);
    p.Memory().ClearFailurePlan();
    completed = p.Memory().InjectedFailures() == injected;
    // Two outcomes are allowed: ConIn emptied with a copy to restore, or ConIn untouched and the
    // launch aborted. An emptied ConIn with no copy would fail at the restore. That restore also
    // frees the copy, so the next round begins without one.
    if (Var(u"ConIn")->data == kEmptyConIn) {
      // Emptied only with the user's copy saved: the restore gives it back.
      EXPECT_EQ(AsImage([&] { return console->RestoreConsoleInput(); }), EFI_SUCCESS);
      EXPECT_EQ(Var(u"ConIn")->data, user_con_in);
    } else {
      EXPECT_EQ(status, EFI_ABORTED);
      EXPECT_EQ(Var(u"ConIn")->data, user_con_in);
    }
  }
  EXPECT_TRUE(completed);
}

TEST_F(ConsoleInput, DisableReportsTheWriteStatus) {
  Preload(u"ConIn", user_con_in);
  p.Variables().MarkReadOnly(u"ConIn", gEfiGlobalVariableGuid);
  EXPECT_EQ(Disable(), EFI_WRITE_PROTECTED);
}

// ---- Toggle state --------------------------------------------------------------------

struct ToggleCase {
  const char* what;
  std::vector<sim::KeyboardConfig> keyboards;
  // Expected VlmToggleState byte: the state reported by the deciding keyboard, or 0xC0 if none
  // reported.
  uint8_t variable;
  // Expected state set on every keyboard. It is the variable's byte without bit 6, so 0xC6 is set
  // as 0x86 and 0xC0 as 0x80.
  uint8_t set_state;
};

class ToggleState : public ConsoleInput, public ::testing::WithParamInterface<ToggleCase> {};

TEST_P(ToggleState, TheLastUsbKeyboardDecidesAndEveryKeyboardGetsTheState) {
  for (const auto& k : GetParam().keyboards) consoles.AddKeyboard(k);
  // The restore needs a saved ConIn; with nothing to put back it would not write the toggle
  // variable.
  Preload(u"ConIn", user_con_in);
  ASSERT_EQ(Disable(), EFI_SUCCESS);
  ASSERT_EQ(Restore(), EFI_SUCCESS);
  const auto* v = Var(u"VlmToggleState", gVlmToggleStateGuid);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes, 0x02u);
  EXPECT_EQ(v->data, std::vector<uint8_t>{GetParam().variable});
  for (const auto& k : consoles.Keyboards()) {
    // One call per keyboard over both steps, USB or not: the state is read from USB keyboards but
    // set on all.
    EXPECT_EQ(k->SetStateCalls(), std::vector<EFI_KEY_TOGGLE_STATE>{GetParam().set_state}) << k->Name();
    if (k->Usb()) {
      EXPECT_EQ(k->ReadCalls(), 1u);
      EXPECT_FALSE(k->KeyWaiting());  // a waiting key stroke is consumed
    } else {
      EXPECT_EQ(k->ReadCalls(), 0u);
    }
  }
}

// Without a USB keyboard the state falls back to 0xC0, even though the other keyboard has 0x86. In
// the last case the second keyboard reports nothing without a key, so the 0x82 of the first stays
// in force.
INSTANTIATE_TEST_SUITE_P(
    Keyboards, ToggleState,
    ::testing::Values(
        ToggleCase{"no keyboard", {}, 0xC0, 0x80},
        ToggleCase{"no USB keyboard", {{.usb = false, .toggle_state = 0x86}}, 0xC0, 0x80},
        ToggleCase{"USB num lock", {{.usb = false}, {.usb = true, .toggle_state = 0x82}}, 0x82, 0x82},
        ToggleCase{"exposed bit cleared", {{.usb = true, .toggle_state = 0xC6}}, 0xC6, 0x86},
        ToggleCase{"waiting key", {{.usb = true, .toggle_state = 0x84, .waiting_key = EFI_INPUT_KEY{0, u'a'}}}, 0x84,
                   0x84},
        ToggleCase{"last USB keyboard wins",
                   {{.usb = true, .toggle_state = 0x81}, {.usb = false}, {.usb = true, .toggle_state = 0x84}}, 0x84,
                   0x84},
        ToggleCase{"key data left unwritten",
                   {{.usb = true, .toggle_state = 0x82}, {.usb = true, .toggle_state = 0x87,
                                                          .report_state_without_key = false}},
                   0x82, 0x82}),
    [](const auto& info) {
      std::string n = info.param.what;
      // Test names may not contain spaces.
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

// ---- Console mode --------------------------------------------------------------------

class ConsoleMode : public VellmoorTest {
 protected:
  // Brings the driver up to an installed console protocol with the given modes, then clears both
  // logs so that a test sees just the calls of its own switch.
  void StartWith(std::vector<sim::GraphicsOutput::ModeSize> gop_modes, UINT32 gop_mode,
                 std::vector<sim::TextOutput::ModeSize> text_modes, INT32 text_mode) {
    AddConsoleOut(std::move(gop_modes), gop_mode, std::move(text_modes), text_mode);
    // A second text output that is not the console, so tests can tell whether a graphics change
    // reaches the other text outputs as well.
    serial = &consoles.AddTextOutput({{80, 25}}, 0);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    ASSERT_EQ(Launch(1, 0x40), EFI_ALREADY_STARTED);
    consoles.ClearLog();
    p.Protocols().ClearControllerCalls();
  }
  EFI_STATUS Switch() { return AsImage([&] { return Console()->SetSetupConsoleMode(); }); }
  std::vector<std::string> ControllerCalls() {
    std::vector<std::string> out;
    for (const auto& c : p.Protocols().ControllerCalls()) {
      out.push_back(std::string(c.connect ? "connect " : "disconnect ") +
                    (c.controller == gop->Handle() ? "console" : c.controller == serial->Handle() ? "serial" : "?"));
    }
    return out;
  }
  sim::TextOutput* serial = nullptr;
};

TEST_F(ConsoleMode, AlreadyInTheSetupModeChangesNothing) {
  StartWith({{1024, 768}, {800, 600}}, 1, {{80, 50}, {80, 25}}, 1);
  EXPECT_EQ(Switch(), EFI_SUCCESS);
  EXPECT_TRUE(consoles.Log().empty());
  EXPECT_TRUE(ControllerCalls().empty());
  EXPECT_EQ(p.Memory().LivePoolBlocks(image_handle), 0u);  // mode information released
}

// 800 x 600 is the third mode, index 2. Each text output has to be disconnected before the first
// one is connected again, which the expected list checks by its order.
TEST_F(ConsoleMode, GraphicsModeChangeReconnectsEveryTextOutputAfterDisconnectingAll) {
  StartWith({{1024, 768}, {640, 480}, {800, 600}}, 0, {{80, 25}, {128, 40}}, 1);
  EXPECT_EQ(Switch(), EFI_SUCCESS);
  EXPECT_EQ(gop->CurrentMode(), 2u);
  EXPECT_EQ(ControllerCalls(), (std::vector<std::string>{"disconnect console", "disconnect serial",
                                                         "connect console", "connect serial"}));
  for (const auto& c : p.Protocols().ControllerCalls()) {
    // A recursive connect also reaches the child controllers, not just the handle itself.
    if (c.connect) EXPECT_TRUE(c.recursive);
  }
  EXPECT_EQ(p.Memory().LivePoolBlocks(image_handle), 0u);
}

// The resolution already fits, so no graphics mode is set and no controller is reconnected. The
// single call selects text mode 2, the 80 x 25 entry.
TEST_F(ConsoleMode, InTheSetupResolutionOnlyTheTextModeIsSet) {
  StartWith({{800, 600}}, 0, {{80, 50}, {100, 31}, {80, 25}}, 1);
  EXPECT_EQ(Switch(), EFI_SUCCESS);
  ASSERT_EQ(consoles.Log().size(), 1u);
  EXPECT_EQ(consoles.Log()[0].call, "SetMode");
  EXPECT_EQ(consoles.Log()[0].device, text->Name());
  EXPECT_EQ(consoles.Log()[0].value, 2u);
  EXPECT_TRUE(ControllerCalls().empty());
}

TEST_F(ConsoleMode, UnsupportedWithoutTheSetupModes) {
  StartWith({{800, 600}}, 0, {{80, 50}, {100, 31}}, 0);
  EXPECT_EQ(Switch(), EFI_UNSUPPORTED);  // no 80 x 25 text mode
}

TEST_F(ConsoleMode, UnsupportedWithoutAn800x600Mode) {
  StartWith({{1024, 768}, {640, 480}}, 0, {{80, 25}}, 0);
  EXPECT_EQ(Switch(), EFI_UNSUPPORTED);
  // The missing mode is noticed before any console call is made, so a refused switch leaves the
  // display as it was.
  EXPECT_TRUE(consoles.Log().empty());
}

// Modes 0 and 2 are both 800 x 600. Setting mode 0 fails, so the search has to go on to the next
// match instead of giving up.
TEST_F(ConsoleMode, AFailingGraphicsModeIsSkipped) {
  StartWith({{800, 600}, {1024, 768}, {800, 600}}, 1, {{80, 25}}, 0);
  gop->FailSetMode(0);
  EXPECT_EQ(Switch(), EFI_SUCCESS);
  EXPECT_EQ(gop->CurrentMode(), 2u);
}

// A suitable 800 x 600 mode exists, but on another handle. The switch must not borrow it for the
// console.
TEST_F(VellmoorTest, ModeSwitchNeedsBothProtocolsOnTheConsoleOutHandle) {
  // A graphics output elsewhere, a text-only console output handle.
  consoles.AddGraphicsOutput({{800, 600}}, 0);
  text = &consoles.AddTextOutput({{80, 25}}, 0);
  p.SystemTable()->ConsoleOutHandle = text->Handle();
  p.SystemTable()->ConOut = text->Protocol();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Launch(1, 0x40);
  EXPECT_EQ(AsImage([&] { return Console()->SetSetupConsoleMode(); }), EFI_UNSUPPORTED);
}

TEST_F(ConsoleMode, ReadyToBootRestoresGraphicsModeThenAttributeThenTextMode) {
  StartWith({{1024, 768}, {1280, 1024}, {800, 600}}, 1, {{80, 25}, {80, 50}, {100, 31}}, 2);
  // Attribute 0x07 is the fixture's default.
  EXPECT_EQ(Switch(), EFI_SUCCESS);
  // A second switch before the restore keeps the mode the user had.
  EXPECT_EQ(Switch(), EFI_SUCCESS);
  // Moves attribute and text mode away from the saved 0x07 and 2, so the restore has to set both
  // and not find them already right.
  text->Protocol()->SetAttribute(text->Protocol(), 0x1F);
  text->Protocol()->SetMode(text->Protocol(), 0);
  consoles.ClearLog();
  ReadyToBoot();
  ASSERT_EQ(consoles.Log().size(), 3u);
  EXPECT_EQ(consoles.Log()[0].device, gop->Name());
  EXPECT_EQ(consoles.Log()[0].call, "SetMode");
  EXPECT_EQ(consoles.Log()[0].value, 1u);
  EXPECT_EQ(consoles.Log()[1].call, "SetAttribute");
  EXPECT_EQ(consoles.Log()[1].value, 0x07u);
  EXPECT_EQ(consoles.Log()[2].call, "SetMode");
  EXPECT_EQ(consoles.Log()[2].device, text->Name());
  EXPECT_EQ(consoles.Log()[2].value, 2u);
  EXPECT_EQ(gop->CurrentMode(), 1u);
  EXPECT_EQ(text->CurrentMode(), 2);
}

// A restore must also drop the saved mode. If it were kept, the second restore would return to
// graphics mode 1 and text mode 2 instead of the user's later choice of 0 and 1.
TEST_F(ConsoleMode, AfterARestoreTheNextSwitchSavesTheModeAfresh) {
  StartWith({{1024, 768}, {1280, 1024}, {800, 600}}, 1, {{80, 25}, {80, 50}, {100, 31}}, 2);
  ASSERT_EQ(Switch(), EFI_SUCCESS);
  ReadyToBoot();
  ASSERT_EQ(gop->CurrentMode(), 1u);
  // The user picks another mode; a later launch and switch must come back to that one.
  gop->Protocol()->SetMode(gop->Protocol(), 0);
  text->Protocol()->SetMode(text->Protocol(), 1);
  text->Protocol()->SetAttribute(text->Protocol(), 0x1F);
  // The first signal closed the restore event, so a new launch is needed before another switch can
  // be undone at ReadyToBoot.
  ASSERT_EQ(Launch(1, 0x40), EFI_ALREADY_STARTED);
  ASSERT_EQ(Switch(), EFI_SUCCESS);
  ASSERT_EQ(gop->CurrentMode(), 2u);
  ReadyToBoot();
  EXPECT_EQ(gop->CurrentMode(), 0u);
  EXPECT_EQ(text->CurrentMode(), 1);
  EXPECT_EQ(text->Attribute(), 0x1F);
}

// Runs the allocating paths together: deleting an old option, creating a new one, saving and
// restoring ConIn, and switching the mode. At the end no pool block may be left.
TEST_F(VellmoorTest, ALaunchAndReadyToBootLeaveNoPoolBehind) {
  AddVolume(kFvA);
  AddConsoleOut({{1024, 768}, {800, 600}}, 0, {{80, 25}}, 0);
  consoles.AddKeyboard({.usb = true, .toggle_state = 0x82});
  // Already the empty value, but there before any disable, so a copy is made and has to be
  // released again.
  Preload(u"ConIn", {0x7F, 0xFF, 4, 0});
  PreloadOption(0, u"VellmoorBoot");
  PreloadOrder({0});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(Launch(1, 0x40), EFI_ALREADY_STARTED);
  VELLMOOR_CONSOLE_PROTOCOL* console = Console();
  AsImage([&] {
    console->DisableConsoleInput();
    console->SetSetupConsoleMode();
    return console->RestoreConsoleInput();
  });
  ReadyToBoot();
  EXPECT_EQ(p.Memory().LivePoolBlocks(image_handle), 0u);
}

// A launch alone saves no mode. The signal must then leave the console as it is, although an 800 x
// 600 mode would have been available.
TEST_F(VellmoorTest, ReadyToBootWithoutASavedModeTouchesNoConsole) {
  AddConsoleOut({{1024, 768}, {800, 600}}, 0, {{80, 25}}, 0);
  AddVolume(kFvA);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Launch(1, 0x40);
  ReadyToBoot();
  EXPECT_TRUE(consoles.Log().empty());
}

}  // namespace
}  // namespace vbtest
