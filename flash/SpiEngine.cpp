// The SPI controller transaction engine: hardware-sequenced cycles, the waits, flash
// regions and descriptor reads, address translation, the read and compare primitives.
#include "flash/SerialFlash.h"
#include "support/CpuLib.h"
#include "support/HwAccess.h"
#include "support/TimerLib.h"

using namespace spi;

static constexpr UINT32 kBusyStatusReads = 65535;

// How long a sequencer may show a cycle in progress before the wait gives up. Cycles
// that move data, the identifier or the status byte take microseconds. A program, erase
// or status write may last until the part has finished (a controller may wait out the
// part's write phase before it reports done), so those get the longest write phase of
// the parts in the table: a 64 KiB or 256 KiB sector erase, at most a few seconds.
static constexpr UINT32 kTransferCycleTimeoutUs = 5000;
static constexpr UINT32 kWriteCycleTimeoutUs = 3000000;

// Time spent since Start, measured on the ACPI PM timer. The elapsed ticks add up read
// by read, so a budget longer than the 24-bit counter's period is measured correctly.
struct PM_TIMER_BUDGET {
  UINT32 Last;
  UINT64 Elapsed;
  UINT64 Limit;
};

static UINT32 PmTimerNow() { return IoRead32(ACPI_PM_TIMER_PORT) & 0xFFFFFF; }

static PM_TIMER_BUDGET StartBudget(UINT32 MicroSeconds) {
  return PM_TIMER_BUDGET{PmTimerNow(), 0, (UINT64)MicroSeconds * ACPI_PM_TIMER_FREQUENCY / 1000000ULL};
}

static BOOLEAN BudgetSpent(PM_TIMER_BUDGET* Budget) {
  const UINT32 Now = PmTimerNow();
  Budget->Elapsed += (Now - Budget->Last) & 0xFFFFFF;
  Budget->Last = Now;
  return Budget->Elapsed > Budget->Limit;
}

static UINT32 CycleTimeoutUs(CycleType Type) {
  switch (Type) {
    case CycleType::Write:
    case CycleType::Erase4K:
    case CycleType::Erase64K:
    case CycleType::WriteStatus: return kWriteCycleTimeoutUs;
    default: return kTransferCycleTimeoutUs;
  }
}

BOOLEAN RefreshSpiBar() {
  const UINT32 Value = Bar0::Get().ReadFrom(ConfigIo()).reg_value();
  const UINT32 Base = Value & Bar0::base_field::kMask;
  if (Value == 0xFFFFFFFF || Base == 0) {
    gFlash.SpiBar = 0;
    return FALSE;
  }
  gFlash.SpiBar = Base;
  return TRUE;
}

BOOLEAN DescriptorSignatureValid() {
  DescriptorObserveControl::Get()
      .FromValue(DescriptorObserveControl::Select(flashdesc::kSignatureWord))
      .WriteTo(SpiRegisters);
  return DescriptorObserveData::Get().ReadFrom(SpiRegisters).reg_value() == flashdesc::kSignature;
}

// A hardware status byte that shows a cycle still running: in progress and not done.
static BOOLEAN HwCycleRunning(HwSeqStatus Status) { return Status.cycle_in_progress() && !Status.cycle_done(); }

static VOID StartHwCycle(CycleType Type, UINT32 ByteCount) {
  HwSeqControl::Get().FromValue(HwSeqControl::Cycle(Type, ByteCount)).WriteTo(SpiRegisters);
}

static VOID SetFlashAddress(UINT32 Linear) { FlashAddress::Get().FromValue(Linear).WriteTo(SpiRegisters); }

static UINT8 ReadDataByte(UINT32 Index) { return DataByte::Get(Index).ReadFrom(SpiRegisters).reg_value(); }

// Polls the hardware sequencer while a cycle is in progress and not done, for at most
// TimeoutUs, then clears its done and error bits. Returns the last status seen. The
// timer is read only when the first poll finds the cycle still running.
static HwSeqStatus WaitForHardwareSequencer(UINT32 TimeoutUs) {
  HwSeqStatus Status = HwSeqStatus::Get().ReadFrom(SpiRegisters);
  if (HwCycleRunning(Status)) {
    PM_TIMER_BUDGET Budget = StartBudget(TimeoutUs);
    do {
      CpuPause();
      Status.ReadFrom(SpiRegisters);
    } while (HwCycleRunning(Status) && !BudgetSpent(&Budget));
  }
  HwSeqStatus::Get().FromValue(HwSeqStatus::kClearDoneAndErrors).WriteTo(SpiRegisters);
  return Status;
}

