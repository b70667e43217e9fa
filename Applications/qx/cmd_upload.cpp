// qx upload: configuration, calibration and lookup tables into a camera.
#include <memory>

#include "commands.h"
#include "qx_tool.h"

namespace qx {

void AddUpload(CLI::App&, Job*) {}

}  // namespace qx
