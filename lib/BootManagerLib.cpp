#include "lib/BootManagerLib.h"

#include "lib/BaseStringLib.h"
#include "lib/DevicePathLib.h"
#include "lib/PrintLib.h"
#include "support/ByteView.h"
#include "support/Globals.h"
#include "support/MemoryLib.h"
#include "support/UefiLib.h"

namespace {

constexpr UINT32 kOptionAttributes = EFI_VARIABLE_NV_BS_RT;
constexpr UINTN kNameLength = 24;  // longest prefix (16) + four digits + terminator, rounded up

struct LOAD_OPTION_NAMES {
  const CHAR16* Prefix;
  const CHAR16* OrderName;  // NULL: the type has no order variable
};

constexpr LOAD_OPTION_NAMES kNames[LoadOptionTypeMax] = {
    {u"Driver", u"DriverOrder"},
    {u"SysPrep", u"SysPrepOrder"},
    {u"Boot", u"BootOrder"},
    {u"PlatformRecovery", nullptr},
};

bool TypeValid(EFI_BOOT_MANAGER_LOAD_OPTION_TYPE Type) { return (UINT32)Type < (UINT32)LoadOptionTypeMax; }

VOID OptionName(EFI_BOOT_MANAGER_LOAD_OPTION_TYPE Type, UINTN Number, CHAR16 (&Name)[kNameLength]) {
  UnicodeSPrint(Name, sizeof(Name), u"%s%04x", kNames[Type].Prefix, (UINT32)Number);
}

// The order variable as UINT16 numbers; Count is the number of whole entries (an odd
// trailing byte is not one). Order is NULL when the variable is missing.
struct ORDER {
  PoolBuffer Data;
  UINTN Size = 0;
  UINTN Count = 0;
  UINT16 Number(UINTN Index) const { return ByteView(Data.Get(), Size).U16(Index * sizeof(UINT16)); }
};

// EFI_NOT_FOUND when there is no order; any other error means an order that exists but
// could not be read, which callers must not take for an empty one.
EFI_STATUS ReadOrder(EFI_BOOT_MANAGER_LOAD_OPTION_TYPE Type, ORDER& Order) {
  Order.Size = 0;
  EFI_STATUS Status = GetVariable2(kNames[Type].OrderName, &gEfiGlobalVariableGuid, Order.Data.Out(), &Order.Size);
  if (EFI_ERROR(Status)) {
    Order.Data.Reset();
    Order.Size = 0;
  }
  Order.Count = Order.Size / sizeof(UINT16);
  return Status;
}

// Writes Count numbers as the order; an empty order is deleted.
EFI_STATUS WriteOrder(EFI_BOOT_MANAGER_LOAD_OPTION_TYPE Type, const UINT16* Numbers, UINTN Count) {
  EFI_STATUS Status = gRT->SetVariable(kNames[Type].OrderName, &gEfiGlobalVariableGuid, Count ? kOptionAttributes : 0,
                                       Count * sizeof(UINT16), Count ? Numbers : nullptr);
  return (Count == 0 && Status == EFI_NOT_FOUND) ? EFI_SUCCESS : Status;
}

// Lowest number from 0 that Order does not list; LoadOptionNumberMax when all are taken
// or the scratch bitmap cannot be had.
UINTN LowestFreeNumber(const ORDER& Order) {
  PoolBuffer Used(AllocateZeroPool(LoadOptionNumberMax / 8));
  if (!Used) return LoadOptionNumberMax;
  UINT8* Bits = Used.As<UINT8>();
  for (UINTN I = 0; I < Order.Count; ++I) {
    UINT16 N = Order.Number(I);
    Bits[N / 8] |= (UINT8)(1U << (N % 8));
  }
  for (UINTN N = 0; N < LoadOptionNumberMax; ++N) {
    if ((Bits[N / 8] & (1U << (N % 8))) == 0) return N;
  }
  return LoadOptionNumberMax;
}

// Walks a FilePathList: every node at least a header long and inside the list, the last
// node an end-of-entire-path node ending exactly at the end of the list, and every
// end-of-entire-path node exactly a header long (in UEFI 2.10 the end node has length
// 4). The writer takes a path's size with the same rule (GetDevicePathSize), so
// whatever is read here can be written back.
bool FilePathListValid(ByteView List) {
  if (List.Size() < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return false;
  ByteReader Reader(List);
  DevicePathNodeView Node;
  bool EndedPath = false;
  while (!Reader.AtEnd()) {
    if (!ReadDevicePathNode(Reader, &Node)) return false;
    EndedPath = Node.IsEnd() != FALSE;
    if (EndedPath && Node.Bytes.Size() != sizeof(EFI_DEVICE_PATH_PROTOCOL)) return false;
  }
  return EndedPath;
}

// Takes the terminated CHAR16 description off Reader, terminator included; FALSE when
// no terminator comes before the end (an odd last byte is not a character).
bool TakeDescription(ByteReader& Reader, ByteView* Description) {
  ByteReader Scan = Reader;
  UINT16 C = 0;
  do {
    if (!Scan.Read16(&C)) return false;
  } while (C != 0);
  return Reader.Take(Scan.Offset() - Reader.Offset(), Description) != FALSE;
}

}  // namespace

EFI_STATUS EfiBootManagerInitializeLoadOption(EFI_BOOT_MANAGER_LOAD_OPTION* Option, UINTN OptionNumber,
                                              EFI_BOOT_MANAGER_LOAD_OPTION_TYPE OptionType, UINT32 Attributes,
                                              const CHAR16* Description,
                                              const EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                              const UINT8* OptionalData, UINT32 OptionalDataSize) {
  if (Option == nullptr || Description == nullptr || FilePath == nullptr) return EFI_INVALID_PARAMETER;
  if (OptionNumber > LoadOptionNumberUnassigned || !TypeValid(OptionType)) return EFI_INVALID_PARAMETER;
  if (OptionalDataSize != 0 && OptionalData == nullptr) return EFI_INVALID_PARAMETER;
  UINTN PathSize = GetDevicePathSize(FilePath);
  if (PathSize == 0) return EFI_INVALID_PARAMETER;

  ZeroMem(Option, sizeof(*Option));
  Option->OptionNumber = OptionNumber;
  Option->OptionType = OptionType;
  Option->Attributes = Attributes;
  Option->VendorGuid = gEfiGlobalVariableGuid;
  Option->Status = EFI_NOT_STARTED;
  Option->Description = static_cast<CHAR16*>(AllocateCopyPool(StrSize(Description), Description));
  Option->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocateCopyPool(PathSize, FilePath));
  if (OptionalDataSize != 0) {
    Option->OptionalData = static_cast<UINT8*>(AllocateCopyPool(OptionalDataSize, OptionalData));
    Option->OptionalDataSize = OptionalDataSize;
  }
  if (Option->Description == nullptr || Option->FilePath == nullptr ||
      (OptionalDataSize != 0 && Option->OptionalData == nullptr)) {
    EfiBootManagerFreeLoadOption(Option);
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EfiBootManagerLoadOptionToVariable(const EFI_BOOT_MANAGER_LOAD_OPTION* Option) {
  if (Option == nullptr || Option->Description == nullptr || Option->FilePath == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!TypeValid(Option->OptionType) || Option->OptionNumber >= LoadOptionNumberMax) return EFI_INVALID_PARAMETER;
  UINTN PathSize = GetDevicePathSize(Option->FilePath);
  if (PathSize == 0 || PathSize > 0xFFFF) return EFI_INVALID_PARAMETER;
  UINTN DescriptionSize = StrSize(Option->Description);
  UINTN Size = sizeof(EFI_LOAD_OPTION) + DescriptionSize + PathSize + Option->OptionalDataSize;

  PoolBuffer Data(AllocatePool(Size));
  if (!Data) return EFI_OUT_OF_RESOURCES;
  UINT8* P = Data.As<UINT8>();
  const EFI_LOAD_OPTION Header = {Option->Attributes, (UINT16)PathSize};
  CopyMem(P, &Header, sizeof(Header));
  P += sizeof(Header);
  CopyMem(P, Option->Description, DescriptionSize);
  P += DescriptionSize;
  CopyMem(P, Option->FilePath, PathSize);
  P += PathSize;
  if (Option->OptionalDataSize != 0) CopyMem(P, Option->OptionalData, Option->OptionalDataSize);

  CHAR16 Name[kNameLength];
  OptionName(Option->OptionType, Option->OptionNumber, Name);
  return gRT->SetVariable(Name, &gEfiGlobalVariableGuid, kOptionAttributes, Size, Data.Get());
}

namespace {

// EFI_INVALID_PARAMETER when the bytes are not a valid EFI_LOAD_OPTION,
// EFI_OUT_OF_RESOURCES when a copy cannot be made: only the first says anything about
// the stored option.
EFI_STATUS ParseStoredOption(const VOID* Data, UINTN Size, EFI_BOOT_MANAGER_LOAD_OPTION* Option) {
  if (Data == nullptr || Option == nullptr) return EFI_INVALID_PARAMETER;
  ByteReader Reader(ByteView(Data, Size));
  EFI_LOAD_OPTION Header;
  ByteView Description;
  ByteView FilePathList;
  ByteView OptionalData;
  if (!Reader.ReadStruct(&Header) || !TakeDescription(Reader, &Description) ||
      !Reader.Take(Header.FilePathListLength, &FilePathList) || !FilePathListValid(FilePathList) ||
      !Reader.Take(Reader.Remaining(), &OptionalData) || OptionalData.Size() > 0xFFFFFFFFULL) {
    return EFI_INVALID_PARAMETER;
  }

  ZeroMem(Option, sizeof(*Option));
  Option->OptionNumber = LoadOptionNumberUnassigned;
  Option->Attributes = Header.Attributes;
  Option->VendorGuid = gEfiGlobalVariableGuid;
  Option->Status = EFI_NOT_STARTED;
  Option->Description = static_cast<CHAR16*>(AllocateCopyPool(Description.Size(), Description.Data()));
  Option->FilePath =
      static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocateCopyPool(FilePathList.Size(), FilePathList.Data()));
  if (!OptionalData.Empty()) {
    Option->OptionalData = static_cast<UINT8*>(AllocateCopyPool(OptionalData.Size(), OptionalData.Data()));
    Option->OptionalDataSize = (UINT32)OptionalData.Size();
  }
  if (Option->Description == nullptr || Option->FilePath == nullptr ||
      (!OptionalData.Empty() && Option->OptionalData == nullptr)) {
    EfiBootManagerFreeLoadOption(Option);
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN EfiBootManagerParseLoadOption(const VOID* Data, UINTN Size, EFI_BOOT_MANAGER_LOAD_OPTION* Option) {
  return EFI_ERROR(ParseStoredOption(Data, Size, Option)) ? FALSE : TRUE;
}

EFI_STATUS EfiBootManagerVariableToLoadOption(UINTN OptionNumber, EFI_BOOT_MANAGER_LOAD_OPTION_TYPE OptionType,
                                              EFI_BOOT_MANAGER_LOAD_OPTION* Option) {
  if (Option == nullptr || !TypeValid(OptionType) || OptionNumber >= LoadOptionNumberMax) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 Name[kNameLength];
  OptionName(OptionType, OptionNumber, Name);
  PoolBuffer Data;
  UINTN Size = 0;
  EFI_STATUS Status = GetVariable2(Name, &gEfiGlobalVariableGuid, Data.Out(), &Size);
  if (EFI_ERROR(Status)) return Status;
  Status = ParseStoredOption(Data.Get(), Size, Option);
  if (EFI_ERROR(Status)) return Status;
  Option->OptionNumber = OptionNumber;
  Option->OptionType = OptionType;
  return EFI_SUCCESS;
}

EFI_STATUS EfiBootManagerAddLoadOptionVariable(EFI_BOOT_MANAGER_LOAD_OPTION* Option, UINTN Position) {
  if (Option == nullptr || Option->Description == nullptr || Option->FilePath == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!TypeValid(Option->OptionType) || kNames[Option->OptionType].OrderName == nullptr) return EFI_UNSUPPORTED;
  if (Option->OptionNumber > LoadOptionNumberUnassigned) return EFI_INVALID_PARAMETER;
  const EFI_BOOT_MANAGER_LOAD_OPTION_TYPE Type = Option->OptionType;

  ORDER Old;
  EFI_STATUS Status = ReadOrder(Type, Old);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
  const bool Assign = Option->OptionNumber == LoadOptionNumberUnassigned;
  UINTN Number = Option->OptionNumber;
  if (Assign) {
    Number = LowestFreeNumber(Old);
    if (Number == LoadOptionNumberMax) return EFI_OUT_OF_RESOURCES;
  }

  // The new order: the old numbers without Number, Number at Position.
  PoolBuffer NewOrder(AllocatePool((Old.Count + 1) * sizeof(UINT16)));
  if (!NewOrder) return EFI_OUT_OF_RESOURCES;
  UINT16* New = NewOrder.As<UINT16>();
  UINTN NewCount = 0;
  for (UINTN I = 0; I < Old.Count; ++I) {
    if (Old.Number(I) != Number) New[NewCount++] = Old.Number(I);
  }
  if (Position > NewCount) Position = NewCount;
  CopyMem(New + Position + 1, New + Position, (NewCount - Position) * sizeof(UINT16));
  New[Position] = (UINT16)Number;
  ++NewCount;

  Status = WriteOrder(Type, New, NewCount);
  if (EFI_ERROR(Status)) return Status;

  Option->OptionNumber = Number;
  Status = EfiBootManagerLoadOptionToVariable(Option);
  if (EFI_ERROR(Status)) {
    // The order goes back to exactly what it held.
    if (Old.Data) {
      gRT->SetVariable(kNames[Type].OrderName, &gEfiGlobalVariableGuid, kOptionAttributes, Old.Size, Old.Data.Get());
    } else {
      WriteOrder(Type, nullptr, 0);
    }
    if (Assign) Option->OptionNumber = LoadOptionNumberUnassigned;
  }
  return Status;
}

EFI_BOOT_MANAGER_LOAD_OPTION* EfiBootManagerGetLoadOptions(UINTN* OptionCount,
                                                           EFI_BOOT_MANAGER_LOAD_OPTION_TYPE LoadOptionType) {
  if (OptionCount == nullptr) return nullptr;
  *OptionCount = 0;
  if (!TypeValid(LoadOptionType) || kNames[LoadOptionType].OrderName == nullptr) return nullptr;

  ORDER Order;
  ReadOrder(LoadOptionType, Order);
  if (Order.Count == 0) return nullptr;

  auto* Options = static_cast<EFI_BOOT_MANAGER_LOAD_OPTION*>(
      AllocateZeroPool(Order.Count * sizeof(EFI_BOOT_MANAGER_LOAD_OPTION)));
  PoolBuffer Kept(AllocatePool(Order.Count * sizeof(UINT16)));
  if (Options == nullptr || !Kept) {
    FreePool(Options);
    return nullptr;
  }

  UINT16* KeptNumbers = Kept.As<UINT16>();
  UINTN KeptCount = 0;
  UINTN Count = 0;
  bool Dropped = false;
  for (UINTN I = 0; I < Order.Count; ++I) {
    UINT16 Number = Order.Number(I);
    EFI_STATUS Status = EfiBootManagerVariableToLoadOption(Number, LoadOptionType, &Options[Count]);
    if (Status == EFI_SUCCESS) {
      ++Count;
    } else if (Status == EFI_NOT_FOUND || Status == EFI_INVALID_PARAMETER) {
      // Missing or malformed: out of the order, and the variable goes too.
      CHAR16 Name[kNameLength];
      OptionName(LoadOptionType, Number, Name);
      gRT->SetVariable(Name, &gEfiGlobalVariableGuid, 0, 0, nullptr);
      Dropped = true;
      continue;
    }
    // A read that failed otherwise (out of memory, a device error) says nothing about
    // the variable: it stays listed.
    KeptNumbers[KeptCount++] = Number;
  }
  if (Dropped) WriteOrder(LoadOptionType, KeptNumbers, KeptCount);
  if (Count == 0) {
    FreePool(Options);
    return nullptr;
  }
  *OptionCount = Count;
  return Options;
}

EFI_STATUS EfiBootManagerDeleteLoadOptionVariable(UINTN OptionNumber, EFI_BOOT_MANAGER_LOAD_OPTION_TYPE OptionType) {
  if (!TypeValid(OptionType) || OptionNumber >= LoadOptionNumberMax) return EFI_INVALID_PARAMETER;
  if (kNames[OptionType].OrderName != nullptr) {
    ORDER Order;
    ReadOrder(OptionType, Order);
    if (Order.Data) {
      // Order.Data is a pool copy: filter it in place.
      UINT16* Numbers = Order.Data.As<UINT16>();
      UINTN Count = 0;
      for (UINTN I = 0; I < Order.Count; ++I) {
        if (Numbers[I] != OptionNumber) Numbers[Count++] = Numbers[I];
      }
      if (Count != Order.Count) WriteOrder(OptionType, Numbers, Count);
    }
  }
  CHAR16 Name[kNameLength];
  OptionName(OptionType, OptionNumber, Name);
  return gRT->SetVariable(Name, &gEfiGlobalVariableGuid, 0, 0, nullptr);
}

EFI_STATUS EfiBootManagerFreeLoadOption(EFI_BOOT_MANAGER_LOAD_OPTION* LoadOption) {
  if (LoadOption == nullptr) return EFI_INVALID_PARAMETER;
  FreePool(LoadOption->Description);
  FreePool(LoadOption->FilePath);
  FreePool(LoadOption->OptionalData);
  FreePool(LoadOption->ExitData);
  LoadOption->Description = nullptr;
  LoadOption->FilePath = nullptr;
  LoadOption->OptionalData = nullptr;
  LoadOption->OptionalDataSize = 0;
  LoadOption->ExitData = nullptr;
  LoadOption->ExitDataSize = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EfiBootManagerFreeLoadOptions(EFI_BOOT_MANAGER_LOAD_OPTION* LoadOptions, UINTN LoadOptionCount) {
  if (LoadOptions == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN I = 0; I < LoadOptionCount; ++I) EfiBootManagerFreeLoadOption(&LoadOptions[I]);
  FreePool(LoadOptions);
  return EFI_SUCCESS;
}
