// The firmware-volume, console and feature-record models, through the protocols they
// install.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/dxe/Platform.h"
#include "sim/inspect/DevicePathText.h"
#include "sim/services/consoles/Consoles.h"
#include "sim/services/fv/FvModel.h"
#include "sim/services/setupboot/LoadOptionView.h"
#include "sim/services/setupboot/FeatureRecordService.h"

namespace {

// The three GUIDs differ only in the last byte, so a lookup that compares less than the whole GUID
// would mix them up.
constexpr EFI_GUID kFv = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
constexpr EFI_GUID kFile = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
constexpr EFI_GUID kOther = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};

// Gives each test a fresh platform. The members are initialised in the order they are declared, so
// p has to stay first: the other two are read from it.
class Models : public ::testing::Test {
 protected:
  sim::Platform p;
  EFI_BOOT_SERVICES* bs = p.BootServices();
  // Taken before a test creates anything; comparing with it at the end shows a pool buffer that
  // was not freed.
  const size_t pool_at_start = p.Memory().LivePoolBlocks();
};

TEST_F(Models, FirmwareVolumeReadSectionFindsTheInstanceOfTheType) {
  sim::FirmwareVolumeConfig cfg;
  cfg.name = kFv;
  sim::FvFile file;
  file.name = kFile;
  // Instances are counted per section type. PE32 instance 1 is therefore the third section, {3, 4,
  // 5}, because the 0x19 section between them is not counted.
  file.sections = {{EFI_SECTION_PE32, {1, 2}}, {0x19, {9}}, {EFI_SECTION_PE32, {3, 4, 5}}};
  cfg.files.push_back(file);
  sim::FirmwareVolume fv(p, cfg);

  EFI_FIRMWARE_VOLUME2_PROTOCOL* proto = nullptr;
  ASSERT_EQ(bs->HandleProtocol(fv.Handle(), &gEfiFirmwareVolume2ProtocolGuid, (VOID**)&proto), EFI_SUCCESS);
  // The model must be recoverable from the bare protocol pointer, which is all that its callbacks
  // are handed.
  EXPECT_EQ(sim::FirmwareVolume::FromProtocol(proto), &fv);
  struct Case {
    const EFI_GUID* file;
    EFI_SECTION_TYPE type;
    UINTN instance;
    EFI_STATUS status;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {{&kFile, EFI_SECTION_PE32, 0, EFI_SUCCESS, {1, 2}},
                        {&kFile, EFI_SECTION_PE32, 1, EFI_SUCCESS, {3, 4, 5}},
                        {&kFile, EFI_SECTION_PE32, 2, EFI_NOT_FOUND, {}},
                        {&kFile, 0x19, 0, EFI_SUCCESS, {9}},
                        {&kOther, EFI_SECTION_PE32, 0, EFI_NOT_FOUND, {}}};
  for (const Case& c : cases) {
    // A null buffer asks ReadSection to allocate one from pool, which then belongs to the caller
    // and is freed below.
    VOID* buffer = nullptr;
    UINTN size = 0;
    // Preset to a non-zero value so that the check for 0 proves the call wrote it.
    UINT32 auth = 0xFF;
    EXPECT_EQ(proto->ReadSection(proto, c.file, c.type, c.instance, &buffer, &size, &auth), c.status);
    if (c.status == EFI_SUCCESS) {
      ASSERT_NE(buffer, nullptr);
      EXPECT_EQ(std::vector<uint8_t>((uint8_t*)buffer, (uint8_t*)buffer + size), c.data);
      EXPECT_EQ(auth, 0u);
      bs->FreePool(buffer);
    }
  }
  // A caller buffer that is too small gets the first bytes and a warning.
  uint8_t small[2] = {0, 0};
  VOID* buffer = small;
  UINTN size = 2;
  UINT32 auth;
  // The section holds {3, 4, 5} and the buffer two bytes, so 3 and 4 are copied and small[1] is 4.
  EXPECT_EQ(proto->ReadSection(proto, &kFile, EFI_SECTION_PE32, 1, &buffer, &size, &auth), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(small[1], 4);
  // Five calls from the table and the short read; calls that fail are recorded too.
  EXPECT_EQ(fv.Calls().size(), 6u);
  EXPECT_EQ(p.Memory().LivePoolBlocks(), pool_at_start);
}

TEST_F(Models, FirmwareVolumeReadFileAndGetNextFile) {
  sim::FirmwareVolumeConfig cfg;
  cfg.name = kFv;
  cfg.files.push_back(sim::FvFile::Pe32(kFile, {0xAA}, EFI_FV_FILETYPE_DRIVER));
  cfg.files.push_back(sim::FvFile::Pe32(kOther, {0xBB, 0xCC}));
  sim::FirmwareVolume fv(p, cfg);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* proto = fv.Protocol();

  UINTN size = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 1;
  UINT32 auth = 1;
  // A null buffer argument asks only for the size and the attributes. The second call passes the
  // address of a null pointer instead, which requests an allocated copy.
  ASSERT_EQ(proto->ReadFile(proto, &kOther, nullptr, &size, &type, &attributes, &auth), EFI_SUCCESS);
  EXPECT_EQ(size, 6u);  // a 4-byte section header and the two data bytes
  EXPECT_EQ(type, EFI_FV_FILETYPE_APPLICATION);
  VOID* body = nullptr;
  ASSERT_EQ(proto->ReadFile(proto, &kOther, &body, &size, &type, &attributes, &auth), EFI_SUCCESS);
  // The section header is a 3-byte little-endian size that includes the header itself, then the
  // type byte: 4 + 2 data bytes = 6.
  const uint8_t want[] = {6, 0, 0, EFI_SECTION_PE32, 0xBB, 0xCC};
  EXPECT_EQ(std::memcmp(body, want, sizeof want), 0);
  bs->FreePool(body);

  // A key of zero starts the search, and each call updates it to mark where the next one goes on,
  // so it has to be kept between calls.
  uint64_t key = 0;
  EFI_GUID name;
  type = EFI_FV_FILETYPE_APPLICATION;
  ASSERT_EQ(proto->GetNextFile(proto, &key, &type, &name, &attributes, &size), EFI_SUCCESS);
  EXPECT_TRUE(name == kOther);
  // The type is both filter and result, so it is set again before each call. The only application
  // was returned already, so this search finds nothing more.
  type = EFI_FV_FILETYPE_APPLICATION;
  EXPECT_EQ(proto->GetNextFile(proto, &key, &type, &name, &attributes, &size), EFI_NOT_FOUND);
  // Back to the start, now without a filter: the driver that the application search skipped comes
  // first, and its real type replaces EFI_FV_FILETYPE_ALL.
  key = 0;
  type = EFI_FV_FILETYPE_ALL;
  ASSERT_EQ(proto->GetNextFile(proto, &key, &type, &name, &attributes, &size), EFI_SUCCESS);
  EXPECT_TRUE(name == kFile);
  EXPECT_EQ(type, EFI_FV_FILETYPE_DRIVER);
}

// Creates one volume for each kind of path and compares the installed device path as text. An
// empty text stands for a volume that must have no device path protocol at all.
TEST_F(Models, FirmwareVolumeDevicePathKinds) {
  struct Case {
    sim::FirmwareVolumeConfig::Path path;
    std::string text;
  };
  const Case cases[] = {
      {sim::FirmwareVolumeConfig::Path::kFvName, "Fv(11111111-2222-3333-4444-555555555501)"},
      {sim::FirmwareVolumeConfig::Path::kMemoryMapped, "MemoryMapped(0xB,0xFF800000,0xFF87FFFF)"},
      {sim::FirmwareVolumeConfig::Path::kNone, ""},
  };
  for (const Case& c : cases) {
    sim::FirmwareVolumeConfig cfg;
    cfg.name = kFv;
    cfg.base = 0xFF800000;
    // The memory-mapped node holds an inclusive end address: 0xFF800000 + 0x80000 - 1 =
    // 0xFF87FFFF.
    cfg.length = 0x80000;
    cfg.path = c.path;
    // Destroyed at the end of each pass, which is why the lookup after the loop must find no
    // volume.
    sim::FirmwareVolume fv(p, cfg);
    VOID* dp = nullptr;
    EFI_STATUS s = bs->HandleProtocol(fv.Handle(), &gEfiDevicePathProtocolGuid, &dp);
    if (c.text.empty()) {
      EXPECT_EQ(s, EFI_UNSUPPORTED);
      EXPECT_EQ(fv.DevicePath(), nullptr);
    } else {
      ASSERT_EQ(s, EFI_SUCCESS);
      EXPECT_EQ(dp, fv.DevicePath());
      EXPECT_EQ(sim::LoadOptionPathText(fv.DevicePathBytes()), c.text);
    }
  }
  // Each volume took its protocols with it.
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // EFI_NOT_FOUND also means that no handle buffer was allocated, so there is nothing to free.
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &count, &handles),
            EFI_NOT_FOUND);
}

