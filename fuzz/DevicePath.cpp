// Device paths: validation, the helpers drivers use on them and their text form. The
// input is a device path buffer (exactly its size) after a byte of options (display
// only, shortcuts). The node reader walks any bytes; the helpers and the text
// conversion get only paths that IsDevicePathValid accepts within the buffer, as the
// drivers hand them only such paths.
//
// Oracles: the node reader stays inside the buffer and its nodes tile it; a valid path
// measures no more than the buffer; a duplicate is byte for byte the path; appending a
// path to itself gives one end node less than two copies; every text is terminated.
#include "fuzz/FuzzInput.h"
#include "lib/DevicePathLib.h"
#include "lib/DevicePathToText.h"
#include "support/MemoryLib.h"

namespace {

size_t TextLength(const CHAR16* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

void CheckText(CHAR16* text) {
  if (text == nullptr) return;
  (void)TextLength(text);
  FreePool(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::HostPlatform platform;
  fuzz::Input in(data, size);
  const uint8_t options = in.U8();
  const BOOLEAN display_only = (options & 1) ? TRUE : FALSE, shortcuts = (options & 2) ? TRUE : FALSE;
  fuzz::Exact buffer(in.Rest());
  const size_t blocks = platform->Memory().LivePoolBlocks();

  ByteReader reader(ByteView(buffer.data(), buffer.size()));
  DevicePathNodeView node;
  UINT64 walked = 0;
  while (ReadDevicePathNode(reader, &node)) {
    FUZZ_CHECK(node.Bytes.Data() == buffer.data() + walked, "a node that does not follow the one before");
    FUZZ_CHECK(node.Bytes.Size() >= sizeof(EFI_DEVICE_PATH_PROTOCOL) && walked + node.Bytes.Size() <= buffer.size(),
               "a node outside the buffer");
    walked += node.Bytes.Size();
    FUZZ_CHECK(reader.Offset() == walked, "the node reader's offset is not past the node");
  }

  auto* path = buffer.As<EFI_DEVICE_PATH_PROTOCOL>();
  if (buffer.size() < sizeof(EFI_DEVICE_PATH_PROTOCOL) || !IsDevicePathValid(path, buffer.size())) return 0;
  const UINTN path_size = GetDevicePathSize(path);
  FUZZ_CHECK(path_size >= sizeof(EFI_DEVICE_PATH_PROTOCOL) && path_size <= buffer.size(),
             "a valid path measures outside its buffer");

  if (EFI_DEVICE_PATH_PROTOCOL* copy = DuplicateDevicePath(path)) {
    FUZZ_CHECK(std::memcmp(copy, path, path_size) == 0, "a duplicate differs from the path");
    FreePool(copy);
  }
  if (EFI_DEVICE_PATH_PROTOCOL* twice = AppendDevicePath(path, path)) {
    FUZZ_CHECK(GetDevicePathSize(twice) == 2 * path_size - sizeof(EFI_DEVICE_PATH_PROTOCOL),
               "a path appended to itself has the wrong size");
    FreePool(twice);
  }
  if (!IsDevicePathEnd(path)) {
    // The first node on its own, in a buffer of its length.
    fuzz::Exact first(fuzz::Bytes(buffer.data(), buffer.data() + DevicePathNodeLength(path)));
    if (EFI_DEVICE_PATH_PROTOCOL* appended = AppendDevicePathNode(path, first.As<EFI_DEVICE_PATH_PROTOCOL>())) {
      FUZZ_CHECK(GetDevicePathSize(appended) == path_size + first.size(), "a node appended with the wrong size");
      FreePool(appended);
    }
  }
  if (EFI_DEVICE_PATH_PROTOCOL* last = GetLastDevicePathNode(path)) {
    const auto* p = reinterpret_cast<const uint8_t*>(last);
    FUZZ_CHECK(p >= buffer.data() && p < buffer.data() + path_size, "the last node lies outside the path");
  }

  CheckText(ConvertDevicePathToText(path, display_only, shortcuts));
  // Every node on its own, in a buffer of exactly its length.
  for (const uint8_t* at = buffer.data(); !IsDevicePathEnd(at);) {
    const size_t length = DevicePathNodeLength(at);
    fuzz::Exact one(fuzz::Bytes(at, at + length));
    CheckText(ConvertDeviceNodeToText(one.As<EFI_DEVICE_PATH_PROTOCOL>(), display_only, shortcuts));
    at += length;
  }
  FUZZ_CHECK(platform->Memory().LivePoolBlocks() == blocks, "a device path helper left a pool block behind");
  return 0;
}
