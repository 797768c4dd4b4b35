#include "lib/DevicePathToText.h"

#include "lib/DevicePathLib.h"
#include "lib/PrintLib.h"
#include "support/MemoryLib.h"
#include "uefi/DevicePathNodes.h"

namespace {

constexpr UINTN kMaxTextCharacters = 0x8000;

// A growing pool string. Once an allocation fails the text is dropped and Take returns
// NULL.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() {
    if (Text_ != nullptr) FreePool(Text_);
  }

  VOID Char(CHAR16 C) {
    if (Failed_) return;
    if (Length_ + 1 >= Capacity_ && !Grow()) return;
    Text_[Length_++] = C;
    Text_[Length_] = 0;
  }
  VOID Str(const CHAR16* S) {
    while (*S != 0) Char(*S++);
  }
  VOID Format(const CHAR16* Fmt, ...) {
    CHAR16 Piece[160];
    va_list Args;
    va_start(Args, Fmt);
    UnicodeVSPrint(Piece, sizeof(Piece), Fmt, Args);
    va_end(Args);
    Str(Piece);
  }
  VOID Hex(const UINT8* Bytes, UINTN Count) {
    static constexpr CHAR16 kDigits[] = u"0123456789ABCDEF";
    for (UINTN I = 0; I < Count; I++) {
      Char(kDigits[Bytes[I] >> 4]);
      Char(kDigits[Bytes[I] & 0xF]);
    }
  }
  CHAR16* Take() {
    if (Failed_) return nullptr;
    if (Text_ == nullptr && !Grow()) return nullptr;
    CHAR16* T = Text_;
    Text_ = nullptr;
    return T;
  }

 private:
  BOOLEAN Grow() {
    UINTN NewCapacity = Capacity_ == 0 ? 64 : Capacity_ * 2;
    if (NewCapacity > kMaxTextCharacters) NewCapacity = kMaxTextCharacters;
    if (NewCapacity <= Length_ + 1) {
      Failed_ = TRUE;
      return FALSE;
    }
    CHAR16* New = static_cast<CHAR16*>(AllocateZeroPool(NewCapacity * sizeof(CHAR16)));
    if (New == nullptr) {
      Failed_ = TRUE;
      return FALSE;
    }
    if (Text_ != nullptr) {
      CopyMem(New, Text_, (Length_ + 1) * sizeof(CHAR16));
      FreePool(Text_);
    }
    Text_ = New;
    Capacity_ = NewCapacity;
    return TRUE;
  }

  CHAR16* Text_ = nullptr;
  UINTN Length_ = 0;
  UINTN Capacity_ = 0;
  BOOLEAN Failed_ = FALSE;
};

// Reads a field of a node that may sit at any address.
template <typename T>
T Field(const UINT8* Node, UINTN Offset) {
  T V;
  CopyMem(&V, Node + Offset, sizeof(T));
  return V;
}

EFI_GUID GuidAt(const UINT8* Node, UINTN Offset) { return Field<EFI_GUID>(Node, Offset); }

VOID Generic(TextBuffer& Out, const UINT8* Node, UINTN Length) {
  const UINT8 Type = Node[0];
  const UINT8 SubType = Node[1];
  switch (Type) {
    case HARDWARE_DEVICE_PATH: Out.Format(u"HardwarePath(%d", SubType); break;
    case ACPI_DEVICE_PATH: Out.Format(u"AcpiPath(%d", SubType); break;
    case MESSAGING_DEVICE_PATH: Out.Format(u"Msg(%d", SubType); break;
    case MEDIA_DEVICE_PATH: Out.Format(u"MediaPath(%d", SubType); break;
    case BBS_DEVICE_PATH: Out.Format(u"BbsPath(%d", SubType); break;
    default: Out.Format(u"Path(%d,%d", Type, SubType); break;
  }
  if (Length > 4) {
    Out.Char(u',');
    Out.Hex(Node + 4, Length - 4);
  }
  Out.Char(u')');
}

VOID Vendor(TextBuffer& Out, const CHAR16* Name, const UINT8* Node, UINTN Length) {
  EFI_GUID Guid = GuidAt(Node, 4);
  Out.Format(u"%s(%g", Name, &Guid);
  if (Length > sizeof(VENDOR_DEVICE_PATH)) {
    Out.Char(u',');
    Out.Hex(Node + sizeof(VENDOR_DEVICE_PATH), Length - sizeof(VENDOR_DEVICE_PATH));
  }
  Out.Char(u')');
}

