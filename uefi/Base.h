// UEFI base types, status codes and common constants, written from the UEFI
// specification (2.10). Header-only; used by the firmware images and the host build.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Every UEFI function pointer type and every callback uses the Microsoft x64 calling
// convention, in the firmware build (where it is the default) and on the host alike.
#define EFIAPI __attribute__((ms_abi))

#define IN
#define OUT
#define OPTIONAL
// Unlike IN, OUT and OPTIONAL, which expand to nothing and only annotate parameters, this one
// changes the type.
#define CONST const

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
// Fixed at 64 bits instead of following a native type, which agrees with pointers only because of
// the x64 check below.
typedef uint64_t UINTN;
typedef int64_t INTN;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
// A distinct 16-bit type, so string arguments are written as u"..." literals. wchar_t is 32 bits
// wide on many hosts and would not match.
typedef char16_t CHAR16;
typedef void VOID;

static_assert(sizeof(void*) == 8, "x64 only");

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

typedef UINTN EFI_STATUS;
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
// Rules out padding, which lets a GUID be copied to and from its 16 stored bytes with memcpy.
static_assert(sizeof(EFI_GUID) == 16);

// Compares field by field instead of with memcmp, so it can also be evaluated at compile time.
constexpr bool operator==(const EFI_GUID& a, const EFI_GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// ---- EFI_STATUS -------------------------------------------------------------------

#define EFI_ERROR_BIT 0x8000000000000000ULL
#define EFIERR(a) (EFI_ERROR_BIT | (a))
// Tests the top bit through the sign of a 64-bit value. EFI_NOT_FOUND is 0x800000000000000E and
// counts as an error; EFI_SUCCESS and the warnings, small positive numbers, do not. Code that must
// notice a warning has to compare with it explicitly.
#define EFI_ERROR(s) (((INTN)(EFI_STATUS)(s)) < 0)

#define EFI_SUCCESS 0ULL
#define EFI_LOAD_ERROR EFIERR(1)
#define EFI_INVALID_PARAMETER EFIERR(2)
#define EFI_UNSUPPORTED EFIERR(3)
#define EFI_BAD_BUFFER_SIZE EFIERR(4)
#define EFI_BUFFER_TOO_SMALL EFIERR(5)
#define EFI_NOT_READY EFIERR(6)
#define EFI_DEVICE_ERROR EFIERR(7)
#define EFI_WRITE_PROTECTED EFIERR(8)
#define EFI_OUT_OF_RESOURCES EFIERR(9)
#define EFI_VOLUME_CORRUPTED EFIERR(10)
#define EFI_VOLUME_FULL EFIERR(11)
#define EFI_NO_MEDIA EFIERR(12)
#define EFI_MEDIA_CHANGED EFIERR(13)
#define EFI_NOT_FOUND EFIERR(14)
#define EFI_ACCESS_DENIED EFIERR(15)
#define EFI_NO_RESPONSE EFIERR(16)
#define EFI_NO_MAPPING EFIERR(17)
#define EFI_TIMEOUT EFIERR(18)
#define EFI_NOT_STARTED EFIERR(19)
#define EFI_ALREADY_STARTED EFIERR(20)
#define EFI_ABORTED EFIERR(21)
#define EFI_ICMP_ERROR EFIERR(22)
#define EFI_TFTP_ERROR EFIERR(23)
#define EFI_PROTOCOL_ERROR EFIERR(24)
#define EFI_INCOMPATIBLE_VERSION EFIERR(25)
#define EFI_SECURITY_VIOLATION EFIERR(26)
#define EFI_CRC_ERROR EFIERR(27)
#define EFI_END_OF_MEDIA EFIERR(28)
#define EFI_END_OF_FILE EFIERR(31)
#define EFI_INVALID_LANGUAGE EFIERR(32)
#define EFI_COMPROMISED_DATA EFIERR(33)
#define EFI_IP_ADDRESS_CONFLICT EFIERR(34)
#define EFI_HTTP_ERROR EFIERR(35)

#define EFI_WARN_UNKNOWN_GLYPH 1ULL
#define EFI_WARN_DELETE_FAILURE 2ULL
#define EFI_WARN_WRITE_FAILURE 3ULL
#define EFI_WARN_BUFFER_TOO_SMALL 4ULL
#define EFI_WARN_STALE_DATA 5ULL
#define EFI_WARN_FILE_SYSTEM 6ULL
#define EFI_WARN_RESET_REQUIRED 7ULL

// Pins the encoding with one example: 25 is 0x19, with the error bit above it.
static_assert(EFI_INCOMPATIBLE_VERSION == 0x8000000000000019ULL);

// ---- Task priority levels ----------------------------------------------------------

#define TPL_APPLICATION 4
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16
#define TPL_HIGH_LEVEL 31

// ---- Event types -------------------------------------------------------------------

#define EVT_TIMER 0x80000000U
#define EVT_RUNTIME 0x40000000U
#define EVT_NOTIFY_WAIT 0x00000100U
#define EVT_NOTIFY_SIGNAL 0x00000200U
// Already contains EVT_NOTIFY_SIGNAL (0x200); the low 1 tells it apart from a plain signal event.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201U
// Contains EVT_RUNTIME and EVT_NOTIFY_SIGNAL among its bits, so these types cannot be told apart
// by testing a single flag.
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202U

typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

typedef enum { TimerCancel, TimerPeriodic, TimerRelative } EFI_TIMER_DELAY;

// ---- Memory ------------------------------------------------------------------------

typedef enum {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;
// The enumeration is passed across the firmware interface as a 32-bit value.
static_assert(sizeof(EFI_MEMORY_TYPE) == 4);

typedef enum { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType } EFI_ALLOCATE_TYPE;

#define EFI_PAGE_SIZE 0x1000ULL
#define EFI_PAGE_MASK 0xFFFULL
#define EFI_PAGE_SHIFT 12
// Rounds up: 0 gives 0, 0x1000 gives 1 and 0x1001 gives 2. Adding after the shift avoids the
// overflow that adding 0xFFF first would cause near the top of the range. The argument is
// evaluated twice, so it must have no side effects.
#define EFI_SIZE_TO_PAGES(s) (((s) >> EFI_PAGE_SHIFT) + (((s)&EFI_PAGE_MASK) ? 1 : 0))
// The cast comes before the shift, so a 32-bit page count of 0x100000 yields 4 GiB instead of
// wrapping to 0.
#define EFI_PAGES_TO_SIZE(p) ((UINTN)(p) << EFI_PAGE_SHIFT)

// Memory attributes (memory map and GCD descriptors).
#define EFI_MEMORY_UC 0x0000000000000001ULL
#define EFI_MEMORY_WC 0x0000000000000002ULL
#define EFI_MEMORY_WT 0x0000000000000004ULL
#define EFI_MEMORY_WB 0x0000000000000008ULL
#define EFI_MEMORY_UCE 0x0000000000000010ULL
#define EFI_MEMORY_WP 0x0000000000001000ULL
#define EFI_MEMORY_RP 0x0000000000002000ULL
#define EFI_MEMORY_XP 0x0000000000004000ULL
#define EFI_MEMORY_NV 0x0000000000008000ULL
#define EFI_MEMORY_MORE_RELIABLE 0x0000000000010000ULL
#define EFI_MEMORY_RO 0x0000000000020000ULL
#define EFI_MEMORY_SP 0x0000000000040000ULL
#define EFI_MEMORY_CPU_CRYPTO 0x0000000000080000ULL
#define EFI_MEMORY_RUNTIME 0x8000000000000000ULL

struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
// Four bytes of padding follow Type to align the 64-bit fields: 4 + 4 + 4 * 8 = 40.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

// ---- Variables ---------------------------------------------------------------------

#define EFI_VARIABLE_NON_VOLATILE 0x00000001U
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002U
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004U
#define EFI_VARIABLE_HARDWARE_ERROR_RECORD 0x00000008U
#define EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS 0x00000010U
#define EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS 0x00000020U
#define EFI_VARIABLE_APPEND_WRITE 0x00000040U
#define EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS 0x00000080U

// ---- Time --------------------------------------------------------------------------

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

#define EFI_UNSPECIFIED_TIMEZONE 0x07FF

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

// ---- Table header ------------------------------------------------------------------

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// The major number sits in the upper 16 bits and the minor in the lower, so revisions compare as
// plain integers: 1.10 is 0x1000A, below 2.00 at 0x20000.
#define EFI_2_00_SYSTEM_TABLE_REVISION ((2U << 16) | 0U)
#define EFI_1_10_SYSTEM_TABLE_REVISION ((1U << 16) | 10U)

// Byte offset of a member, usable in static_assert on our non-standard-layout-free
// aggregates.
#define EFI_OFFSET_OF(type, member) __builtin_offsetof(type, member)
