/*
 * Builds the simulated platform for a test and hooks its SetVariable service, so that the test can
 * read back which variables were written. The constructor installs the hook, Start loads the
 * image, runs its entry and finds the control protocol, and the destructor puts the service
 * pointer back. Volumes, consoles and stored options must be added before Start if the entry is to
 * see them. The hook is a plain function with no context argument, so its log lives in file-level
 * globals and two fixtures must not be alive at once.
 */
#include "tests/setupboot/VellmoorFixture.h"

#include <cstring>

namespace vbtest {
namespace {

// Every SetVariable call passes through here on its way to the platform's service.
std::vector<std::string>* gWrites = nullptr;
EFI_SET_VARIABLE gRealSetVariable = nullptr;

EFI_STATUS EFIAPI RecordingSetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                       const VOID* data) {
  // The name is logged before the call, so refused writes and deletions show up as well.
  if (gWrites != nullptr && name != nullptr) gWrites->push_back(sim::Narrow(std::u16string((const char16_t*)name)));
  return gRealSetVariable(name, guid, attributes, size, data);
}

}  // namespace

std::vector<uint8_t> U16Bytes(const std::vector<uint16_t>& v) {
  std::vector<uint8_t> out;
  for (uint16_t x : v) {
    out.push_back((uint8_t)x);
    out.push_back((uint8_t)(x >> 8));
  }
  return out;
}

// Attributes take bytes 0-3 and the path length bytes 4-5, then come the zero-terminated
// description and the path. The length counts the end node added here, so a single 20-byte node is
// stored as 24.
std::vector<uint8_t> StoredOption(uint32_t attributes, const std::u16string& description,
                                  const std::vector<uint8_t>& nodes) {
  std::vector<uint8_t> path = nodes;
  path.insert(path.end(), {0x7F, 0xFF, 4, 0});
  std::vector<uint8_t> out(6);
  std::memcpy(out.data(), &attributes, 4);
  uint16_t len = (uint16_t)path.size();
  std::memcpy(out.data() + 4, &len, 2);
  for (char16_t c : description) {
    out.push_back((uint8_t)c);
    out.push_back((uint8_t)(c >> 8));
  }
  out.insert(out.end(), {0, 0});
  out.insert(out.end(), path.begin(), path.end());
  return out;
}

// Digits are taken from the top nibble down, so 0x00A3 becomes SysPrep00A3.
std::u16string OptionName(uint16_t number) {
  static const char hex[] = "0123456789ABCDEF";
  std::u16string name = u"SysPrep";
  for (int s = 12; s >= 0; s -= 4) name.push_back((char16_t)hex[(number >> s) & 0xF]);
  return name;
}

VellmoorTest::VellmoorTest() {
  pcd.Define(PCD_TOKEN_VELLMOOR_LOCK, sim::PcdService::Type::Bool, 0);
  gWrites = new std::vector<std::string>;
  // The real pointer must be saved before the swap, because the hook forwards through it. The
  // table CRC covers the function pointers and is recomputed afterwards.
  gRealSetVariable = p.RuntimeServices()->SetVariable;
  p.RuntimeServices()->SetVariable = RecordingSetVariable;
  p.UpdateTableCrcs();
}

VellmoorTest::~VellmoorTest() {
  p.RuntimeServices()->SetVariable = gRealSetVariable;
  delete gWrites;
  gWrites = nullptr;
}

std::vector<std::string> VellmoorTest::TakeWrites() {
  std::vector<std::string> out;
  out.swap(*gWrites);
  return out;
}

