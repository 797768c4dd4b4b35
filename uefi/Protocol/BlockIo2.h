// EFI_BLOCK_IO2_PROTOCOL (UEFI 2.10): block access with optional
// non-blocking transfers.
#pragma once

#include "uefi/Protocol/BlockIo.h"

// Adds a completion token to the block transfers and the flush, while Media keeps the same
// description type as the blocking protocol. For a non-blocking request the caller supplies an
// event, leaves token and buffer in place until it is signaled, and then reads the result from the
// token.
inline constexpr EFI_GUID gEfiBlockIo2ProtocolGuid = {0xA77B2472, 0xE282, 0x4E9F, {0xA2, 0x45, 0xC2, 0xC0, 0xE2, 0x7B, 0xBC, 0xC1}};

// A NULL token, or a token whose Event is NULL, makes the transfer blocking.
struct EFI_BLOCK_IO2_TOKEN {
  EFI_EVENT Event;
  // The returned EFI_STATUS of a non-blocking call only says whether the request was queued; the
  // outcome arrives here.
  EFI_STATUS TransactionStatus;
};

struct EFI_BLOCK_IO2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_BLOCK_RESET_EX)(EFI_BLOCK_IO2_PROTOCOL* This, BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_READ_EX)(EFI_BLOCK_IO2_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba,
                                              EFI_BLOCK_IO2_TOKEN* Token, UINTN BufferSize, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_WRITE_EX)(EFI_BLOCK_IO2_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba,
                                               EFI_BLOCK_IO2_TOKEN* Token, UINTN BufferSize, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_FLUSH_EX)(EFI_BLOCK_IO2_PROTOCOL* This, EFI_BLOCK_IO2_TOKEN* Token);

struct EFI_BLOCK_IO2_PROTOCOL {
  EFI_BLOCK_IO_MEDIA* Media;
  EFI_BLOCK_RESET_EX Reset;
  EFI_BLOCK_READ_EX ReadBlocksEx;
  EFI_BLOCK_WRITE_EX WriteBlocksEx;
  EFI_BLOCK_FLUSH_EX FlushBlocksEx;
};
static_assert(EFI_OFFSET_OF(EFI_BLOCK_IO2_PROTOCOL, Media) == 0);
static_assert(sizeof(EFI_BLOCK_IO2_PROTOCOL) == 40);
