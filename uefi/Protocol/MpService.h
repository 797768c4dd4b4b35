// EFI_MP_SERVICES_PROTOCOL (PI 1.8, volume 2): runs procedures on the
// application processors.
#pragma once

#include "uefi/SystemTable.h"

// Declares the calls by which the boot processor counts the processors, inspects them and runs
// code on the others. Processors are addressed by a number from 0 to NumberOfProcessors - 1,
// disabled ones included. A caller normally gets the counts first, checks StatusFlag through
// GetProcessorInfo, then starts a procedure on one or all enabled application processors. A wait
// event chooses between blocking and returning at once.
inline constexpr EFI_GUID gEfiMpServiceProtocolGuid = {0x3FDDA605, 0xA76E, 0x4F46, {0xAD, 0x29, 0x12, 0xF4, 0x53, 0x1B, 0x3D, 0x08}};

// StatusFlag bits of EFI_PROCESSOR_INFORMATION.
#define PROCESSOR_AS_BSP_BIT 0x00000001U
// Independent of the health bit below, so a healthy processor can still be disabled.
#define PROCESSOR_ENABLED_BIT 0x00000002U
#define PROCESSOR_HEALTH_STATUS_BIT 0x00000004U

// Ends the FailedCpuList of StartupAllAPs.
#define END_OF_CPU_LIST 0xFFFFFFFFU

// ProcessorNumber bit that asks GetProcessorInfo for the extended information.
#define CPU_V2_EXTENDED_TOPOLOGY (1ULL << 24)

struct EFI_CPU_PHYSICAL_LOCATION {
  UINT32 Package;
  UINT32 Core;
  UINT32 Thread;
};

struct EFI_CPU_PHYSICAL_LOCATION2 {
  UINT32 Package;
  UINT32 Module;
  UINT32 Tile;
  UINT32 Die;
  UINT32 Core;
  UINT32 Thread;
};

union EXTENDED_PROCESSOR_INFORMATION {
  EFI_CPU_PHYSICAL_LOCATION2 Location2;
};

// ExtendedInformation is filled only when CPU_V2_EXTENDED_TOPOLOGY is set in ProcessorNumber:
// processor 3 is then asked for as 0x1000003. Without that bit, do not read Location2.
struct EFI_PROCESSOR_INFORMATION {
  UINT64 ProcessorId;
  UINT32 StatusFlag;
  EFI_CPU_PHYSICAL_LOCATION Location;
  EXTENDED_PROCESSOR_INFORMATION ExtendedInformation;
};
static_assert(EFI_OFFSET_OF(EFI_PROCESSOR_INFORMATION, Location) == 12);
// 8 + 4 + 12 bytes reach ExtendedInformation at 24, and its six UINT32 fields end at 48.
static_assert(sizeof(EFI_PROCESSOR_INFORMATION) == 48);

// Runs on an application processor, where ordinary UEFI boot services must not be called. Results
// go back through the memory behind ProcedureArgument, which must stay valid until the procedure
// ends.
typedef VOID(EFIAPI* EFI_AP_PROCEDURE)(VOID* ProcedureArgument);

struct EFI_MP_SERVICES_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_MP_SERVICES_GET_NUMBER_OF_PROCESSORS)(EFI_MP_SERVICES_PROTOCOL* This,
                                                                     UINTN* NumberOfProcessors,
                                                                     UINTN* NumberOfEnabledProcessors);
typedef EFI_STATUS(EFIAPI* EFI_MP_SERVICES_GET_PROCESSOR_INFO)(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                                               EFI_PROCESSOR_INFORMATION* ProcessorInfoBuffer);
// WaitEvent NULL: blocks until every processor is done or the timeout (0 = none) ends.
typedef EFI_STATUS(EFIAPI* EFI_MP_SERVICES_STARTUP_ALL_APS)(EFI_MP_SERVICES_PROTOCOL* This,
                                                            EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
                                                            EFI_EVENT WaitEvent, UINTN TimeoutInMicroSeconds,
                                                            VOID* ProcedureArgument, UINTN** FailedCpuList);
// Finished matters only with a WaitEvent: once the event is signaled, it tells a procedure that
// returned from one that timed out. A blocking call reports this in its status instead.
typedef EFI_STATUS(EFIAPI* EFI_MP_SERVICES_STARTUP_THIS_AP)(EFI_MP_SERVICES_PROTOCOL* This,
                                                            EFI_AP_PROCEDURE Procedure, UINTN ProcessorNumber,
                                                            EFI_EVENT WaitEvent, UINTN TimeoutInMicroseconds,
                                                            VOID* ProcedureArgument, BOOLEAN* Finished);
// On success the caller's code carries on on the new boot processor; EnableOldBSP decides whether
// the old one stays enabled as an application processor.
typedef EFI_STATUS(EFIAPI* EFI_MP_SERVICES_SWITCH_BSP)(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                                       BOOLEAN EnableOldBSP);
// HealthFlag may be NULL, leaving the health state alone; otherwise only
// PROCESSOR_HEALTH_STATUS_BIT in it counts.
typedef EFI_STATUS(EFIAPI* EFI_MP_SERVICES_ENABLEDISABLEAP)(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                                            BOOLEAN EnableAP, UINT32* HealthFlag);
// Unlike the other services, this one may also be called from an application processor.
typedef EFI_STATUS(EFIAPI* EFI_MP_SERVICES_WHOAMI)(EFI_MP_SERVICES_PROTOCOL* This, UINTN* ProcessorNumber);

struct EFI_MP_SERVICES_PROTOCOL {
  EFI_MP_SERVICES_GET_NUMBER_OF_PROCESSORS GetNumberOfProcessors;
  EFI_MP_SERVICES_GET_PROCESSOR_INFO GetProcessorInfo;
  EFI_MP_SERVICES_STARTUP_ALL_APS StartupAllAPs;
  EFI_MP_SERVICES_STARTUP_THIS_AP StartupThisAP;
  EFI_MP_SERVICES_SWITCH_BSP SwitchBSP;
  EFI_MP_SERVICES_ENABLEDISABLEAP EnableDisableAP;
  EFI_MP_SERVICES_WHOAMI WhoAmI;
};
static_assert(EFI_OFFSET_OF(EFI_MP_SERVICES_PROTOCOL, StartupAllAPs) == 16);
static_assert(sizeof(EFI_MP_SERVICES_PROTOCOL) == 56);