TEST_F(Models, GraphicsAndTextOutputModes) {
  // The last argument of each output below is its starting mode, 0 for graphics and 1 for text, so
  // the later SetMode calls really change something.
  sim::Consoles consoles(p);
  auto& gop = consoles.AddGraphicsOutput({{1024, 768}, {800, 600}}, 0);
  auto& text = consoles.AddTextOutput({{80, 25}, {100, 31}}, 1);
  consoles.MakeConsoleOut(gop, text);
  EXPECT_EQ(p.SystemTable()->ConsoleOutHandle, gop.Handle());
  EXPECT_EQ(p.SystemTable()->ConOut, text.Protocol());
  VOID* iface = nullptr;
  // Making the pair the console also puts a text output protocol on the graphics handle, so code
  // that starts from ConsoleOutHandle finds both.
  EXPECT_EQ(bs->HandleProtocol(gop.Handle(), &gEfiSimpleTextOutProtocolGuid, &iface), EFI_SUCCESS);

  EFI_GRAPHICS_OUTPUT_PROTOCOL* g = gop.Protocol();
  UINTN info_size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  ASSERT_EQ(g->QueryMode(g, 1, &info_size, &info), EFI_SUCCESS);
  EXPECT_EQ(info->HorizontalResolution, 800u);
  EXPECT_EQ(info_size, sizeof(*info));
  // The mode information was allocated for the caller, and the pool check at the end would count
  // it if it stayed.
  bs->FreePool(info);
  // A mode that does not exist gives a different status here than in SetMode below and in the text
  // QueryMode, so the three are checked separately.
  EXPECT_EQ(g->QueryMode(g, 2, &info_size, &info), EFI_INVALID_PARAMETER);
  EXPECT_EQ(g->SetMode(g, 1), EFI_SUCCESS);
  EXPECT_EQ(g->Mode->Mode, 1u);
  EXPECT_EQ(g->Mode->Info->VerticalResolution, 600u);
  EXPECT_EQ(g->SetMode(g, 5), EFI_UNSUPPORTED);

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* t = text.Protocol();
  UINTN cols = 0, rows = 0;
  EXPECT_EQ(t->QueryMode(t, 1, &cols, &rows), EFI_SUCCESS);
  // Checks both values at once: 100 * 1000 + 31.
  EXPECT_EQ(cols * 1000 + rows, 100031u);
  EXPECT_EQ(t->QueryMode(t, 2, &cols, &rows), EFI_UNSUPPORTED);
  EXPECT_EQ(t->SetMode(t, 0), EFI_SUCCESS);
  EXPECT_EQ(t->Mode->Mode, 0);
  EXPECT_EQ(t->SetAttribute(t, 0x1F), EFI_SUCCESS);
  EXPECT_EQ(t->Mode->Attribute, 0x1F);
  // Only calls that change state are logged, failed ones included: two graphics SetMode calls, the
  // text SetMode and SetAttribute. Entry 1 is the refused graphics mode 5.
  ASSERT_EQ(consoles.Log().size(), 4u);
  EXPECT_EQ(consoles.Log()[1].status, EFI_UNSUPPORTED);
  EXPECT_EQ(p.Memory().LivePoolBlocks(), pool_at_start);
}