static BOOLEAN SwCycleRunning(SwSeqStatus Status) { return Status.cycle_in_progress() && !Status.cycle_done(); }

static VOID WaitForSoftwareSequencer() {
  SwSeqStatus Status = SwSeqStatus::Get().ReadFrom(SpiRegisters);
  if (SwCycleRunning(Status)) {
    PM_TIMER_BUDGET Budget = StartBudget(kTransferCycleTimeoutUs);
    do {
      CpuPause();
      Status.ReadFrom(SpiRegisters);
    } while (SwCycleRunning(Status) && !BudgetSpent(&Budget));
  }
  SwSeqStatus::Get().FromValue(SwSeqStatus::kClearDoneAndErrors).WriteTo(SpiRegisters);
}

VOID WaitForCycle(BOOLEAN Hardware, BOOLEAN Software) {
  if (Hardware) (VOID) WaitForHardwareSequencer(kTransferCycleTimeoutUs);
  if (Software) WaitForSoftwareSequencer();
}

static BOOLEAN CycleDone(HwSeqStatus Status) {
  return Status.cycle_done() && !Status.cycle_error() && !Status.access_error();
}

BOOLEAN WaitForHardwareCycleDone() { return CycleDone(WaitForHardwareSequencer(kTransferCycleTimeoutUs)); }

BOOLEAN RunHardwareCycle(CycleType Type, UINT32 ByteCount) {
  StartHwCycle(Type, ByteCount);
  return CycleDone(WaitForHardwareSequencer(CycleTimeoutUs(Type)));
}

UINT32 ReadJedecId() {
  if (!RefreshSpiBar()) return 0;
  SetFlashAddress(0);
  StartHwCycle(CycleType::ReadJedecId, 3);
  const BOOLEAN Done = WaitForHardwareCycleDone();
  MicroSecondDelay(10);
  // A failed cycle left the buffer as it was: no part answered, so no identifier.
  if (!Done) return 0;
  return DataDword::Get().ReadFrom(SpiRegisters).reg_value() & kJedecIdMask;
}

BOOLEAN TryReadStatusRegister(UINT32 LinearAddress, UINT8* Value) {
  if (LinearAddress != 0) SetFlashAddress(LinearAddress);
  StartHwCycle(CycleType::ReadStatus, 1);
  const BOOLEAN Done = WaitForHardwareCycleDone();
  *Value = ReadDataByte(0);
  return Done;
}

UINT8 ReadStatusRegister(UINT32 LinearAddress) {
  UINT8 Value = 0;
  (VOID) TryReadStatusRegister(LinearAddress, &Value);
  return Value;
}

