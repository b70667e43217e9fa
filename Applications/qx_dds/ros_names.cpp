// ros_names.cpp - ROS 2 topic names for a camera.
#include "ros_names.h"

#include <cctype>

namespace qxdds {

std::string RosToken(const std::string& sText)
{
    // Works byte by byte, and the cast keeps bytes above 127 from reaching isalnum as negative
    // values, which is undefined.
    std::string sToken;
    for (char c : sText)
        sToken += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    if (sToken.empty())
        return "cam";
    if (std::isdigit(static_cast<unsigned char>(sToken[0])))
        sToken = "cam_" + sToken;
    return sToken;
}

std::string NormalizeNamespace(const std::string& sNamespace)
{
    std::string sResult;
    size_t iStart = 0;
    // The <= lets the end of the text close the last segment. For "qx/" the first pass adds "/qx"
    // and moves to 3, the second finds an empty segment, and 4 ends the loop.
    while (iStart <= sNamespace.size()) {
        size_t iEnd = sNamespace.find('/', iStart);
        if (iEnd == std::string::npos)
            iEnd = sNamespace.size();
        if (iEnd > iStart)
            sResult += "/" + RosToken(sNamespace.substr(iStart, iEnd - iStart));
        iStart = iEnd + 1;
    }
    return sResult;
}

CameraTopics RosTopicsFor(const std::string& sNamespace, const std::string& sSerial)
{
    const std::string sBase = NormalizeNamespace(sNamespace) + "/" + RosToken(sSerial);
    CameraTopics stTopics;
    stTopics.sDepth = sBase + "/depth/image_raw";
    stTopics.sIntensity = sBase + "/intensity/image_raw";
    stTopics.sCameraInfo = sBase + "/camera_info";
    stTopics.sPoints = sBase + "/points";
    return stTopics;
}

std::string DdsTopicName(const std::string& sRosTopic)
{
    return "rt" + sRosTopic;
}

std::string RosTopicName(const std::string& sDdsTopic)
{
    // Three characters are compared but two removed, so the slash stays as the start of the ROS
    // name.
    if (sDdsTopic.compare(0, 3, "rt/") != 0)
        return std::string();
    return sDdsTopic.substr(2);
}

std::string FrameIdFor(const std::string& sTemplate, const std::string& sSerial)
{
    static const std::string sMarker = "{serial}";
    std::string sResult = sTemplate;
    // The search resumes behind the inserted serial, so a serial that itself contains the marker
    // is not expanded again and the loop ends.
    for (size_t iAt = sResult.find(sMarker); iAt != std::string::npos;
         iAt = sResult.find(sMarker, iAt + sSerial.size()))
        sResult.replace(iAt, sMarker.size(), sSerial);
    return sResult;
}

} // namespace qxdds
