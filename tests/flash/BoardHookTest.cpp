// The PCI-enumeration-complete hook: the card-reader programme and its early ends, the
// board data byte, "VarEq" kept, replaced or created, and when the hook runs.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "tests/flash/FlashRig.h"

namespace flashtest {
namespace {

using Behaviour = sim::CardReader::Behaviour;
// HookRig turns a HookBoard description into a simulated platform, with its devices, protocols and
// variables in place before the driver starts. A test then calls rig.Start() and
// EnumerationComplete(), in that order, since the hook sees only installations made after the
// driver is running. Results are read from the reader's access log, the bus log, the board data
// protocol and the "VarEq" variable. The parameterised tests change the default board one field at
// a time, so a different outcome has one cause.
constexpr sim::PciAddress kReaderAddress{1, 0, 0};

// The defaults describe the board on which the whole card-reader programme runs.
struct HookBoard {
  uint8_t platform_byte = 3;
  std::optional<size_t> setup_size = SETUP_VARIABLE_SIZE;  // nullopt: no Setup variable
  uint8_t option = 1;
  bool root_bridge = true;
  bool reader = true;
  Behaviour behaviour = Behaviour::Normal;
};

class HookRig {
 public:
  explicit HookRig(const HookBoard& b) : rig(RigOptions{}), platform_byte(b.platform_byte) {
    platform_byte.Attach(rig.bus);
    std::vector<sim::PciAddress> pci_io = {{0, 2, 0}};  // another device comes first
    rig.pci.Add({0, 2, 0}, std::make_unique<sim::PciFunction>(0x8086, 0x9A49));
    if (b.reader) {
      // The PCI bus takes ownership of the reader; this pointer only borrows it and stays null on
      // a board without one, so tests must check it.
      reader = &static_cast<sim::CardReader&>(rig.pci.Add(kReaderAddress, std::make_unique<sim::CardReader>(b.behaviour)));
      pci_io.push_back(kReaderAddress);
    }
    handles = std::make_unique<sim::PciIoHandles>(rig.pci, pci_io);
    handles->Install(*rig.platform);
    if (b.root_bridge) sim::PciIoHandles::InstallRootBridge(*rig.platform);
    board_data.Install(*rig.platform);
    if (b.setup_size) {
      std::vector<uint8_t> setup(*b.setup_size, 0);
      // A Setup shorter than 3395 bytes has no option byte; the guard keeps the 3000-byte case
      // from writing past the vector.
      if (setup.size() > 3394) setup[3394] = b.option;
      EXPECT_EQ(Rt()->SetVariable(SETUP_VARIABLE_NAME, &gSetupVariableGuid, 7, setup.size(), setup.data()),
                EFI_SUCCESS);
    }
  }
  EFI_RUNTIME_SERVICES* Rt() { return rig.platform->RuntimeServices(); }

  void EnumerationComplete() {
    rig.platform->RunGuarded([&] {
      // A null handle makes the boot service create a new one, so the protocol can be installed
      // repeatedly, and each call is a new installation for the hook.
      EFI_HANDLE h = nullptr;
      ASSERT_EQ(rig.platform->BootServices()->InstallProtocolInterface(&h, &gEfiPciEnumerationCompleteProtocolGuid,
                                                                        EFI_NATIVE_INTERFACE, nullptr),
                EFI_SUCCESS);
    });
  }

  struct VarEq {
    EFI_STATUS status;
    UINT32 attributes;
    std::vector<uint8_t> data;
  };
  VarEq ReadVarEq() {
    VarEq v{};
    // Larger than the 2048 bytes expected, so a variable of the wrong length shows up in the size
    // instead of failing the read.
    std::vector<uint8_t> data(4096);
    UINTN size = data.size();
    v.status = Rt()->GetVariable(VAR_EQ_VARIABLE_NAME, &gSetupVariableGuid, &v.attributes, &size, data.data());
    // On failure the data is left empty, so callers must check the status before indexing into it.
    data.resize(EFI_ERROR(v.status) ? 0 : size);
    v.data = data;
    return v;
  }