EFI_STATUS VellmoorTest::Start() {
  image = std::make_unique<sim::HostImage>(sim::HostImage::PathOf("VellmoorBootDriver"));
  static int marker;
  EFI_HANDLE handle = nullptr;
  // A null handle asks for a new one, which then stands for the image. image_handle must be set
  // before AsImage, which opens its scope with it.
  p.Protocols().InstallProtocolInterface(&handle, &kImageMarkerGuid, EFI_NATIVE_INTERFACE, &marker);
  image_handle = handle;
  EFI_STATUS status = AsImage([&] { return image->Entry()(handle, p.SystemTable()); });
  control = nullptr;
  p.BootServices()->LocateProtocol(&gVellmoorControlProtocolGuid, nullptr, (VOID**)&control);
  // Drops the entry's own writes, so the log starts with what the test does next.
  TakeWrites();
  return status;
}

std::vector<VELLMOOR_CONSOLE_PROTOCOL*> VellmoorTest::ConsoleProtocols() {
  std::vector<VELLMOOR_CONSOLE_PROTOCOL*> out;
  for (EFI_HANDLE h : p.Protocols().Handles()) {
    if (void* i = p.Protocols().InterfaceOn(h, gVellmoorConsoleProtocolGuid)) {
      out.push_back(static_cast<VELLMOOR_CONSOLE_PROTOCOL*>(i));
    }
  }
  return out;
}

VELLMOOR_CONSOLE_PROTOCOL* VellmoorTest::Console() {
  VELLMOOR_CONSOLE_PROTOCOL* console = nullptr;
  p.BootServices()->LocateProtocol(&gVellmoorConsoleProtocolGuid, nullptr, (VOID**)&console);
  return console;
}

sim::FirmwareVolume& VellmoorTest::AddVolume(const EFI_GUID& name, bool with_app,
                                             sim::FirmwareVolumeConfig::Path path) {
  sim::FirmwareVolumeConfig cfg;
  cfg.name = name;
  cfg.path = path;
  cfg.base = 0xFF000000;
  cfg.length = 0x10000;
  if (with_app) {
    cfg.files.push_back(sim::FvFile::Pe32(gVellmoorAppFileGuid, {'M', 'Z', 0, 0}));
  } else {
    // The file is there, but without a PE32 section.
    sim::FvFile raw;
    raw.name = gVellmoorAppFileGuid;
    raw.sections.push_back({0x19 /* EFI_SECTION_RAW */, {1, 2, 3}});
    cfg.files.push_back(raw);
  }
  // Held by pointer, so the returned reference stays valid when the vector grows.
  volumes.push_back(std::make_unique<sim::FirmwareVolume>(p, cfg));
  return *volumes.back();
}

void VellmoorTest::AddConsoleOut(std::vector<sim::GraphicsOutput::ModeSize> gop_modes, UINT32 gop_mode,
                                 std::vector<sim::TextOutput::ModeSize> text_modes, INT32 text_mode,
                                 INT32 attribute) {
  gop = &consoles.AddGraphicsOutput(std::move(gop_modes), gop_mode);
  // Text output shares the graphics handle, so the graphics output has to exist first.
  text = &consoles.AddTextOutput(std::move(text_modes), text_mode, attribute, gop->Handle());
  consoles.MakeConsoleOut(*gop, *text);
}

void VellmoorTest::PreloadOption(uint16_t number, const std::u16string& description) {
  Preload(OptionName(number), StoredOption(1, description, {4, 6, 20, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                                            13, 14, 15, 16}));
}

std::vector<uint16_t> VellmoorTest::Order() {
  std::vector<uint16_t> out;
  if (const auto* v = Var(u"SysPrepOrder")) {
    // Stops at the last whole entry: bytes 03 00 01 give {3}.
    for (size_t i = 0; i + 1 < v->data.size(); i += 2) out.push_back((uint16_t)(v->data[i] | (v->data[i + 1] << 8)));
  }
  return out;
}

std::optional<sim::LoadOptionView> VellmoorTest::Option(uint16_t number) {
  const auto* v = Var(OptionName(number));
  if (v == nullptr) return std::nullopt;
  return sim::ParseLoadOption(v->data);
}

}  // namespace vbtest
