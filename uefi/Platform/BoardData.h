// BoardDataProtocol: the board's data buffer, shared by the platform's board code.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gBoardDataProtocolGuid = {0xCBC5A27C, 0x511D, 0x47B5, {0x97, 0x89, 0xA7, 0x37, 0x85, 0x5F, 0xCF, 0x33}};

// Byte of the board data buffer that receives the platform configuration byte.
#define BOARD_DATA_PLATFORM_CONFIG_OFFSET 0x800
// Smallest size of the buffer that BoardData points to.
#define BOARD_DATA_MIN_SIZE (BOARD_DATA_PLATFORM_CONFIG_OFFSET + 1)

// Only the first member is defined here; the producer's interface may go on.
struct BOARD_DATA_PROTOCOL {
  UINT8* BoardData;
};
