// Security handlers: the functions through which the image security driver's protocol
// functions ask each of its checks, with the operation bits a handler serves and a
// caller asks for.
#pragma once

#include "uefi/DevicePath.h"

#define AUTH_OP_VERIFY_IMAGE 0x00000001U
#define AUTH_OP_DEFER_IMAGE_LOAD 0x00000002U  // asked for; deferral runs before the handlers
#define AUTH_OP_MEASURE_IMAGE 0x00000004U
#define AUTH_OP_CONNECT_POLICY 0x00000008U
#define AUTH_OP_AUTHENTICATION_STATE 0x00000010U
#define AUTH_OP_IMAGE_REQUIRED 0x80000000U  // the handler wants the file contents

#define AUTH_OP_IMAGE_MASK 0x00000007U      // operations asked with a file buffer
#define AUTH_OP_NON_IMAGE_MASK 0x00000018U  // operations asked without one

// File may be NULL; FileBuffer is NULL for the non-image operations.
typedef EFI_STATUS(EFIAPI* SECURITY_FILE_AUTHENTICATION_HANDLER)(UINT32 AuthenticationStatus,
                                                                 const EFI_DEVICE_PATH_PROTOCOL* File,
                                                                 VOID* FileBuffer, UINTN FileSize,
                                                                 BOOLEAN BootPolicy);