VOID AcpiNode(TextBuffer& Out, const UINT8* Node, BOOLEAN AllowShortcuts) {
  const UINT32 Hid = Field<UINT32>(Node, 4);
  const UINT32 Uid = Field<UINT32>(Node, 8);
  if ((Hid & 0xFFFF) == PNP_EISA_ID_CONST) {
    const UINT32 Id = EISA_ID_TO_NUM(Hid);
    if (AllowShortcuts) {
      switch (Id) {
        case 0x0A03: Out.Format(u"PciRoot(0x%x)", Uid); return;
        case 0x0A08: Out.Format(u"PcieRoot(0x%x)", Uid); return;
        case 0x0604: Out.Format(u"Floppy(0x%x)", Uid); return;
        case 0x0301: Out.Format(u"Keyboard(0x%x)", Uid); return;
        case 0x0501: Out.Format(u"Serial(0x%x)", Uid); return;
        case 0x0401: Out.Format(u"ParallelPort(0x%x)", Uid); return;
        default: break;
      }
    }
    Out.Format(u"Acpi(PNP%04X,0x%x)", Id, Uid);
    return;
  }
  Out.Format(u"Acpi(0x%08x,0x%x)", Hid, Uid);
}

VOID HardDrive(TextBuffer& Out, const UINT8* Node, BOOLEAN DisplayOnly) {
  const UINT32 Partition = Field<UINT32>(Node, 4);
  const UINT64 Start = Field<UINT64>(Node, 8);
  const UINT64 Size = Field<UINT64>(Node, 16);
  const UINT8 SignatureType = Node[41];
  Out.Format(u"HD(%u,", Partition);
  if (SignatureType == SIGNATURE_TYPE_MBR) {
    Out.Format(u"MBR,0x%08x", Field<UINT32>(Node, 24));
  } else if (SignatureType == SIGNATURE_TYPE_GUID) {
    EFI_GUID Guid = GuidAt(Node, 24);
    Out.Format(u"GPT,%g", &Guid);
  } else {
    Out.Format(u"%d,0", SignatureType);
  }
  if (!DisplayOnly) Out.Format(u",0x%lx,0x%lx", Start, Size);
  Out.Char(u')');
}

