/*
 * Publishes a zero-filled 4 KiB buffer through a protocol that points into this object, which must
 * therefore outlive its users.
 */
#include "sim/services/flash/BoardDataService.h"

#include <stdexcept>

#include "sim/dxe/Platform.h"

namespace sim {

BoardData::BoardData() : buffer_(0x1000, 0) {
  // Written() reports false while this byte still holds 0xA5.
  buffer_[BOARD_DATA_PLATFORM_CONFIG_OFFSET] = kUnwritten;
  protocol_.BoardData = buffer_.data();
}

void BoardData::Install(Platform& platform) {
  // A null handle asks the boot service to create one.
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(platform.BootServices()->InstallProtocolInterface(&handle, &gBoardDataProtocolGuid,
                                                                   EFI_NATIVE_INTERFACE, &protocol_)))
    throw std::runtime_error("cannot install the board data protocol");
}

}  // namespace sim
