// camera_selection.cpp - cameras named on the command line as device paths.
#include "camera_selection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "qx_api.h"

namespace qxdds {

namespace {

// Turns command-line arguments into a list of distinct device paths. An argument of up to five
// digits is looked up in the list the library enumerates; anything else must parse as an IPv4
// address with an optional port. These paths and those added by bAll go through one helper that
// drops repeats, so the order is that of first mention. The first argument that cannot be resolved
// ends the selection with an error.
const int kMaxCameras = 64;

// The limit of five digits keeps the later conversions from overflowing; AddressPath applies the
// same test to the port.
bool IsIndex(const std::string& sText)
{
    return !sText.empty() && sText.size() < 6 &&
           std::all_of(sText.begin(), sText.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "a.b.c.d" or "a.b.c.d:port" with a port of 1 to 65535.
bool AddressPath(const std::string& sText, std::string& o_sPath)
{
    const size_t iColon = sText.find(':');
    const std::string sHost = sText.substr(0, iColon);
    in_addr stAddress;
    if (inet_pton(AF_INET, sHost.c_str(), &stAddress) != 1)
        return false;
    if (iColon == std::string::npos) {
        o_sPath = sHost + ":1289";
        return true;
    }
    const std::string sPort = sText.substr(iColon + 1);
    if (!IsIndex(sPort))
        return false;
    const long iPort = std::strtol(sPort.c_str(), nullptr, 10);
    if (iPort < 1 || iPort > 65535)
        return false;
    // Writing the port back from its number drops leading zeros: "01289" becomes ":1289", so two
    // spellings of one port count as the same camera.
    o_sPath = sHost + ":" + std::to_string(iPort);
    return true;
}

} // namespace

bool SelectCameras(const std::vector<std::string>& asArguments, bool bAll, std::vector<std::string>& o_asPaths,
                   std::string& o_sError)
{
    o_asPaths.clear();
    const bool bNeedList = bAll || std::any_of(asArguments.begin(), asArguments.end(), IsIndex);
    std::vector<QX_DEVICE_INFO> astFound;
    if (bNeedList) {
        astFound.resize(kMaxCameras);
        int iFound = kMaxCameras;
        const QX_Result iResult = QX_EnumDevices2(astFound.data(), &iFound);
        // QX_TOO_MANY_DEVICES keeps the entries delivered; after another failure the list is empty
        // and an index is reported as out of range.
        if (iResult != QX_Success && iResult != QX_TOO_MANY_DEVICES)
            iFound = 0;
        // Clamped to 0..64, so no entry beyond the array handed to the library is used.
        astFound.resize(std::min(std::max(iFound, 0), kMaxCameras));
    }
    auto fAdd = [&o_asPaths](const std::string& sPath) {
        if (std::find(o_asPaths.begin(), o_asPaths.end(), sPath) == o_asPaths.end())
            o_asPaths.push_back(sPath);
    };
    if (bAll)
        for (const QX_DEVICE_INFO& stInfo : astFound)
            fAdd(std::string(stInfo.szPath, strnlen(stInfo.szPath, sizeof(stInfo.szPath))));
    for (const std::string& sArgument : asArguments) {
        std::string sPath;
        if (IsIndex(sArgument)) {
            const size_t iIndex = std::strtoul(sArgument.c_str(), nullptr, 10);
            if (iIndex >= astFound.size()) {
                o_sError = "camera index " + sArgument + " out of range: " + std::to_string(astFound.size()) +
                           " camera(s) found";
                return false;
            }
            sPath = std::string(astFound[iIndex].szPath, strnlen(astFound[iIndex].szPath, sizeof(astFound[iIndex].szPath)));
        } else if (!AddressPath(sArgument, sPath)) {
            o_sError = "not a camera address or index: " + sArgument;
            return false;
        }
        fAdd(sPath);
    }
    if (o_asPaths.empty()) {
        o_sError = bAll ? "no camera found" : "no camera named (give addresses, indices or --all)";
        return false;
    }
    return true;
}

} // namespace qxdds