// Minimum node lengths of the named forms; a shorter node prints generically.
struct NamedNode {
  UINT8 Type;
  UINT8 SubType;
  UINT16 MinLength;
};
constexpr NamedNode kNamedNodes[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH)},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, sizeof(PCCARD_DEVICE_PATH)},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH)},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH)},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, sizeof(CONTROLLER_DEVICE_PATH)},
    {ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH)},
    {ACPI_DEVICE_PATH, ACPI_ADR_DP, sizeof(ACPI_ADR_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, sizeof(SCSI_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, sizeof(NVME_NAMESPACE_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, sizeof(CDROM_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, sizeof(MEDIA_PROTOCOL_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, sizeof(MEDIA_FW_VOL_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH)},
};

BOOLEAN HasNamedForm(const UINT8* Node, UINTN Length) {
  for (const NamedNode& N : kNamedNodes) {
    if (N.Type == Node[0] && N.SubType == Node[1]) return Length >= N.MinLength ? TRUE : FALSE;
  }
  return FALSE;
}

// Appends the text of one node of Length bytes (at least the 4-byte header).
VOID NodeToText(TextBuffer& Out, const UINT8* Node, UINTN Length, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const UINT8 Type = Node[0];
  const UINT8 SubType = Node[1];
  if (Type == END_DEVICE_PATH_TYPE) {
    if (SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE) Out.Char(u',');
    return;
  }
  if (!HasNamedForm(Node, Length)) {
    Generic(Out, Node, Length);
    return;
  }
  switch (Type) {
    case HARDWARE_DEVICE_PATH:
      switch (SubType) {
        case HW_PCI_DP: Out.Format(u"Pci(0x%x,0x%x)", Node[5], Node[4]); return;
        case HW_PCCARD_DP: Out.Format(u"PcCard(0x%x)", Node[4]); return;
        case HW_MEMMAP_DP:
          Out.Format(u"MemoryMapped(0x%x,0x%lx,0x%lx)", Field<UINT32>(Node, 4), Field<UINT64>(Node, 8),
                     Field<UINT64>(Node, 16));
          return;
        case HW_VENDOR_DP: Vendor(Out, u"VenHw", Node, Length); return;
        case HW_CONTROLLER_DP: Out.Format(u"Ctrl(0x%x)", Field<UINT32>(Node, 4)); return;
      }
      break;
    case ACPI_DEVICE_PATH:
      if (SubType == ACPI_DP) {
        AcpiNode(Out, Node, AllowShortcuts);
        return;
      }
      if (SubType == ACPI_ADR_DP) {
        Out.Format(u"AcpiAdr(0x%x", Field<UINT32>(Node, 4));
        for (UINTN At = 8; At + 4 <= Length; At += 4) Out.Format(u",0x%x", Field<UINT32>(Node, At));
        Out.Char(u')');
        return;
      }
      break;
    case MESSAGING_DEVICE_PATH:
      switch (SubType) {
        case MSG_SCSI_DP: Out.Format(u"Scsi(0x%x,0x%x)", Field<UINT16>(Node, 4), Field<UINT16>(Node, 6)); return;
        case MSG_USB_DP: Out.Format(u"USB(0x%x,0x%x)", Node[4], Node[5]); return;
        case MSG_VENDOR_DP: Vendor(Out, u"VenMsg", Node, Length); return;
        case MSG_MAC_ADDR_DP: {
          const UINT8 IfType = Node[36];
          Out.Str(u"MAC(");
          Out.Hex(Node + 4, (IfType == 0 || IfType == 1) ? 6 : 32);
          Out.Format(u",0x%x)", IfType);
          return;
        }
        case MSG_SATA_DP:
          Out.Format(u"Sata(0x%x,0x%x,0x%x)", Field<UINT16>(Node, 4), Field<UINT16>(Node, 6),
                     Field<UINT16>(Node, 8));
          return;
        case MSG_NVME_NAMESPACE_DP: {
          Out.Format(u"NVMe(0x%x,", Field<UINT32>(Node, 4));
          for (UINTN I = 0; I < 8; I++) {
            if (I != 0) Out.Char(u'-');
            Out.Hex(Node + 8 + I, 1);
          }
          Out.Char(u')');
          return;
        }
      }
      break;
    case MEDIA_DEVICE_PATH:
      switch (SubType) {
        case MEDIA_HARDDRIVE_DP: HardDrive(Out, Node, DisplayOnly); return;
        case MEDIA_CDROM_DP:
          if (DisplayOnly) {
            Out.Format(u"CDROM(0x%x)", Field<UINT32>(Node, 4));
          } else {
            Out.Format(u"CDROM(0x%x,0x%lx,0x%lx)", Field<UINT32>(Node, 4), Field<UINT64>(Node, 8),
                       Field<UINT64>(Node, 16));
          }
          return;
        case MEDIA_VENDOR_DP: Vendor(Out, u"VenMedia", Node, Length); return;
        case MEDIA_FILEPATH_DP:
          for (UINTN At = 4; At + 2 <= Length; At += 2) {
            const CHAR16 C = Field<CHAR16>(Node, At);
            if (C == 0) break;
            Out.Char(C);
          }
          return;
        case MEDIA_PROTOCOL_DP: {
          EFI_GUID Guid = GuidAt(Node, 4);
          Out.Format(u"Media(%g)", &Guid);
          return;
        }
        case MEDIA_PIWG_FW_FILE_DP: {
          EFI_GUID Guid = GuidAt(Node, 4);
          Out.Format(u"FvFile(%g)", &Guid);
          return;
        }
        case MEDIA_PIWG_FW_VOL_DP: {
          EFI_GUID Guid = GuidAt(Node, 4);
          Out.Format(u"Fv(%g)", &Guid);
          return;
        }
        case MEDIA_RELATIVE_OFFSET_RANGE_DP:
          Out.Format(u"Offset(0x%lx,0x%lx)", Field<UINT64>(Node, 8), Field<UINT64>(Node, 16));
          return;
      }
      break;
  }
  Generic(Out, Node, Length);
}

UINTN NodeLength(const UINT8* Node) { return (UINTN)Node[2] | ((UINTN)Node[3] << 8); }

}  // namespace

CHAR16* ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL* DeviceNode, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts) {
  if (DeviceNode == nullptr) return nullptr;
  const UINT8* Node = reinterpret_cast<const UINT8*>(DeviceNode);
  TextBuffer Out;
  const UINTN Length = NodeLength(Node);
  if (Length >= 4) NodeToText(Out, Node, Length, DisplayOnly, AllowShortcuts);
  return Out.Take();
}

CHAR16* ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts) {
  if (DevicePath == nullptr) return nullptr;
  const UINT8* Node = reinterpret_cast<const UINT8*>(DevicePath);
  TextBuffer Out;
  UINTN Walked = 0;
  BOOLEAN First = TRUE;
  for (;;) {
    const UINTN Length = NodeLength(Node);
    // A node shorter than its header cannot be stepped over.
    if (Length < 4 || Walked + Length > MAX_DEVICE_PATH_SIZE) break;
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    if (Node[0] == END_DEVICE_PATH_TYPE) {
      Out.Char(u',');
      First = TRUE;
    } else {
      if (!First) Out.Char(u'/');
      NodeToText(Out, Node, Length, DisplayOnly, AllowShortcuts);
      First = FALSE;
    }
    Walked += Length;
    Node += Length;
  }
  return Out.Take();
}
