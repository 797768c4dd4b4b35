// Registers as typed data. A register class names its width (the value type) and its
// place (an offset from a block's base, a port, an MSR index); its fields name their high
// and low bit once:
//
//   struct HwSeqControl : reg::Register<HwSeqControl, UINT16> {
//     DEF_FIELD(13, 8, byte_count_minus_one);
//     DEF_FIELD(4, 1, cycle_type);
//     DEF_BIT(0, go);
//     static constexpr auto Get() { return reg::RegisterAddr<HwSeqControl>(0x06); }
//   };
//
//   auto Control = HwSeqControl::Get().FromValue(0).set_cycle_type(3).set_go(1);
//   Control.WriteTo(Io);
//   BOOLEAN Busy = HwSeqStatus::Get().ReadFrom(Io).cycle_in_progress();
//
// Reads and writes go through an I/O object, so the hardware access layer (and with it
// the virtual platform's bus on the host) sees every access: MmioIo (a base address),
// PortIo, or a driver's own (one that drops accesses when a block is absent). Freestanding
// and constant-initialisable: no constructor runs at load.
#pragma once

#include "support/HwAccess.h"
#include "uefi/Base.h"

namespace reg {

// Bits High..Low of a value of type T.
template <typename T, unsigned High, unsigned Low>
struct Field {
  static_assert(High >= Low && High < sizeof(T) * 8, "field outside its register");
  static constexpr unsigned kHigh = High;
  static constexpr unsigned kLow = Low;
  static constexpr unsigned kWidth = High - Low + 1;
  static constexpr T kMask =
      (T)((kWidth >= sizeof(T) * 8 ? (T)~(T)0 : (T)(((T)1 << (kWidth % (sizeof(T) * 8))) - 1)) << Low);
  static constexpr T Get(T Value) { return (T)((Value & kMask) >> Low); }
  static constexpr T Set(T Value, T FieldValue) { return (T)((Value & (T)~kMask) | ((T)(FieldValue << Low) & kMask)); }
  // The field value FieldValue in place, all other bits zero.
  static constexpr T Make(T FieldValue) { return Set(0, FieldValue); }
};

// Memory-mapped accesses at Base + offset.
struct MmioIo {
  UINTN Base;
  template <typename T>
  T Read(UINT32 Offset) const {
    if constexpr (sizeof(T) == 1) return MmioRead8(Base + Offset);
    else if constexpr (sizeof(T) == 2) return MmioRead16(Base + Offset);
    else if constexpr (sizeof(T) == 4) return MmioRead32(Base + Offset);
    else return MmioRead64(Base + Offset);
  }
  template <typename T>
  VOID Write(UINT32 Offset, T Value) const {
    if constexpr (sizeof(T) == 1) MmioWrite8(Base + Offset, Value);
    else if constexpr (sizeof(T) == 2) MmioWrite16(Base + Offset, Value);
    else if constexpr (sizeof(T) == 4) MmioWrite32(Base + Offset, Value);
    else MmioWrite64(Base + Offset, Value);
  }
};

// Port accesses at Base + offset (Base 0: the offset is the port).
struct PortIo {
  UINTN Base;
  template <typename T>
  T Read(UINT32 Offset) const {
    static_assert(sizeof(T) <= 4, "ports are at most 32 bits wide");
    if constexpr (sizeof(T) == 1) return IoRead8(Base + Offset);
    else if constexpr (sizeof(T) == 2) return IoRead16(Base + Offset);
    else return IoRead32(Base + Offset);
  }
  template <typename T>
  VOID Write(UINT32 Offset, T Value) const {
    static_assert(sizeof(T) <= 4, "ports are at most 32 bits wide");
    if constexpr (sizeof(T) == 1) IoWrite8(Base + Offset, Value);
    else if constexpr (sizeof(T) == 2) IoWrite16(Base + Offset, Value);
    else IoWrite32(Base + Offset, Value);
  }
};

// Model-specific registers: the offset is the MSR index.
struct MsrIo {
  template <typename T>
  T Read(UINT32 Index) const {
    static_assert(sizeof(T) == 8, "MSRs are 64 bits wide");
    return AsmReadMsr64(Index);
  }
  template <typename T>
  VOID Write(UINT32 Index, T Value) const {
    static_assert(sizeof(T) == 8, "MSRs are 64 bits wide");
    AsmWriteMsr64(Index, Value);
  }
};

// A register value of width T. Derived is the register class itself, so that the
// setters chain and return it.
template <typename Derived, typename T>
class Register {
 public:
  using ValueType = T;
  using SelfType = Derived;
  static constexpr unsigned kWidthBits = sizeof(T) * 8;

  constexpr T reg_value() const { return Value_; }
  constexpr Derived& set_reg_value(T Value) {
    Value_ = Value;
    return static_cast<Derived&>(*this);
  }
  constexpr UINT32 reg_offset() const { return Offset_; }

  template <typename Io>
  Derived& ReadFrom(const Io& Access) {
    Value_ = Access.template Read<T>(Offset_);
    return static_cast<Derived&>(*this);
  }
  template <typename Io>
  Derived& WriteTo(const Io& Access) {
    Access.template Write<T>(Offset_, Value_);
    return static_cast<Derived&>(*this);
  }

 private:
  template <typename>
  friend class RegisterAddr;
  T Value_ = 0;
  UINT32 Offset_ = 0;
};

// Where a register of class R sits: an offset (from a block's base), a port or an index.
template <typename R>
class RegisterAddr {
 public:
  constexpr explicit RegisterAddr(UINT32 Offset) : Offset_(Offset) {}
  constexpr UINT32 addr() const { return Offset_; }

  constexpr R FromValue(typename R::ValueType Value) const {
    R Reg;
    Reg.Value_ = Value;
    Reg.Offset_ = Offset_;
    return Reg;
  }
  template <typename Io>
  R ReadFrom(const Io& Access) const {
    R Reg = FromValue(0);
    Reg.ReadFrom(Access);
    return Reg;
  }

 private:
  UINT32 Offset_;
};

}  // namespace reg

// Field accessors inside a register class: NAME() reads the field, set_NAME(v) sets it
// and returns the register, NAME##_field is the field type (its bits, its mask).
#define DEF_FIELD(HIGH, LOW, NAME)                                                         \
  using NAME##_field = ::reg::Field<ValueType, HIGH, LOW>;                                 \
  constexpr ValueType NAME() const { return NAME##_field::Get(this->reg_value()); }        \
  constexpr SelfType& set_##NAME(ValueType FieldValue) {                                   \
    return this->set_reg_value(NAME##_field::Set(this->reg_value(), FieldValue));          \
  }                                                                                        \
  static_assert(true, "")

#define DEF_BIT(BIT, NAME) DEF_FIELD(BIT, BIT, NAME)

// A field without accessors, for a bit that a register's documented layout reserves.
#define DEF_RSVDZ_FIELD(HIGH, LOW) static_assert((HIGH) >= (LOW), "reserved field")
