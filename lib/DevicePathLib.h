// Device path helpers. Device paths come from other components and from media, so every
// walk is bounded: a node shorter than its header, a path running past its stated bound
// or a path without an end node is not valid.
#pragma once

#include "support/ByteView.h"
#include "uefi/DevicePath.h"

// Longest path the helpers accept (bytes, end node included).
#define MAX_DEVICE_PATH_SIZE 0x10000

// The node header of Node, read through a view of its four bytes.
inline ByteView DevicePathNodeHeader(const VOID* Node) { return ByteView(Node, sizeof(EFI_DEVICE_PATH_PROTOCOL)); }

inline UINT8 DevicePathType(const VOID* Node) {
  return DevicePathNodeHeader(Node).U8(EFI_OFFSET_OF(EFI_DEVICE_PATH_PROTOCOL, Type));
}
inline UINT8 DevicePathSubType(const VOID* Node) {
  return DevicePathNodeHeader(Node).U8(EFI_OFFSET_OF(EFI_DEVICE_PATH_PROTOCOL, SubType));
}
inline UINTN DevicePathNodeLength(const VOID* Node) {
  return DevicePathNodeHeader(Node).U16(EFI_OFFSET_OF(EFI_DEVICE_PATH_PROTOCOL, Length));
}
inline VOID SetDevicePathNodeLength(VOID* Node, UINTN Length) {
  auto* N = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Node);
  N->Length[0] = (UINT8)Length;
  N->Length[1] = (UINT8)(Length >> 8);
}
inline EFI_DEVICE_PATH_PROTOCOL* NextDevicePathNode(const VOID* Node) {
  return (EFI_DEVICE_PATH_PROTOCOL*)((const UINT8*)Node + DevicePathNodeLength(Node));
}
inline BOOLEAN IsDevicePathEndType(const VOID* Node) {
  return DevicePathType(Node) == END_DEVICE_PATH_TYPE ? TRUE : FALSE;
}
inline BOOLEAN IsDevicePathEnd(const VOID* Node) {
  return (IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE) ? TRUE : FALSE;
}
VOID SetDevicePathEndNode(VOID* Node);

// ---- Walking the bytes of a path ----------------------------------------------------

// One node of a path held in a byte view: its header fields and its bytes, header
// included (Bytes.Size() is the node's length).
struct DevicePathNodeView {
  UINT8 Type = 0;
  UINT8 SubType = 0;
  ByteView Bytes;

  BOOLEAN IsEndType() const { return Type == END_DEVICE_PATH_TYPE ? TRUE : FALSE; }
  BOOLEAN IsEnd() const {
    return (Type == END_DEVICE_PATH_TYPE && SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) ? TRUE : FALSE;
  }
};

// Takes the next node off Reader. FALSE, and Reader left where it was, when fewer bytes
// than a node header remain, or when the node's length is shorter than a header or runs
// past the end of the view.
BOOLEAN ReadDevicePathNode(ByteReader& Reader, DevicePathNodeView* Node);

// TRUE when the path's nodes are all at least header-sized and it ends, within MaxSize
// bytes (0: MAX_DEVICE_PATH_SIZE), with an end-of-entire-path node.
BOOLEAN IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINTN MaxSize);

// Size in bytes including the end node; 0 for NULL or for a path that is not valid.
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);

// Pool copy of a valid path; NULL for NULL, an invalid path or no memory.
EFI_DEVICE_PATH_PROTOCOL* DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);

// New pool path: First's nodes followed by Second's. A NULL side counts as an empty
// path; NULL when either side is not valid or on no memory.
EFI_DEVICE_PATH_PROTOCOL* AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL* First,
                                           const EFI_DEVICE_PATH_PROTOCOL* Second);

// New pool path: DevicePath (NULL: empty) with one node appended. NULL when the node is
// shorter than a header, the path is not valid, or on no memory.
EFI_DEVICE_PATH_PROTOCOL* AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                               const EFI_DEVICE_PATH_PROTOCOL* DevicePathNode);

// ---- Node helpers ------------------------------------------------------------------

inline BOOLEAN IsDevicePathNodeType(const VOID* Node, UINT8 Type, UINT8 SubType) {
  return (DevicePathType(Node) == Type && DevicePathSubType(Node) == SubType) ? TRUE : FALSE;
}

// The last node before the first end node (of either kind); NULL when the path is not
// valid or begins with an end node.
EFI_DEVICE_PATH_PROTOCOL* GetLastDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);

// A zeroed pool node of NodeLength bytes with its header filled in; NULL when
// NodeLength is shorter than a header, longer than a node can be, or on no memory.
EFI_DEVICE_PATH_PROTOCOL* CreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength);