TEST_F(Models, KeyboardsReportTheirStateAndRecordSetState) {
  sim::Consoles consoles(p);
  auto& usb = consoles.AddKeyboard({.usb = true, .toggle_state = 0x82, .waiting_key = EFI_INPUT_KEY{0, u'x'}});
  // This keyboard leaves the caller's key state alone when no key is waiting, while the first one
  // reports it even then.
  auto& legacy = consoles.AddKeyboard({.usb = false, .report_state_without_key = false});
  VOID* io = nullptr;
  EXPECT_EQ(bs->HandleProtocol(usb.Handle(), &gEfiUsbIoProtocolGuid, &io), EFI_SUCCESS);
  EXPECT_EQ(bs->HandleProtocol(legacy.Handle(), &gEfiUsbIoProtocolGuid, &io), EFI_UNSUPPORTED);
  auto* k = usb.Protocol();
  EFI_KEY_DATA data{};
  EXPECT_EQ(k->ReadKeyStrokeEx(k, &data), EFI_SUCCESS);
  EXPECT_EQ(data.Key.UnicodeChar, u'x');
  EXPECT_EQ(data.KeyState.KeyToggleState, 0x82);
  // Cleared so that the toggle state checked after the next read cannot be left over from the
  // first one.
  data = {};
  EXPECT_EQ(k->ReadKeyStrokeEx(k, &data), EFI_NOT_READY);
  EXPECT_EQ(data.KeyState.KeyToggleState, 0x82);  // the state comes also without a key
  auto* l = legacy.Protocol();
  // A marker value: finding it unchanged after the read shows that nothing was written.
  data.KeyState.KeyToggleState = 0x55;
  EXPECT_EQ(l->ReadKeyStrokeEx(l, &data), EFI_NOT_READY);
  EXPECT_EQ(data.KeyState.KeyToggleState, 0x55);
  EFI_KEY_TOGGLE_STATE s = 0x86;
  EXPECT_EQ(k->SetState(k, &s), EFI_SUCCESS);
  EXPECT_EQ(usb.SetStateCalls(), std::vector<EFI_KEY_TOGGLE_STATE>{0x86});
  // The new state is kept as well as recorded, replacing the 0x82 set at creation.
  EXPECT_EQ(usb.ToggleState(), 0x86);
}

