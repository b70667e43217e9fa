// camera_selection.h - the cameras named on the command line as device
// paths: addresses as given, indices and --all through enumeration.
#ifndef QX_DDS_CAMERA_SELECTION_H
#define QX_DDS_CAMERA_SELECTION_H

#include <string>
#include <vector>

namespace qxdds {

// "a.b.c.d" gets the default command port 1289; "a.b.c.d:port" stays; a
// plain number is an index into the list of cameras found, which is asked
// for only when an index or bAll needs it. false with o_sError when a
// camera cannot be named, when none is named, or an index is out of range.
bool SelectCameras(const std::vector<std::string>& asArguments, bool bAll, std::vector<std::string>& o_asPaths,
                   std::string& o_sError);

} // namespace qxdds

#endif // QX_DDS_CAMERA_SELECTION_H
