/*
 * Turns a device path, or a single node, into a newly allocated CHAR16 string. The two converters
 * at the end step through the bytes with ReadDevicePathNode and hand nodes to NodeToText, which
 * picks a named form such as Pci(...) or falls back to a type number and hex dump. A named form is
 * used when HasNamedForm finds the node long enough for its layout, and that check has to come
 * before the layout is read. The text collects in one TextBuffer, whose failure flag is sticky, so
 * the printing helpers return no status and the outcome shows when Take is called.
 */
#include "lib/DevicePathToText.h"

#include "lib/DevicePathLib.h"
#include "lib/PrintLib.h"
#include "support/MemoryLib.h"
#include "uefi/DevicePathNodes.h"

namespace {

// Counted in CHAR16 with the terminator, so the longest text is 0x7FFF characters. A longer one
// fails as a whole and is not cut short.
constexpr UINTN kMaxTextCharacters = 0x8000;

// A growing pool string. Once an allocation fails the text is dropped and Take returns
// NULL.
class TextBuffer {
 public:
  TextBuffer() = default;
  // Two copies would free the same Text_, so copying is ruled out.
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() {
    // Frees text that Take did not hand over, which includes what was gathered before a failure.
    if (Text_ != nullptr) FreePool(Text_);
  }

  VOID Char(CHAR16 C) {
    if (Failed_) return;
    // Keeps room for the character and its terminator. With a capacity of 64, 63 characters fit
    // and the next one makes the buffer grow to 128. The initial capacity of 0 makes the first
    // character allocate.
    if (Length_ + 1 >= Capacity_ && !Grow()) return;
    Text_[Length_++] = C;
    Text_[Length_] = 0;
  }
  VOID Str(const CHAR16* S) {
    while (*S != 0) Char(*S++);
  }
  VOID Format(const CHAR16* Fmt, ...) {
    // One formatted piece has to fit in 160 characters, terminator included. Data whose length
    // comes from the node, such as vendor bytes or a file name, therefore goes through Hex or Char
    // and not through here.
    CHAR16 Piece[160];
    va_list Args;
    va_start(Args, Fmt);
    UnicodeVSPrint(Piece, sizeof(Piece), Fmt, Args);
    va_end(Args);
    Str(Piece);
  }
  VOID Hex(ByteView Bytes) {
    static constexpr CHAR16 kDigits[] = u"0123456789ABCDEF";
    for (UINTN I = 0; I < Bytes.Size(); I++) {
      const UINT8 B = Bytes.U8(I);
      // High digit first, always two digits per byte: 0x0A gives "0A".
      Char(kDigits[B >> 4]);
      Char(kDigits[B & 0xF]);
    }
  }
  CHAR16* Take() {
    if (Failed_) return nullptr;
    // When nothing was written, Grow supplies a zeroed buffer, so the caller gets an empty string
    // and not NULL.
    if (Text_ == nullptr && !Grow()) return nullptr;
    CHAR16* T = Text_;
    // The string now belongs to the caller; clearing the pointer keeps the destructor from freeing
    // it.
    Text_ = nullptr;
    return T;
  }

