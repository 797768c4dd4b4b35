// EFI_USB_IO_PROTOCOL (UEFI 2.10): access to one USB interface, with
// the USB descriptors it reports (USB 2.0).
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiUsbIoProtocolGuid = {0x2B2F68D6, 0x0CD2, 0x44CF, {0x8E, 0x8B, 0xBB, 0xA2, 0x0B, 0x1B, 0x5B, 0x75}};

#pragma pack(push, 1)

struct EFI_USB_DEVICE_REQUEST {
  UINT8 RequestType;
  UINT8 Request;
  UINT16 Value;
  UINT16 Index;
  UINT16 Length;
};
static_assert(sizeof(EFI_USB_DEVICE_REQUEST) == 8);

struct EFI_USB_DEVICE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT16 BcdUSB;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
  UINT8 MaxPacketSize0;
  UINT16 IdVendor;
  UINT16 IdProduct;
  UINT16 BcdDevice;
  UINT8 StrManufacturer;
  UINT8 StrProduct;
  UINT8 StrSerialNumber;
  UINT8 NumConfigurations;
};
static_assert(sizeof(EFI_USB_DEVICE_DESCRIPTOR) == 18);

struct EFI_USB_CONFIG_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT16 TotalLength;
  UINT8 NumInterfaces;
  UINT8 ConfigurationValue;
  UINT8 Configuration;
  UINT8 Attributes;
  UINT8 MaxPower;
};
static_assert(sizeof(EFI_USB_CONFIG_DESCRIPTOR) == 9);

struct EFI_USB_INTERFACE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 InterfaceNumber;
  UINT8 AlternateSetting;
  UINT8 NumEndpoints;
  UINT8 InterfaceClass;
  UINT8 InterfaceSubClass;
  UINT8 InterfaceProtocol;
  UINT8 Interface;
};
static_assert(sizeof(EFI_USB_INTERFACE_DESCRIPTOR) == 9);

struct EFI_USB_ENDPOINT_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 EndpointAddress;
  UINT8 Attributes;
  UINT16 MaxPacketSize;
  UINT8 Interval;
};
static_assert(sizeof(EFI_USB_ENDPOINT_DESCRIPTOR) == 7);

#pragma pack(pop)

// Interface class of keyboards and other human-interface devices.
#define USB_CLASS_HID 0x03

typedef enum { EfiUsbDataIn, EfiUsbDataOut, EfiUsbNoData } EFI_USB_DATA_DIRECTION;

// Transfer result bits (the Status arguments).
#define EFI_USB_NOERROR 0x00U
#define EFI_USB_ERR_NOTEXECUTE 0x01U
#define EFI_USB_ERR_STALL 0x02U
#define EFI_USB_ERR_BUFFER 0x04U
#define EFI_USB_ERR_BABBLE 0x08U
#define EFI_USB_ERR_NAK 0x10U
#define EFI_USB_ERR_CRC 0x20U
#define EFI_USB_ERR_TIMEOUT 0x40U
#define EFI_USB_ERR_BITSTUFF 0x80U
#define EFI_USB_ERR_SYSTEM 0x100U

typedef EFI_STATUS(EFIAPI* EFI_ASYNC_USB_TRANSFER_CALLBACK)(VOID* Data, UINTN DataLength, VOID* Context,
                                                            UINT32 Status);