  // Declared first, so it is built before the members that refer to it and destroyed after them.
  FlashRig rig;
  sim::PlatformConfigByte platform_byte;
  sim::CardReader* reader = nullptr;
  std::unique_ptr<sim::PciIoHandles> handles;
  sim::BoardData board_data;
};

using Access = sim::CardReader::Access;
std::vector<std::pair<uint16_t, uint32_t>> Writes(const sim::CardReader& r) {
  std::vector<std::pair<uint16_t, uint32_t>> out;
  for (const Access& a : r.Accesses())
    if (a.write) out.push_back({a.offset, a.value});
  return out;
}

TEST(CardReader, ProgrammeThroughTheWindowThenThroughThePorts) {
  HookRig h(HookBoard{});
  ASSERT_EQ(h.rig.Start(), EFI_SUCCESS);
  // The time is taken and the log cleared after Start, so the driver's own start-up counts in
  // neither.
  const uint64_t start_ns = h.rig.clock.NowNs();
  h.rig.bus.ClearLog();
  h.EnumerationComplete();

  // The order is part of the check: 0x814 is written twice with different values, and 0xE8 eight
  // times.
  const std::vector<std::pair<uint16_t, uint32_t>> expected = {
      {0x814, 0x80000000}, {0x724, 0x00000000}, {0x814, 0x80010008}, {0xE8, 0xFE35FF2C},
      {0xE8, 0xFE36FF00},  {0xE8, 0xFE37FF86},  {0xE8, 0xFE38FF80},  {0xE8, 0xFE39FF24},
      {0xE8, 0xFE3AFF30},  {0xE8, 0xFE3BFF8F},  {0xE8, 0xBE3BFF00}};
  EXPECT_EQ(Writes(*h.reader), expected);
  // Each write is read back once (the values match, the port register reads done).
  ASSERT_EQ(h.reader->Accesses().size(), 22u);
  // Accesses come in pairs: even indexes are writes, and the odd index after each is the read of
  // the same offset.
  for (size_t i = 0; i < 22; i += 2) {
    EXPECT_TRUE(h.reader->Accesses()[i].write);
    EXPECT_FALSE(h.reader->Accesses()[i + 1].write);
    EXPECT_EQ(h.reader->Accesses()[i + 1].offset, h.reader->Accesses()[i].offset);
  }
  // The first three writes go through the memory-mapped window, the last eight through
  // 0xCF8/0xCFC.
  std::vector<uint64_t> window_writes;
  size_t port_writes = 0;
  for (const sim::BusAccess& a : h.rig.bus.Log()) {
    // This 4 KiB range is the reader's configuration space: with 1 MiB per bus, bus 1 lies
    // 0x100000 above the window's base. Offsets 0x814 and 0x724 are beyond the 256 bytes that
    // 0xCF8/0xCFC can reach.
    if (a.kind == sim::BusAccess::MmioWrite && a.address >= 0xC0100000 && a.address < 0xC0101000)
      window_writes.push_back(a.address);
    // Only data writes are counted; the address writes to 0xCF8 that select the register are left
    // out.
    if (a.kind == sim::BusAccess::IoWrite && a.address == 0xCFC) ++port_writes;
  }
  EXPECT_EQ(window_writes, (std::vector<uint64_t>{0xC0100814, 0xC0100724, 0xC0100814}));
  EXPECT_EQ(port_writes, 8u);
  // 3 x 100 us, then 50 us for the first and the last two port writes.
  EXPECT_GE(h.rig.clock.NowNs() - start_ns, 450'000u);
  EXPECT_EQ(h.board_data.PlatformByte(), 3);
}

// The counts are accesses the reader itself logged, so both are zero when the programme never
// starts.
struct GateCase {
  const char* name;
  HookBoard board;
  size_t writes;
  size_t reads;
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }
class CardReaderGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(CardReaderGate, ProgrammesOnlyWhenAskedAndStopsEarly) {
  HookRig h(GetParam().board);
  h.rig.Start();
  h.EnumerationComplete();
  size_t reads = 0;
  if (h.reader)
    for (const Access& a : h.reader->Accesses()) reads += !a.write;
  EXPECT_EQ(h.reader ? h.reader->Writes() : 0u, GetParam().writes);
  EXPECT_EQ(reads, GetParam().reads);
  // The board data byte and "VarEq" are written whatever the programme did.
  EXPECT_EQ(h.board_data.PlatformByte(), GetParam().board.platform_byte);
  HookRig::VarEq v = h.ReadVarEq();
  ASSERT_EQ(v.status, EFI_SUCCESS);
  // The word is stored low byte first: platform byte 3 gives 3 at 1024 and 0 at 1025.
  EXPECT_EQ(v.data[1024] | (v.data[1025] << 8), GetParam().board.platform_byte);
}

// Starts from the default board and applies one change, which lets a table entry name just the
// field it varies.
HookBoard With(void (*change)(HookBoard&)) {
  HookBoard b;
  change(b);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardReaderGate,
    ::testing::Values(
        GateCase{"OptionOff", With([](HookBoard& b) { b.option = 0; }), 0, 0},
        GateCase{"PlatformByteNot3", With([](HookBoard& b) { b.platform_byte = 2; }), 0, 0},
        GateCase{"NoRootBridge", With([](HookBoard& b) { b.root_bridge = false; }), 0, 0},
        GateCase{"NoSetup", With([](HookBoard& b) { b.setup_size = std::nullopt; }), 0, 0},
        GateCase{"SetupTooShortForTheOption", With([](HookBoard& b) { b.setup_size = 3000; }), 0, 0},
        GateCase{"SetupLongerThanTheBuffer", With([](HookBoard& b) { b.setup_size = 5000; }), 0, 0},
        GateCase{"NoDevice", With([](HookBoard& b) { b.reader = false; }), 0, 0},
        // A device that stops answering ends the programme at the first read.
        GateCase{"NoResponse", With([](HookBoard& b) { b.behaviour = Behaviour::NoResponse; }), 1, 1},
        // 0x814 reads 0x80010000 after the third write: five reads, then the end.
        GateCase{"ReadBackMismatch", With([](HookBoard& b) { b.behaviour = Behaviour::Mismatch; }), 3, 2 + 5},
        // The port register never reads done: ten polls per write, then the next write.
        GateCase{"PortNeverReady", With([](HookBoard& b) { b.behaviour = Behaviour::NeverReady; }), 11, 3 + 80}),
    [](const auto& info) { return std::string(info.param.name); });

// No existing attributes means no "VarEq" before the hook runs; keeps_bytes tells whether the old
// contents must survive around the platform word.
struct VarEqCase {
  const char* name;
  std::optional<UINT32> existing_attributes;
  bool keeps_bytes;
};
void PrintTo(const VarEqCase& c, std::ostream* os) { *os << c.name; }
class VarEqTest : public ::testing::TestWithParam<VarEqCase> {};

TEST_P(VarEqTest, KeptReplacedOrCreated) {
  // The option is off, so the card-reader programme stays out of this test.
  HookRig h(With([](HookBoard& b) { b.option = 0; }));
  std::vector<uint8_t> old(2048);
  // The pattern puts 1 at byte 1024 and 14 at 1025, so finding 3 and 0 there later shows that the
  // hook wrote the word even where the other bytes are kept.
  for (size_t i = 0; i < old.size(); ++i) old[i] = (uint8_t)(i * 13 + 1);
  if (GetParam().existing_attributes)
    ASSERT_EQ(h.Rt()->SetVariable(VAR_EQ_VARIABLE_NAME, &gSetupVariableGuid, *GetParam().existing_attributes,
                                  old.size(), old.data()),
              EFI_SUCCESS);
  h.rig.Start();
  h.EnumerationComplete();
  HookRig::VarEq v = h.ReadVarEq();
  ASSERT_EQ(v.status, EFI_SUCCESS);
  // The result has boot-service access alone in every case, including those that began as
  // non-volatile or runtime variables.
  EXPECT_EQ(v.attributes, (UINT32)EFI_VARIABLE_BOOTSERVICE_ACCESS);
  ASSERT_EQ(v.data.size(), 2048u);
  EXPECT_EQ(v.data[1024], 3);
  EXPECT_EQ(v.data[1025], 0);
  for (size_t i = 0; i < 2048; ++i) {
    if (i == 1024 || i == 1025) continue;
    ASSERT_EQ(v.data[i], GetParam().keeps_bytes ? old[i] : 0) << "byte " << i;
  }
}

// Only a variable whose attributes are exactly boot-service access keeps its bytes; one extra
// attribute and the contents start again from zero.
INSTANTIATE_TEST_SUITE_P(
    Existing, VarEqTest,
    ::testing::Values(VarEqCase{"None", std::nullopt, false},
                      VarEqCase{"VolatileKept", EFI_VARIABLE_BOOTSERVICE_ACCESS, true},
                      VarEqCase{"NonVolatileReplaced", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, false},
                      VarEqCase{"RuntimeReplaced", EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoardHook, RunsForEachLaterInstallationOnlyWithAFreshPlatformByte) {
  HookRig h(With([](HookBoard& b) { b.option = 0; }));
  h.EnumerationComplete();  // before the driver: not seen
  h.rig.Start();
  // Starting the driver must not run the hook for the installation made before it, so neither
  // output exists yet.
  EXPECT_EQ(h.ReadVarEq().status, EFI_NOT_FOUND);
  EXPECT_FALSE(h.board_data.Written());
  h.EnumerationComplete();
  EXPECT_EQ(h.board_data.PlatformByte(), 3);
  // Changing the byte between two installations shows that it is read on every run: a value
  // remembered from the first would still give 3.
  h.platform_byte.Set(7);
  h.EnumerationComplete();
  EXPECT_EQ(h.board_data.PlatformByte(), 7);
  EXPECT_EQ(h.ReadVarEq().data[1024], 7);
}


// The hook calls variable services, which are not callable above TPL_CALLBACK.
TEST(BoardHook, RunsAtCallbackLevel) {
  // Stands in for the platform byte and records the task priority level at each read. It returns
  // 3, the default board's value.
  struct TplProbe final : sim::MmioDevice {
    explicit TplProbe(sim::Platform& p) : platform(p) {}
    uint64_t MmioRead(uint64_t, uint8_t) override {
      seen.push_back(platform.Events().CurrentTpl());
      return 3;
    }
    void MmioWrite(uint64_t, uint8_t, uint64_t) override {}
    sim::Platform& platform;
    std::vector<EFI_TPL> seen;
  };
  HookRig h(HookBoard{});
  TplProbe probe(*h.rig.platform);
  h.rig.bus.MapMmio(sim::PlatformConfigByte::kAddress, 1, &probe);  // the platform byte, read first
  h.rig.Start();
  h.EnumerationComplete();
  // Comparing the whole list checks the level and also that the byte was read exactly once, with
  // no read during Start.
  EXPECT_EQ(probe.seen, (std::vector<EFI_TPL>{TPL_CALLBACK}));
  EXPECT_EQ(h.ReadVarEq().status, EFI_SUCCESS);
}

TEST(BoardHook, ShortVariablesLeaveNothingOfAnEarlierRunBehind) {
  HookRig h(HookBoard{});
  h.rig.Start();
  h.EnumerationComplete();
  // The count is a running total, so the same 11 after the second run means that run wrote nothing
  // to the reader.
  ASSERT_EQ(h.reader->Writes(), 11u);
  // Setup now ends before the option byte; "VarEq" is a short volatile copy.
  std::vector<uint8_t> setup(3000, 0);
  ASSERT_EQ(h.Rt()->SetVariable(SETUP_VARIABLE_NAME, &gSetupVariableGuid, 7, setup.size(), setup.data()), EFI_SUCCESS);
  // A data size of zero deletes the "VarEq" left by the first run, so the 100-byte copy below is
  // created afresh.
  ASSERT_EQ(h.Rt()->SetVariable(VAR_EQ_VARIABLE_NAME, &gSetupVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 0, nullptr),
            EFI_SUCCESS);
  std::vector<uint8_t> short_copy(100, 0x77);
  ASSERT_EQ(h.Rt()->SetVariable(VAR_EQ_VARIABLE_NAME, &gSetupVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                short_copy.size(), short_copy.data()),
            EFI_SUCCESS);
  h.platform_byte.Set(5);
  h.EnumerationComplete();
  EXPECT_EQ(h.reader->Writes(), 11u) << "the option counted as on";
  HookRig::VarEq v = h.ReadVarEq();
  ASSERT_EQ(v.data.size(), 2048u);
  for (size_t i = 0; i < 2048; ++i) {
    // Bytes 0 to 99 come from the short copy and 1024 holds the new platform byte. The rest, 1025
    // included, must be zero; anything else would be left over from the first run's buffers.
    const uint8_t want = i < 100 ? 0x77 : i == 1024 ? 5 : 0;
    ASSERT_EQ(v.data[i], want) << "byte " << i;
  }
}

}  // namespace
}  // namespace flashtest