// The context must point to an int that lives until the event is closed.
VOID EFIAPI CountNotify(EFI_EVENT, VOID* context) { ++*static_cast<int*>(context); }

TEST_F(Models, FeatureRecordPublishedLaterNotifiesAndRefreshes) {
  int notified = 0;
  EFI_EVENT event = nullptr;
  VOID* registration = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &notified, &event), EFI_SUCCESS);
  // Registered before the record exists, as a driver that loads earlier would do, so each later
  // publication must signal the event.
  ASSERT_EQ(bs->RegisterProtocolNotify(&gPlatformFeatureRecordProtocolGuid, event, &registration), EFI_SUCCESS);
  sim::PlatformFeatureRecordService records(p);
  VOID* iface = nullptr;
  // Creating the service installs nothing; the protocol appears with the first PublishFlags.
  EXPECT_EQ(bs->LocateProtocol(&gPlatformFeatureRecordProtocolGuid, nullptr, &iface), EFI_NOT_FOUND);
  ASSERT_EQ(records.PublishFlags(0x40), EFI_SUCCESS);
  ASSERT_EQ(bs->LocateProtocol(&gPlatformFeatureRecordProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(static_cast<PLATFORM_FEATURE_RECORD*>(iface)->FeatureFlags, 0x40);
  ASSERT_EQ(records.PublishFlags(0xC0), EFI_SUCCESS);
  // Located again because a second publication reinstalls the protocol, so the earlier interface
  // pointer is not relied on.
  ASSERT_EQ(bs->LocateProtocol(&gPlatformFeatureRecordProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(static_cast<PLATFORM_FEATURE_RECORD*>(iface)->FeatureFlags, 0xC0);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &gPlatformFeatureRecordProtocolGuid, nullptr, &count, &handles),
            EFI_SUCCESS);
  EXPECT_EQ(count, 1u);  // one handle, reinstalled
  bs->FreePool(handles);
  // One signal for each PublishFlags call: the first installation and the reinstallation.
  EXPECT_EQ(notified, 2);
  // Closed before notified goes out of scope, since the callback writes to it.
  bs->CloseEvent(event);
}

}  // namespace
