/* SPDX-License-Identifier: BSD-3-Clause */
// Configuration and status exchange: the bus endpoints it talks to and the
// router discovery that readConfig runs when no router is configured.
#pragma once

#include <stdint.h>

typedef struct sd_bus sd_bus;

// The range random external ports come from when PortRange cannot be read
// or is not within 1-65535.
constexpr uint32_t kDefaultMinPort = 32768;
constexpr uint32_t kDefaultMaxPort = 65535;

// The device's UPnP service: configuration properties.
#define DBUS_TRAVERSAL_NAME "com.zarn.UPnP"
#define DBUS_TRAVERSAL_OBJ "/com/zarn/UPnP"
#define DBUS_TRAVERSAL_IF "com.zarn.UPnP.NATTraversal"
#define DBUS_TRAVERSAL_PROP_ENABLED "Enabled"
#define DBUS_TRAVERSAL_PROP_EXTERNALIP "ExternalIPAddress"
#define DBUS_TRAVERSAL_PROP_PORTRANGE "PortRange"
#define DBUS_TRAVERSAL_PROP_ROUTER "Router"

// The device-information service: Get takes "as", answers "a{ss}".
#define DBUS_BDI_NAME "com.zarn.BasicDeviceInfo1"
#define DBUS_BDI_OBJ "/com/zarn/BasicDeviceInfo1"
#define DBUS_BDI_IF "com.zarn.BasicDeviceInfo1"
#define DBUS_BDI_METHOD_GET "Get"
#define DBUS_BDI_PROP_SERIAL "SerialNumber"

// The network service.
#define DBUS_NETD_NAME "com.zarn.Net1"
#define DBUS_NETD_OBJ "/com/zarn/Net1"
#define DBUS_NETD_IF "com.zarn.Net1"
#define DBUS_NETD_SWITCH_IF "com.zarn.Net1.DeviceSwitching"
#define DBUS_NETD_IPV4_IF "com.zarn.Net1.Device.IPv4"
#define DBUS_NETD_PROP_ACTIVE_DEVICES "ActiveDevices"
#define DBUS_NETD_METHOD_GET_DEVICES "GetDevices"
#define DBUS_NETD_PROP_ROUTER "DefaultRouter"

// The UPnP service's status sink.
#define DBUS_INTERNAL_TRAVERSAL_NAME "com.zarn.UPnP.Internal"
#define DBUS_INTERNAL_TRAVERSAL_OBJ "/com/zarn/UPnP/Internal"
#define DBUS_INTERNAL_TRAVERSAL_IF "com.zarn.UPnP.Internal.NATTraversal"
#define DBUS_INTERNAL_TRAVERSAL_METHOD_SETEXTERNALIP "SetExternalIPAddress"
#define DBUS_INTERNAL_TRAVERSAL_METHOD_SETACTIVE "SetActive"

// The parameter-store entry that holds the external port.
#define NT_PARAM_ALTERNATE_PORT "System.AlternateBoaPort"

// Walks the network service from the active network device to its default
// router, on the caller's open connection. When no active device can be
// determined *routerSlot is left alone and 0 is returned; otherwise the old
// string is released and *routerSlot becomes the router address (heap) or
// NULL, and NULL gives -1.
extern "C" int discoverRouter(sd_bus *bus, char **routerSlot);
