/* SPDX-License-Identifier: BSD-3-Clause */
/* The names the plug-in and the tool spell: the UPnP device and service
 * types they look for, the device's bus services and the parameter-store
 * entry. C, so the tool compiles it too; string literals, so they join
 * other literals. */
#ifndef NT_NAMES_H
#define NT_NAMES_H

/* The UPnP IGD types (IGD:1, WANIPConnection:1, WANPPPConnection:1). */
#define NT_IGD_DEVICE_TYPE "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
#define NT_WANIP_SERVICE_TYPE "urn:schemas-upnp-org:service:WANIPConnection:1"
#define NT_WANPPP_SERVICE_TYPE "urn:schemas-upnp-org:service:WANPPPConnection:1"
/* The other search targets a router may answer only: IGD:2, and every root
 * device (the description then decides). */
#define NT_IGD2_DEVICE_TYPE "urn:schemas-upnp-org:device:InternetGatewayDevice:2"
#define NT_ROOT_DEVICE_TARGET "upnp:rootdevice"

/* The device's UPnP service: configuration properties. */
#define DBUS_TRAVERSAL_NAME "com.zarn.UPnP"
#define DBUS_TRAVERSAL_OBJ "/com/zarn/UPnP"
#define DBUS_TRAVERSAL_IF "com.zarn.UPnP.NATTraversal"
#define DBUS_TRAVERSAL_PROP_ENABLED "Enabled"
#define DBUS_TRAVERSAL_PROP_EXTERNALIP "ExternalIPAddress"
#define DBUS_TRAVERSAL_PROP_PORTRANGE "PortRange"
#define DBUS_TRAVERSAL_PROP_ROUTER "Router"

/* The device-information service: Get takes "as", answers "a{ss}". */
#define DBUS_BDI_NAME "com.zarn.BasicDeviceInfo1"
#define DBUS_BDI_OBJ "/com/zarn/BasicDeviceInfo1"
#define DBUS_BDI_IF "com.zarn.BasicDeviceInfo1"
#define DBUS_BDI_METHOD_GET "Get"
#define DBUS_BDI_PROP_SERIAL "SerialNumber"

/* The network service. */
#define DBUS_NETD_NAME "com.zarn.Net1"
#define DBUS_NETD_OBJ "/com/zarn/Net1"
#define DBUS_NETD_IF "com.zarn.Net1"
#define DBUS_NETD_SWITCH_IF "com.zarn.Net1.DeviceSwitching"
#define DBUS_NETD_IPV4_IF "com.zarn.Net1.Device.IPv4"
#define DBUS_NETD_PROP_ACTIVE_DEVICES "ActiveDevices"
#define DBUS_NETD_METHOD_GET_DEVICES "GetDevices"
#define DBUS_NETD_PROP_ROUTER "DefaultRouter"

/* The UPnP service's status sink, and where it reads back what it was told
 * (properties "Active" and "ExternalIPAddress"; a device may offer none). */
#define DBUS_INTERNAL_TRAVERSAL_NAME "com.zarn.UPnP.Internal"
#define DBUS_INTERNAL_TRAVERSAL_OBJ "/com/zarn/UPnP/Internal"
#define DBUS_INTERNAL_TRAVERSAL_IF "com.zarn.UPnP.Internal.NATTraversal"
#define DBUS_INTERNAL_TRAVERSAL_METHOD_SETEXTERNALIP "SetExternalIPAddress"
#define DBUS_INTERNAL_TRAVERSAL_METHOD_SETACTIVE "SetActive"
#define DBUS_INTERNAL_STATUS_IF "com.zarn.UPnP.Internal.Status"

/* The parameter-store entry that holds the external port. */
#define NT_PARAM_ALTERNATE_PORT "System.AlternateBoaPort"
/* The parameter-store entry that says which protocol made the mapping, in
 * the words of the log: one of the three below while active, empty when
 * inactive. A store entry, not a bus property: the bus interface stays as
 * the device's UPnP service knows it. */
#define NT_PARAM_PROTOCOL "System.NatTraversalProtocol"
#define NT_PROTOCOL_UPNP "UPnP"
#define NT_PROTOCOL_PCP "PCP"
#define NT_PROTOCOL_NATPMP "NAT-PMP"

#endif