 private:
  BOOLEAN Grow() {
    UINTN NewCapacity = Capacity_ == 0 ? 64 : Capacity_ * 2;
    if (NewCapacity > kMaxTextCharacters) NewCapacity = kMaxTextCharacters;
    // True once the capacity has reached kMaxTextCharacters and is full, because the capped size
    // then gives no more room.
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
      // Length_ + 1 carries the terminator along. The old buffer is freed after the copy, and
      // Text_ changes once the new one is ready.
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
  // Once set it stays set: later Char calls do nothing and Take returns NULL.
  BOOLEAN Failed_ = FALSE;
};

// The node's body after its header.
ByteView Body(ByteView Node) { return Node.From(sizeof(EFI_DEVICE_PATH_PROTOCOL)); }

// The node as the layout T. Callers have checked the node's length against T first
// (HasNamedForm); a shorter node gives a zeroed T.
template <typename T>
T NodeAs(ByteView Node) {
  // Working on a local copy means the fields can be read whatever the alignment of the node in the
  // path.
  T Layout;
  ZeroMem(&Layout, sizeof(Layout));
  Node.ReadStruct(0, &Layout);
  return Layout;
}

// Prints numbers in decimal and the body in hex: a messaging node of subtype 11 with body bytes 01
// FF gives Msg(11,01FF). A type without a name of its own shows both numbers, as in Path(9,2) for
// an empty body. Each case leaves the parenthesis open for the shared ending below.
VOID Generic(TextBuffer& Out, const DevicePathNodeView& Node) {
  switch (Node.Type) {
    case HARDWARE_DEVICE_PATH: Out.Format(u"HardwarePath(%d", Node.SubType); break;
    case ACPI_DEVICE_PATH: Out.Format(u"AcpiPath(%d", Node.SubType); break;
    case MESSAGING_DEVICE_PATH: Out.Format(u"Msg(%d", Node.SubType); break;
    case MEDIA_DEVICE_PATH: Out.Format(u"MediaPath(%d", Node.SubType); break;
    case BBS_DEVICE_PATH: Out.Format(u"BbsPath(%d", Node.SubType); break;
    default: Out.Format(u"Path(%d,%d", Node.Type, Node.SubType); break;
  }
  if (!Body(Node.Bytes).Empty()) {
    Out.Char(u',');
    Out.Hex(Body(Node.Bytes));
  }
  Out.Char(u')');
}

// Hardware, messaging and media vendor nodes: the GUID, then any vendor data in hex.
VOID Vendor(TextBuffer& Out, const CHAR16* Name, ByteView Node) {
  const EFI_GUID Guid = NodeAs<VENDOR_DEVICE_PATH>(Node).Guid;
  Out.Format(u"%s(%g", Name, &Guid);
  const ByteView Data = Node.From(sizeof(VENDOR_DEVICE_PATH));
  if (!Data.Empty()) {
    Out.Char(u',');
    Out.Hex(Data);
  }
  Out.Char(u')');
}

VOID AcpiNode(TextBuffer& Out, ByteView Node, BOOLEAN AllowShortcuts) {
  const ACPI_HID_DEVICE_PATH Acpi = NodeAs<ACPI_HID_DEVICE_PATH>(Node);
  const UINT32 Hid = Acpi.HID;
  const UINT32 Uid = Acpi.UID;
  // The low 16 bits of the HID mark a PNP id and the high 16 bits hold its number. HID 0x0A0341D0
  // with UID 0 has the number 0x0A03 and prints as PciRoot(0x0), or as Acpi(PNP0A03,0x0) when
  // shortcuts are off.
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
  // A HID from another vendor is shown whole, as its raw 32-bit value.
  Out.Format(u"Acpi(0x%08x,0x%x)", Hid, Uid);
}

// AcpiAdr: the first _ADR value and every further whole UINT32 of the node.
VOID AcpiAdrNode(TextBuffer& Out, ByteView Node) {
  ByteReader Reader(Body(Node));
  UINT32 Adr = 0;
  // HasNamedForm has already required room for one value, so this first read succeeds.
  Reader.Read32(&Adr);
  Out.Format(u"AcpiAdr(0x%x", Adr);
  while (Reader.Read32(&Adr)) Out.Format(u",0x%x", Adr);
  Out.Char(u')');
}

VOID HardDrive(TextBuffer& Out, ByteView Node, BOOLEAN DisplayOnly) {
  const HARDDRIVE_DEVICE_PATH Hd = NodeAs<HARDDRIVE_DEVICE_PATH>(Node);
  const ByteView Signature(Hd.Signature, sizeof(Hd.Signature));
  Out.Format(u"HD(%u,", Hd.PartitionNumber);
  if (Hd.SignatureType == SIGNATURE_TYPE_MBR) {
    // An MBR signature uses just the first four bytes of the signature field, while a GUID fills
    // it.
    Out.Format(u"MBR,0x%08x", Signature.U32(0));
  } else if (Hd.SignatureType == SIGNATURE_TYPE_GUID) {
    EFI_GUID Guid;
    Signature.ReadStruct(0, &Guid);
    Out.Format(u"GPT,%g", &Guid);
  } else {
    Out.Format(u"%d,0", Hd.SignatureType);
  }
  // Display-only text leaves out the start and size, so it does not tell where the partition lies.
  // The full form looks like HD(1,MBR,0x12345678,0x800,0x1000).
  if (!DisplayOnly) Out.Format(u",0x%lx,0x%lx", Hd.PartitionStart, Hd.PartitionSize);
  Out.Char(u')');
}

VOID MacAddress(TextBuffer& Out, ByteView Node) {
  const MAC_ADDR_DEVICE_PATH Mac = NodeAs<MAC_ADDR_DEVICE_PATH>(Node);
  // IfType 0 or 1 shows the first six address bytes, any other type the whole field.
  const UINTN Shown = (Mac.IfType == 0 || Mac.IfType == 1) ? 6 : sizeof(Mac.MacAddress);
  Out.Str(u"MAC(");
  // For IfType 1 and address bytes 00 11 22 33 44 55 the result is MAC(001122334455,0x1).
  Out.Hex(ByteView(Mac.MacAddress.Addr, Shown));
  Out.Format(u",0x%x)", Mac.IfType);
}

VOID NvmeNamespace(TextBuffer& Out, ByteView Node) {
  const NVME_NAMESPACE_DEVICE_PATH Nvme = NodeAs<NVME_NAMESPACE_DEVICE_PATH>(Node);
  // Viewed as bytes of the node and printed in stored order, with a dash between bytes:
  // NVMe(0x1,01-02-03-04-05-06-07-08).
  const ByteView Uuid = Node.Sub(EFI_OFFSET_OF(NVME_NAMESPACE_DEVICE_PATH, NamespaceUuid), sizeof(Nvme.NamespaceUuid));
  Out.Format(u"NVMe(0x%x,", Nvme.NamespaceId);
  for (UINTN I = 0; I < Uuid.Size(); I++) {
    if (I != 0) Out.Char(u'-');
    Out.Hex(Uuid.Sub(I, 1));
  }
  Out.Char(u')');
}

// The path name up to its terminator or the end of the node, whichever comes first.
VOID FilePath(TextBuffer& Out, ByteView Node) {
  // A node that is only a header leaves nothing to read and prints nothing. The name goes out one
  // character at a time, so its length is not bound by the buffer in Format.
  ByteReader Reader(Node.From(SIZE_OF_FILEPATH_DEVICE_PATH));
  UINT16 C = 0;
  while (Reader.Read16(&C) && C != 0) Out.Char((CHAR16)C);
}

// Minimum node lengths of the named forms; a shorter node prints generically.
struct NamedNode {
  UINT8 Type;
  UINT8 SubType;
  UINT16 MinLength;
};
// This table and the switch in NodeToText have to be kept in step. A case whose pair is not listed
// here is not reached, since the node goes to Generic first; a listed pair without a case ends in
// Generic as well. MinLength must cover every field the case reads.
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

BOOLEAN HasNamedForm(const DevicePathNodeView& Node) {
  for (const NamedNode& N : kNamedNodes) {
    // Each type and subtype pair is listed once, so the first match settles the answer. Longer
    // nodes pass, which lets vendor data and file names follow the fixed part.
    if (N.Type == Node.Type && N.SubType == Node.SubType) return Node.Bytes.Size() >= N.MinLength ? TRUE : FALSE;
  }
  return FALSE;
}

// Appends the text of one node.
VOID NodeToText(TextBuffer& Out, const DevicePathNodeView& Node, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  const ByteView Bytes = Node.Bytes;
  if (Node.IsEndType()) {
    // Serves a lone node given to ConvertDeviceNodeToText; ConvertDevicePathToText writes its own
    // separators and passes no end nodes here. An end-of-entire-path node adds no text.
    if (Node.SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE) Out.Char(u',');
    return;
  }
  // Has to come before the switch: NodeAs on a node that is too short would give zeroed fields,
  // and they would print as if they were real values.
  if (!HasNamedForm(Node)) {
    Generic(Out, Node);
    return;
  }
  switch (Node.Type) {
    case HARDWARE_DEVICE_PATH:
      switch (Node.SubType) {
        case HW_PCI_DP: {
          const PCI_DEVICE_PATH Pci = NodeAs<PCI_DEVICE_PATH>(Bytes);
          // The device comes before the function: device 2, function 1 gives Pci(0x2,0x1).
          Out.Format(u"Pci(0x%x,0x%x)", Pci.Device, Pci.Function);
          return;
        }
        case HW_PCCARD_DP:
          Out.Format(u"PcCard(0x%x)", NodeAs<PCCARD_DEVICE_PATH>(Bytes).FunctionNumber);
          return;
        case HW_MEMMAP_DP: {
          const MEMMAP_DEVICE_PATH MemMap = NodeAs<MEMMAP_DEVICE_PATH>(Bytes);
          Out.Format(u"MemoryMapped(0x%x,0x%lx,0x%lx)", MemMap.MemoryType, MemMap.StartingAddress,
                     MemMap.EndingAddress);
          return;
        }
        case HW_VENDOR_DP: Vendor(Out, u"VenHw", Bytes); return;
        case HW_CONTROLLER_DP:
          Out.Format(u"Ctrl(0x%x)", NodeAs<CONTROLLER_DEVICE_PATH>(Bytes).ControllerNumber);
          return;
      }
      break;
    case ACPI_DEVICE_PATH:
      if (Node.SubType == ACPI_DP) {
        AcpiNode(Out, Bytes, AllowShortcuts);
        return;
      }
      if (Node.SubType == ACPI_ADR_DP) {
        AcpiAdrNode(Out, Bytes);
        return;
      }
      break;
    case MESSAGING_DEVICE_PATH:
      switch (Node.SubType) {
        case MSG_SCSI_DP: {
          const SCSI_DEVICE_PATH Scsi = NodeAs<SCSI_DEVICE_PATH>(Bytes);
          Out.Format(u"Scsi(0x%x,0x%x)", Scsi.Pun, Scsi.Lun);
          return;
        }
        case MSG_USB_DP: {
          const USB_DEVICE_PATH Usb = NodeAs<USB_DEVICE_PATH>(Bytes);
          Out.Format(u"USB(0x%x,0x%x)", Usb.ParentPortNumber, Usb.InterfaceNumber);
          return;
        }
        case MSG_VENDOR_DP: Vendor(Out, u"VenMsg", Bytes); return;
        case MSG_MAC_ADDR_DP: MacAddress(Out, Bytes); return;
        case MSG_SATA_DP: {
          const SATA_DEVICE_PATH Sata = NodeAs<SATA_DEVICE_PATH>(Bytes);
          Out.Format(u"Sata(0x%x,0x%x,0x%x)", Sata.HBAPortNumber, Sata.PortMultiplierPortNumber, Sata.Lun);
          return;
        }
        case MSG_NVME_NAMESPACE_DP: NvmeNamespace(Out, Bytes); return;
      }
      break;
    case MEDIA_DEVICE_PATH:
      switch (Node.SubType) {
        case MEDIA_HARDDRIVE_DP: HardDrive(Out, Bytes, DisplayOnly); return;
        case MEDIA_CDROM_DP: {
          const CDROM_DEVICE_PATH CdRom = NodeAs<CDROM_DEVICE_PATH>(Bytes);
          // As with hard drives, display-only text drops the start and size.
          if (DisplayOnly) {
            Out.Format(u"CDROM(0x%x)", CdRom.BootEntry);
          } else {
            Out.Format(u"CDROM(0x%x,0x%lx,0x%lx)", CdRom.BootEntry, CdRom.PartitionStart, CdRom.PartitionSize);
          }
          return;
        }
        case MEDIA_VENDOR_DP: Vendor(Out, u"VenMedia", Bytes); return;
        case MEDIA_FILEPATH_DP: FilePath(Out, Bytes); return;
        case MEDIA_PROTOCOL_DP: {
          // Copied to a local because %g takes a pointer, and the layout returned by NodeAs is a
          // temporary.
          const EFI_GUID Guid = NodeAs<MEDIA_PROTOCOL_DEVICE_PATH>(Bytes).Protocol;
          Out.Format(u"Media(%g)", &Guid);
          return;
        }
        case MEDIA_PIWG_FW_FILE_DP: {
          const EFI_GUID Guid = NodeAs<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH>(Bytes).FvFileName;
          Out.Format(u"FvFile(%g)", &Guid);
          return;
        }
        case MEDIA_PIWG_FW_VOL_DP: {
          const EFI_GUID Guid = NodeAs<MEDIA_FW_VOL_DEVICE_PATH>(Bytes).FvName;
          Out.Format(u"Fv(%g)", &Guid);
          return;
        }
        case MEDIA_RELATIVE_OFFSET_RANGE_DP: {
          const MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH Range = NodeAs<MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH>(Bytes);
          Out.Format(u"Offset(0x%lx,0x%lx)", Range.StartingOffset, Range.EndingOffset);
          return;
        }
      }
      break;
  }
  // Reached when a case above breaks out or the type has no case, so the node still leaves some
  // text.
  Generic(Out, Node);
}

}  // namespace

CHAR16* ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL* DeviceNode, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts) {
  if (DeviceNode == nullptr) return nullptr;
  TextBuffer Out;
  // A lone node is trusted as long as its own length says.
  ByteReader Reader(ByteView(DeviceNode, DevicePathNodeLength(DeviceNode)));
  DevicePathNodeView Node;
  // A node whose length is below the header size is not read, and the caller then gets an empty
  // string. NULL is left for a NULL node or a failed buffer.
  if (ReadDevicePathNode(Reader, &Node)) NodeToText(Out, Node, DisplayOnly, AllowShortcuts);
  return Out.Take();
}

