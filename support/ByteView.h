// A bounds-checked, read-only view of untrusted bytes (images, certificate tables,
// signature lists, device paths, HOBs, load options, descriptor and SFDP bytes, FV
// descriptor tables). Every read names an offset inside the view and fails, rather than
// reads past its end, when the bytes are not all there. Offsets and lengths are checked
// in 64-bit arithmetic so that no sum can wrap. Fields are read byte by byte, little-endian:
// untrusted structures may sit at any alignment.
#pragma once

#include "uefi/Base.h"

class ByteView {
 public:
  constexpr ByteView() = default;
  constexpr ByteView(const VOID* Data, UINTN Size)
      : Data_(static_cast<const UINT8*>(Data)), Size_(Data == nullptr ? 0 : Size) {}

  constexpr const UINT8* Data() const { return Data_; }
  constexpr UINTN Size() const { return Size_; }
  constexpr BOOLEAN Empty() const { return Size_ == 0; }

  // TRUE when Length bytes from Offset are all inside the view.
  constexpr BOOLEAN Has(UINT64 Offset, UINT64 Length) const {
    return Offset <= Size_ && Length <= Size_ - Offset;
  }
  // TRUE when a T can be read at Offset.
  template <typename T>
  constexpr BOOLEAN Fits(UINT64 Offset) const {
    return Has(Offset, sizeof(T));
  }

  // The bytes [Offset, Offset + Length), or an empty view when they are not all inside.
  constexpr ByteView Sub(UINT64 Offset, UINT64 Length) const {
    return Has(Offset, Length) ? ByteView(Data_ + Offset, (UINTN)Length) : ByteView();
  }
  // The bytes from Offset to the end (empty when Offset is past the end).
  constexpr ByteView From(UINT64 Offset) const {
    return Offset <= Size_ ? ByteView(Data_ + Offset, Size_ - (UINTN)Offset) : ByteView();
  }
  // Pointer to Length bytes at Offset, or nullptr when they are not all inside.
  constexpr const UINT8* At(UINT64 Offset, UINT64 Length = 1) const {
    return Has(Offset, Length) ? Data_ + Offset : nullptr;
  }

  // Little-endian reads; FALSE (and *Value untouched) when the field is not all inside.
  BOOLEAN Read8(UINT64 Offset, UINT8* Value) const {
    if (!Has(Offset, 1)) return FALSE;
    *Value = Data_[Offset];
    return TRUE;
  }
  BOOLEAN Read16(UINT64 Offset, UINT16* Value) const {
    if (!Has(Offset, 2)) return FALSE;
    *Value = Le16(Data_ + Offset);
    return TRUE;
  }
  BOOLEAN Read32(UINT64 Offset, UINT32* Value) const {
    if (!Has(Offset, 4)) return FALSE;
    *Value = Le32(Data_ + Offset);
    return TRUE;
  }
  BOOLEAN Read64(UINT64 Offset, UINT64* Value) const {
    if (!Has(Offset, 8)) return FALSE;
    *Value = (UINT64)Le32(Data_ + Offset) | ((UINT64)Le32(Data_ + Offset + 4) << 32);
    return TRUE;
  }
  // Copies a whole structure out of the view (so that it may be read at any alignment);
  // FALSE when it is not all inside.
  template <typename T>
  BOOLEAN ReadStruct(UINT64 Offset, T* Value) const {
    if (!Has(Offset, sizeof(T))) return FALSE;
    UINT8* Out = reinterpret_cast<UINT8*>(Value);
    for (UINTN I = 0; I < sizeof(T); I++) Out[I] = Data_[Offset + I];
    return TRUE;
  }

  // Reads that give Default when the field is not all inside, for callers that have
  // already checked the extent with Has().
  UINT8 U8(UINT64 Offset, UINT8 Default = 0) const {
    UINT8 V = Default;
    Read8(Offset, &V);
    return V;
  }
  UINT16 U16(UINT64 Offset, UINT16 Default = 0) const {
    UINT16 V = Default;
    Read16(Offset, &V);
    return V;
  }
  UINT32 U32(UINT64 Offset, UINT32 Default = 0) const {
    UINT32 V = Default;
    Read32(Offset, &V);
    return V;
  }
  UINT64 U64(UINT64 Offset, UINT64 Default = 0) const {
    UINT64 V = Default;
    Read64(Offset, &V);
    return V;
  }

 private:
  static UINT16 Le16(const UINT8* P) { return (UINT16)(P[0] | (P[1] << 8)); }
  static UINT32 Le32(const UINT8* P) { return (UINT32)Le16(P) | ((UINT32)Le16(P + 2) << 16); }

  const UINT8* Data_ = nullptr;
  UINTN Size_ = 0;
};

// A cursor over a view: reads advance it, and a read that does not fit leaves it where it
// was and fails.
class ByteReader {
 public:
  constexpr explicit ByteReader(ByteView View) : View_(View) {}

  constexpr UINT64 Offset() const { return Offset_; }
  constexpr UINT64 Remaining() const { return View_.Size() - Offset_; }
  constexpr BOOLEAN AtEnd() const { return Offset_ == View_.Size(); }

  BOOLEAN Skip(UINT64 Length) {
    if (!View_.Has(Offset_, Length)) return FALSE;
    Offset_ += Length;
    return TRUE;
  }
  BOOLEAN Read8(UINT8* Value) { return Advance(View_.Read8(Offset_, Value), 1); }
  BOOLEAN Read16(UINT16* Value) { return Advance(View_.Read16(Offset_, Value), 2); }
  BOOLEAN Read32(UINT32* Value) { return Advance(View_.Read32(Offset_, Value), 4); }
  BOOLEAN Read64(UINT64* Value) { return Advance(View_.Read64(Offset_, Value), 8); }
  template <typename T>
  BOOLEAN ReadStruct(T* Value) {
    return Advance(View_.ReadStruct(Offset_, Value), sizeof(T));
  }
  // The next Length bytes as a view of their own.
  BOOLEAN Take(UINT64 Length, ByteView* Out) {
    if (!View_.Has(Offset_, Length)) return FALSE;
    *Out = View_.Sub(Offset_, Length);
    Offset_ += Length;
    return TRUE;
  }

 private:
  BOOLEAN Advance(BOOLEAN Ok, UINT64 Length) {
    if (Ok) Offset_ += Length;
    return Ok;
  }

  ByteView View_;
  UINT64 Offset_ = 0;
};
