// The authorising-entry table (configuration table gAuthorizingDbEntryTableGuid): which
// "db" entry verified the last image that was accepted through a certificate.
#pragma once

#include "uefi/Guids.h"

struct AUTHORIZING_DB_ENTRY_TABLE {
  UINT32 EntryOffset;    // offset, in the "db" variable's data, of the EFI_SIGNATURE_DATA
  UINT32 SignatureSize;  // SignatureSize of that entry's list
};
static_assert(sizeof(AUTHORIZING_DB_ENTRY_TABLE) == 8);