CHAR16* ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts) {
  if (DevicePath == nullptr) return nullptr;
  TextBuffer Out;
  // The walk ends at the end of the entire path, at a node shorter than its header (it
  // cannot be stepped over) or at one reaching past the longest path accepted.
  ByteReader Reader(ByteView(DevicePath, MAX_DEVICE_PATH_SIZE));
  DevicePathNodeView Node;
  // TRUE at the start of each instance, where no slash is due. Two instances print as
  // PciRoot(0x0)/Pci(0x1,0x0),PciRoot(0x1) with shortcuts on.
  BOOLEAN First = TRUE;
  while (ReadDevicePathNode(Reader, &Node) && !Node.IsEnd()) {
    // The loop condition has already stopped at an end-of-entire-path node, so an end type seen
    // here separates instances. The comma takes the place of a slash, and the next node starts
    // afresh.
    if (Node.IsEndType()) {
      Out.Char(u',');
      First = TRUE;
    } else {
      if (!First) Out.Char(u'/');
      NodeToText(Out, Node, DisplayOnly, AllowShortcuts);
      First = FALSE;
    }
  }
  // A walk stopped by a malformed node still returns the text gathered up to it, so a non-NULL
  // result does not show that the path was valid. IsDevicePathValid answers that question.
  return Out.Take();
}