BOOLEAN WaitWhileBusy() {
  if (gFlash.SpiBar == 0) return FALSE;
  gFlash.PartMayBeBusy = TRUE;
  for (UINT32 Reads = 0; Reads < kBusyStatusReads; ++Reads) {
    // A status read that failed left the buffer as it was: that byte says nothing about
    // the part, and a controller that fails one cycle fails the next: the wait ends.
    if (!RunHardwareCycle(CycleType::ReadStatus, 1)) return FALSE;
    if ((ReadDataByte(0) & kStatusWriteInProgress) == 0) {
      gFlash.PartMayBeBusy = FALSE;
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS GetFlashRegion(INT32 Index, UINTN* Base, UINTN* Limit) {
  if (Index < 0 || Index >= (INT32)FlashRegion::kCount || gFlash.SpiBar == 0) return EFI_UNSUPPORTED;
  auto Register = FlashRegion::Get((UINT32)Index);
  if (Index == (INT32)kBiosRegionIndex && BiosRegionSelect::Get().ReadFrom(SpiRegisters).use_alternate()) {
    Register = FlashRegion::BiosRegionAlternate();
  }
  const FlashRegion Region = Register.ReadFrom(SpiRegisters);
  if (Region.reg_value() == FlashRegion::kNotInUse) return EFI_UNSUPPORTED;
  if (Base != nullptr) *Base = Region.first_byte();
  if (Limit != nullptr) *Limit = Region.last_byte();
  return EFI_SUCCESS;
}

EFI_STATUS ReadDescriptorBytes(UINT32 Offset, UINT32 Length, UINT8* Buffer) {
  if (Buffer == nullptr && Length != 0) return EFI_INVALID_PARAMETER;
  if (!RefreshSpiBar()) return EFI_NOT_READY;
  UINTN Base0 = 0, Limit0 = 0;
  if (!DescriptorSignatureValid() || EFI_ERROR(GetFlashRegion(kDescriptorRegionIndex, &Base0, &Limit0))) {
    return EFI_INVALID_PARAMETER;
  }
  // The whole read, offset included, must lie inside region 0.
  if ((UINT64)Base0 + Offset + Length > (UINT64)Limit0 + 1) return EFI_INVALID_PARAMETER;
  if (!DescriptorSignatureValid() || EFI_ERROR(GetFlashRegion(kBiosRegionIndex, nullptr, nullptr))) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32 Remaining = Length;
  while (Remaining != 0) {
    const UINT32 Done = Length - Remaining;
    const UINTN Read = ReadFlashChunk(Base0 + Offset + Done, Buffer + Done, &Remaining, FALSE);
    if (EFI_ERROR(Read)) return (EFI_STATUS)Read;
    if (Read == 0) return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// Computes the BIOS region's bounds and the flash's last byte once, on the first
// translation: from the descriptor's regions, or from the part's size without one.
static VOID ComputeBiosRegionBounds() {
  if (gFlash.BiosRegionLimit == 0) {
    UINTN Base = 0, Limit = 0;
    if (DescriptorSignatureValid() && !EFI_ERROR(GetFlashRegion(kBiosRegionIndex, &Base, &Limit))) {
      gFlash.BiosRegionBase = Base;
      gFlash.BiosRegionLimit = Limit;
      UINTN Highest = 0;
      for (INT32 Index = 0; Index < (INT32)FlashRegion::kCount; ++Index) {
        UINTN RegionLimit = 0;
        if (!DescriptorSignatureValid() || EFI_ERROR(GetFlashRegion(Index, nullptr, &RegionLimit))) continue;
        if (RegionLimit > Highest) Highest = RegionLimit;
      }
      gFlash.FlashLimit = Highest;
    } else {
      gFlash.BiosRegionLimit = (UINTN)gFlash.ActivePartInfo.FlashSize - 1;
      gFlash.FlashLimit = (UINTN)gFlash.ActivePartInfo.FlashSize - 1;
    }
  }
}

// The BIOS region's last byte sits at memory address 0xFFFFFFFF: a memory-mapped address
// is the linear address of the same byte plus 0xFFFFFFFF - BiosRegionLimit (modulo 2^32).
EFI_STATUS TranslateAddress(MappedAddress Address, FlashLinear* Linear) {
  if (Linear == nullptr) return EFI_INVALID_PARAMETER;
  ComputeBiosRegionBounds();
  UINTN Mapped = Address.Value;
  if (gFlash.VirtualMode) Mapped += kFlashMapBaseAtLoad - gFlash.FlashMapBase;
  const UINT32 L = (UINT32)(Mapped + gFlash.BiosRegionLimit + 1);
  if (L > (UINT32)gFlash.FlashLimit) return EFI_INVALID_PARAMETER;
  Linear->Value = L;
  return EFI_SUCCESS;
}

MappedAddress MappedAddressOfLinear(FlashLinear Linear) {
  return MappedAddress{(UINT32)(Linear.Value - (UINT32)gFlash.BiosRegionLimit + 0xFFFFFFFFu)};
}

BOOLEAN LinearInBiosRegion(FlashLinear Linear) {
  return gFlash.BiosRegionLimit != 0 && Linear.Value >= gFlash.BiosRegionBase && Linear.Value <= gFlash.BiosRegionLimit;
}

EFI_STATUS LinearAddressOf(UINTN Address, BOOLEAN MemoryMapped, FlashLinear* Linear) {
  if (MemoryMapped) return TranslateAddress(MappedAddress{Address}, Linear);
  Linear->Value = (UINT32)Address;
  return EFI_SUCCESS;
}

UINTN EFIAPI ReadFlashChunk(UINTN Address, UINT8* Buffer, UINT32* Remaining, BOOLEAN MemoryMapped) {
  if (Buffer == nullptr || Remaining == nullptr) return EFI_INVALID_PARAMETER;
  if (!RefreshSpiBar()) return EFI_NOT_READY;
  FlashLinear Chunk = {0};
  const EFI_STATUS Status = LinearAddressOf(Address, MemoryMapped, &Chunk);
  if (EFI_ERROR(Status)) return Status;
  const UINT32 Linear = Chunk.Value;
  if (*Remaining == 0) return 0;
  // A part whose last write phase was not seen to end answers reads with whatever the
  // bus floats to (0xFF): it must be idle before its data means anything.
  if (gFlash.PartMayBeBusy && !WaitWhileBusy()) return EFI_DEVICE_ERROR;

  UINT32 Count = 256 - (Linear & 0xFF);
  if (Count > DataBuffer::kSize) Count = DataBuffer::kSize;
  if (Count > *Remaining) Count = *Remaining;

  WaitForCycle(TRUE, TRUE);
  SetFlashAddress(Linear);
  StartHwCycle(CycleType::Read, Count);
  // A cycle that ended with an error, or never completed, left no flash data in the
  // buffer (it may still hold bytes copied in for programming): nothing is read.
  if (!WaitForHardwareCycleDone()) return EFI_DEVICE_ERROR;

  for (UINT32 Index = 0; Index < Count; ++Index) Buffer[Index] = ReadDataByte(Index);
  *Remaining -= Count;
  return Count;
}

static BOOLEAN TopSwapIndicated() {
  return BiosControl::Get().ReadFrom(LpcConfigIo()).top_swap() || BiosControl::Get().ReadFrom(ConfigIo()).top_swap();
}

// The chipset shows at most the top 16 MiB of the BIOS region below 4 GiB; a larger
// region's lower part has memory-mapped addresses where no flash is seen.
static constexpr UINT64 kBiosWindowBase = 0xFF000000;

// The memory address at which [Address, Address + Length) can be read from the memory
// map instead of through the controller, or 0 when it cannot (or must not) be.
static UINTN MappedSourceFor(UINTN Address, UINT32 Length, BOOLEAN MemoryMapped) {
  if (gFlash.BiosRegionLimit == 0 || gFlash.VirtualMode || TopSwapIndicated()) return 0;
  if (gFlash.BiosRegionBase > gFlash.BiosRegionLimit) return 0;
  const UINT64 Last = (UINT64)Address + Length - 1;
  UINT64 Mapped = 0;
  if (MemoryMapped) {
    // The addresses at which TranslateAddress places the BIOS region.
    if (Address < MappedAddressOfLinear(FlashLinear{(UINT32)gFlash.BiosRegionBase}).Value || Last > 0xFFFFFFFFull) {
      return 0;
    }
    Mapped = Address;
  } else {
    if (Address < gFlash.BiosRegionBase || Last > gFlash.BiosRegionLimit) return 0;
    Mapped = MappedAddressOfLinear(FlashLinear{(UINT32)Address}).Value;
  }
  return Mapped >= kBiosWindowBase ? (UINTN)Mapped : 0;
}

BOOLEAN CompareFlash(UINTN Address, const UINT8* Expected, UINT32 Length, BOOLEAN UseController,
                     BOOLEAN MemoryMapped) {
  if (Length == 0) return TRUE;
  const UINTN Mapped = UseController ? MappedSourceFor(Address, Length, MemoryMapped) : 0;
  const BOOLEAN ThroughController = UseController && Mapped == 0;

  UINT8 Chunk[DataBuffer::kSize];
  UINT32 Done = 0;
  while (Done < Length) {
    for (UINT8& Byte : Chunk) Byte = 0;
    UINT32 Count = Length - Done;
    if (Count > DataBuffer::kSize) Count = DataBuffer::kSize;
    if (ThroughController) {
      UINT32 Remaining = Length - Done;
      const UINTN Read = ReadFlashChunk(Address + Done, Chunk, &Remaining, MemoryMapped);
      if (EFI_ERROR(Read) || Read == 0 || Read > DataBuffer::kSize) return FALSE;
      Count = (UINT32)Read;
    } else if (UseController) {
      for (UINT32 Index = 0; Index < Count; ++Index) Chunk[Index] = MmioRead8(Mapped + Done + Index);
    } else {
      const UINT8* Source = (const UINT8*)Address;
      for (UINT32 Index = 0; Index < Count; ++Index) Chunk[Index] = Source[Done + Index];
    }
    for (UINT32 Index = 0; Index < Count; ++Index) {
      const UINT8 Want = Expected != nullptr ? Expected[Done + Index] : 0xFF;
      if (Chunk[Index] != Want) return FALSE;
    }
    Done += Count;
  }
  return TRUE;
}

VOID FlushMappedRange(MappedAddress MemoryAddress, UINTN Length) {
  WriteBackInvalidateDataCacheRange((VOID*)MemoryAddress.Value, Length);
}
