// Register access to the SPI controller at SpiBar. With no register block (SpiBar 0:
// controller hidden or not decoded) reads give 0 and writes are dropped, so nothing is
// ever sent to the top of the address space.
#pragma once

#include "flash/SerialFlash.h"
#include "flash/SpiRegisters.h"
#include "support/HwAccess.h"

inline UINT8 SpiRead8(UINT32 Offset) { return SpiBar != 0 ? MmioRead8(SpiBar + Offset) : 0; }
inline UINT16 SpiRead16(UINT32 Offset) { return SpiBar != 0 ? MmioRead16(SpiBar + Offset) : 0; }
inline UINT32 SpiRead32(UINT32 Offset) { return SpiBar != 0 ? MmioRead32(SpiBar + Offset) : 0; }
inline VOID SpiWrite8(UINT32 Offset, UINT8 Value) {
  if (SpiBar != 0) MmioWrite8(SpiBar + Offset, Value);
}
inline VOID SpiWrite16(UINT32 Offset, UINT16 Value) {
  if (SpiBar != 0) MmioWrite16(SpiBar + Offset, Value);
}
inline VOID SpiWrite32(UINT32 Offset, UINT32 Value) {
  if (SpiBar != 0) MmioWrite32(SpiBar + Offset, Value);
}

// TRUE when the descriptor observability registers show the descriptor signature.
inline BOOLEAN DescriptorSignatureValid() {
  SpiWrite32(spi::kDescriptorObserveControl, spi::kObserveSignature);
  return SpiRead32(spi::kDescriptorObserveData) == spi::kDescriptorSignature;
}
