// ros_names.h - ROS 2 names for the topics of one camera: a namespace from
// the command line and the camera's serial, turned into the DDS topic names
// ROS 2 uses ("rt" + the ROS topic name).
#ifndef QX_DDS_ROS_NAMES_H
#define QX_DDS_ROS_NAMES_H

#include <string>

namespace qxdds {

struct CameraTopics {
    std::string sDepth;      // <ns>/<serial>/depth/image_raw
    std::string sIntensity;  // <ns>/<serial>/intensity/image_raw
    std::string sCameraInfo; // <ns>/<serial>/camera_info
    std::string sPoints;     // <ns>/<serial>/points
};

// A serial as a ROS name token: letters, digits and underscores only, never
// starting with a digit ("12-a" -> "cam_12_a"); empty gives "cam".
std::string RosToken(const std::string& sText);

// "/qx", "qx/", "//a//b/" -> "/qx", "/qx", "/a/b"; "" and "/" -> "" (the
// root). Each token is cleaned like a serial.
std::string NormalizeNamespace(const std::string& sNamespace);

// The ROS topic names of one camera ("/qx/em0/depth/image_raw", ...).
CameraTopics RosTopicsFor(const std::string& sNamespace, const std::string& sSerial);

// "/qx/em0/points" -> "rt/qx/em0/points".
std::string DdsTopicName(const std::string& sRosTopic);

// "rt/qx/em0/points" -> "/qx/em0/points"; a name without the "rt/" prefix
// is not a ROS topic and gives "".
std::string RosTopicName(const std::string& sDdsTopic);

// "{serial}" in a frame id template replaced by the serial.
std::string FrameIdFor(const std::string& sTemplate, const std::string& sSerial);

} // namespace qxdds

#endif // QX_DDS_ROS_NAMES_H
