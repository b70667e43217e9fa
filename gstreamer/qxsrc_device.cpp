// qxsrc_device.cpp - device property to device path, through enumeration
// where the property names a camera by index or serial.
#include "qxsrc_device.h"

#include <arpa/inet.h>

#include <cstdio>
#include <vector>

#include "qx_api.h"

namespace {

// Resolves the device text by trying its forms in a fixed order: anything with a colon, a bare
// IPv4 address, then empty, index and serial number. Only the last three enumerate cameras, so a
// written address costs no search. Enumerate hands over a bounded list with terminated strings,
// and each failing path leaves its reason in *psError.
const char* kDefaultCommandPort = ":1289";
// Room for every camera a network is likely to hold; more are not listed.
const int kMaxEnumerated = 64;

// The limit of six digits keeps std::stoul within range. A longer run of digits is looked up as a
// serial number: "123456" is an index, "1234567" a serial.
bool IsIndex(const std::string& sDevice)
{
    return !sDevice.empty() && sDevice.size() <= 6 && sDevice.find_first_not_of("0123456789") == std::string::npos;
}

bool IsAddressWithoutPort(const std::string& sDevice)
{
    in_addr stAddr;
    return inet_pton(AF_INET, sDevice.c_str(), &stAddr) == 1;
}

bool Enumerate(std::vector<QX_DEVICE_INFO>* paFound, std::string* psError)
{
    std::vector<QX_DEVICE_INFO> aInfo(kMaxEnumerated);
    // Passes the capacity in and is read back as the number of cameras found.
    int iCount = kMaxEnumerated;
    const QX_Result iResult = QX_EnumDevices2(aInfo.data(), &iCount);
    // Too many devices is no failure here: the entries that fitted are still used.
    if (iResult != QX_Success && iResult != QX_TOO_MANY_DEVICES) {
        char szError[64];
        std::snprintf(szError, sizeof(szError), "camera enumeration failed (result 0x%04x)", unsigned(iResult));
        *psError = szError;
        return false;
    }
    if (iCount < 0)
        iCount = 0;
    // Without this limit the resize below would append zeroed entries that pass for cameras.
    if (iCount > kMaxEnumerated)
        iCount = kMaxEnumerated;
    aInfo.resize(static_cast<size_t>(iCount));
    for (QX_DEVICE_INFO& stInfo : aInfo) {
        // Texts from the network: terminate them whatever arrived.
        stInfo.szPath[sizeof(stInfo.szPath) - 1] = '\0';
        stInfo.szSerial[sizeof(stInfo.szSerial) - 1] = '\0';
    }
    *paFound = std::move(aInfo);
    return true;
}

} // namespace

bool QxResolveDevicePath(const char* szDevice, std::string* psPath, std::string* psError)
{
    const std::string sDevice = szDevice ? szDevice : "";
    // Tested first and passed on unchecked, so host names with a port work too.
    if (sDevice.find(':') != std::string::npos) {
        *psPath = sDevice;
        return true;
    }
    if (IsAddressWithoutPort(sDevice)) {
        *psPath = sDevice + kDefaultCommandPort;
        return true;
    }
    std::vector<QX_DEVICE_INFO> aFound;
    if (!Enumerate(&aFound, psError))
        return false;
    if (sDevice.empty()) {
        if (aFound.empty()) {
            *psError = "no camera found";
            return false;
        }
        *psPath = aFound[0].szPath;
        return true;
    }
    if (IsIndex(sDevice)) {
        const size_t iIndex = static_cast<size_t>(std::stoul(sDevice));
        // Indexes count from 0: with three cameras found, "2" is the last valid one and "3" fails.
        if (iIndex >= aFound.size()) {
            *psError = "no camera with index " + sDevice + " (" + std::to_string(aFound.size()) + " found)";
            return false;
        }
        *psPath = aFound[iIndex].szPath;
        return true;
    }
    for (const QX_DEVICE_INFO& stInfo : aFound) {
        // The match is exact, including case and leading zeros, and the first hit wins.
        if (sDevice == stInfo.szSerial) {
            *psPath = stInfo.szPath;
            return true;
        }
    }
    *psError = "no camera with serial number " + sDevice + " (" + std::to_string(aFound.size()) + " found)";
    return false;
}
