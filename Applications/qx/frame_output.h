// frame_output.h - frames into the file format named by the output file's
// extension: .3dd (records back to back), .ply, .pcd, .png (one file per
// frame; numbered NAME_0000.ext, NAME_0001.ext, ... when there are several).
#ifndef QX_TOOL_FRAME_OUTPUT_H
#define QX_TOOL_FRAME_OUTPUT_H

#include <cstdio>
#include <string>

#include "qx_formats.h"

namespace qx {

struct OutputOptions {
    bool bAscii = false;      // PLY/PCD as text
    bool bOrganized = false;  // PLY keeps pixels without a measurement as NaN
    qxf::Plane ePlane = qxf::Plane::Z;  // plane of a PNG
};

enum class OutputKind { Dd3, Ply, Pcd, Png };

// The kind named by the extension; throws Failure for any other.
OutputKind OutputKindOf(const std::string& sPath);

class FrameOutput {
public:
    // iFrames: how many frames will be written (numbering when above 1).
    FrameOutput(const std::string& sPath, const OutputOptions& stOptions, int iFrames);
    ~FrameOutput();
    FrameOutput(const FrameOutput&) = delete;
    FrameOutput& operator=(const FrameOutput&) = delete;

    // Writes frame number iIndex (0-based); throws Failure naming the file.
    void Write(const qxf::Frame& stFrame, int iIndex);
    // Flushes and closes; throws Failure on a write error.
    void Finish();
    // Files written so far.
    int FilesWritten() const { return m_iFiles; }

private:
    std::string PathFor(int iIndex) const;
    std::string m_sPath;
    OutputOptions m_stOptions;
    OutputKind m_eKind;
    int m_iFrames;
    FILE* m_pFile = nullptr;
    int m_iFiles = 0;
};

}  // namespace qx

#endif  // QX_TOOL_FRAME_OUTPUT_H