struct EFI_USB_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_USB_IO_CONTROL_TRANSFER)(EFI_USB_IO_PROTOCOL* This, EFI_USB_DEVICE_REQUEST* Request,
                                                        EFI_USB_DATA_DIRECTION Direction, UINT32 Timeout,
                                                        VOID* Data, UINTN DataLength, UINT32* Status);
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_BULK_TRANSFER)(EFI_USB_IO_PROTOCOL* This, UINT8 DeviceEndpoint, VOID* Data,
                                                     UINTN* DataLength, UINTN Timeout, UINT32* Status);
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_ASYNC_INTERRUPT_TRANSFER)(EFI_USB_IO_PROTOCOL* This, UINT8 DeviceEndpoint,
                                                                BOOLEAN IsNewTransfer, UINTN PollingInterval,
                                                                UINTN DataLength,
                                                                EFI_ASYNC_USB_TRANSFER_CALLBACK InterruptCallBack,
                                                                VOID* Context);
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_SYNC_INTERRUPT_TRANSFER)(EFI_USB_IO_PROTOCOL* This, UINT8 DeviceEndpoint,
                                                               VOID* Data, UINTN* DataLength, UINTN Timeout,
                                                               UINT32* Status);
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_ISOCHRONOUS_TRANSFER)(EFI_USB_IO_PROTOCOL* This, UINT8 DeviceEndpoint,
                                                            VOID* Data, UINTN DataLength, UINT32* Status);
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_ASYNC_ISOCHRONOUS_TRANSFER)(
    EFI_USB_IO_PROTOCOL* This, UINT8 DeviceEndpoint, VOID* Data, UINTN DataLength,
    EFI_ASYNC_USB_TRANSFER_CALLBACK IsochronousCallBack, VOID* Context);
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_GET_DEVICE_DESCRIPTOR)(EFI_USB_IO_PROTOCOL* This,
                                                             EFI_USB_DEVICE_DESCRIPTOR* DeviceDescriptor);
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_GET_CONFIG_DESCRIPTOR)(EFI_USB_IO_PROTOCOL* This,
                                                             EFI_USB_CONFIG_DESCRIPTOR* ConfigurationDescriptor);
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_GET_INTERFACE_DESCRIPTOR)(EFI_USB_IO_PROTOCOL* This,
                                                                EFI_USB_INTERFACE_DESCRIPTOR* InterfaceDescriptor);
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_GET_ENDPOINT_DESCRIPTOR)(EFI_USB_IO_PROTOCOL* This, UINT8 EndpointIndex,
                                                               EFI_USB_ENDPOINT_DESCRIPTOR* EndpointDescriptor);
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_GET_STRING_DESCRIPTOR)(EFI_USB_IO_PROTOCOL* This, UINT16 LangID,
                                                             UINT8 StringID, CHAR16** String);
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_GET_SUPPORTED_LANGUAGE)(EFI_USB_IO_PROTOCOL* This, UINT16** LangIDTable,
                                                              UINT16* TableSize);
typedef EFI_STATUS(EFIAPI* EFI_USB_IO_PORT_RESET)(EFI_USB_IO_PROTOCOL* This);

struct EFI_USB_IO_PROTOCOL {
  EFI_USB_IO_CONTROL_TRANSFER UsbControlTransfer;
  EFI_USB_IO_BULK_TRANSFER UsbBulkTransfer;
  EFI_USB_IO_ASYNC_INTERRUPT_TRANSFER UsbAsyncInterruptTransfer;
  EFI_USB_IO_SYNC_INTERRUPT_TRANSFER UsbSyncInterruptTransfer;
  EFI_USB_IO_ISOCHRONOUS_TRANSFER UsbIsochronousTransfer;
  EFI_USB_IO_ASYNC_ISOCHRONOUS_TRANSFER UsbAsyncIsochronousTransfer;
  EFI_USB_IO_GET_DEVICE_DESCRIPTOR UsbGetDeviceDescriptor;
  EFI_USB_IO_GET_CONFIG_DESCRIPTOR UsbGetConfigDescriptor;
  EFI_USB_IO_GET_INTERFACE_DESCRIPTOR UsbGetInterfaceDescriptor;
  EFI_USB_IO_GET_ENDPOINT_DESCRIPTOR UsbGetEndpointDescriptor;
  EFI_USB_IO_GET_STRING_DESCRIPTOR UsbGetStringDescriptor;
  EFI_USB_IO_GET_SUPPORTED_LANGUAGE UsbGetSupportedLanguages;
  EFI_USB_IO_PORT_RESET UsbPortReset;
};
static_assert(EFI_OFFSET_OF(EFI_USB_IO_PROTOCOL, UsbGetInterfaceDescriptor) == 64);
static_assert(sizeof(EFI_USB_IO_PROTOCOL) == 104);
