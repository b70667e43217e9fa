// qxsrc_device.h - the element's "device" property turned into a path that
// QX_Open takes.
#ifndef GST_QXSRC_DEVICE_H
#define GST_QXSRC_DEVICE_H

#include <string>

// szDevice may be:
//   - an address "host:port" (used as it is) or a dotted IPv4 address
//     without a port (the camera's command port 1289 is added);
//   - an index "N": the N-th camera enumeration finds, from 0;
//   - a serial number: the camera enumeration finds with that serial;
//   - null or empty: the first camera enumeration finds.
// On success *psPath is the device path; otherwise *psError says why.
bool QxResolveDevicePath(const char* szDevice, std::string* psPath, std::string* psError);

#endif // GST_QXSRC_DEVICE_H
