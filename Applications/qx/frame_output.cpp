// Writing frames to 3DD, PLY, PCD and PNG files.
#include "frame_output.h"

#include <cerrno>
#include <cstring>

#include "qx_tool.h"

namespace qx {

namespace {

// Turns frames into files whose format follows the path's extension. The constructor settles the
// kind: 3dd opens one stream that takes each record in turn, while the other kinds are encoded in
// memory and written as a file per frame. Call Finish after the last Write, since the destructor
// closes the stream without reporting errors.
std::string LowerExtension(const std::string& sPath)
{
    const size_t iSlash = sPath.find_last_of('/');
    const size_t iDot = sPath.find_last_of('.');
    // A dot before the last slash belongs to a directory: in "out.d/frame" the dot at 3 precedes
    // the slash at 5, so there is no extension.
    if (iDot == std::string::npos || (iSlash != std::string::npos && iDot < iSlash))
        return "";
    std::string s = sPath.substr(iDot + 1);
    // tolower is defined only for unsigned char values and EOF, hence the cast for bytes above
    // 127.
    for (char& c : s)
        c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

OutputKind OutputKindOf(const std::string& sPath)
{
    const std::string sExt = LowerExtension(sPath);
    if (sExt == "3dd") return OutputKind::Dd3;
    if (sExt == "ply") return OutputKind::Ply;
    if (sExt == "pcd") return OutputKind::Pcd;
    if (sExt == "png") return OutputKind::Png;
    throw Failure(Format("%s: unknown output format (use .3dd, .ply, .pcd or .png)", sPath.c_str()));
}

FrameOutput::FrameOutput(const std::string& sPath, const OutputOptions& stOptions, int iFrames)
    : m_sPath(sPath), m_stOptions(stOptions), m_eKind(OutputKindOf(sPath)), m_iFrames(iFrames)
{
    if (m_eKind == OutputKind::Dd3) {
        m_pFile = fopen(sPath.c_str(), "wb");
        if (!m_pFile)
            throw Failure(Format("%s: %s", sPath.c_str(), strerror(errno)));
    }
}

FrameOutput::~FrameOutput()
{
    if (m_pFile)
        fclose(m_pFile);
}

std::string FrameOutput::PathFor(int iIndex) const
{
    if (m_iFrames <= 1)
        return m_sPath;
    // OutputKindOf has already refused paths without an extension, so a dot exists; "scan.ply"
    // with index 7 gives "scan_0007.ply".
    const size_t iDot = m_sPath.find_last_of('.');
    return m_sPath.substr(0, iDot) + Format("_%04d", iIndex) + m_sPath.substr(iDot);
}

void FrameOutput::Write(const qxf::Frame& stFrame, int iIndex)
{
    std::string sError;
    if (m_eKind == OutputKind::Dd3) {
        if (!qxf::Write3ddRecord(m_pFile, stFrame, &sError))
            throw Failure(m_sPath + ": " + sError);
        // All records share one file, so the count is set, not raised.
        m_iFiles = 1;
        return;
    }
    std::string sBytes;
    bool bOk = false;
    switch (m_eKind) {
    case OutputKind::Ply: bOk = qxf::EncodePly(stFrame, m_stOptions.bAscii, m_stOptions.bOrganized, &sBytes, &sError); break;
    case OutputKind::Pcd: bOk = qxf::EncodePcd(stFrame, m_stOptions.bAscii, &sBytes, &sError); break;
    case OutputKind::Png: bOk = qxf::EncodePng(stFrame, m_stOptions.ePlane, &sBytes, &sError); break;
    case OutputKind::Dd3: break;
    }
    const std::string sPath = PathFor(iIndex);
    if (!bOk)
        throw Failure(Format("%s: frame %d: %s", sPath.c_str(), iIndex, sError.c_str()));
    if (!qxf::WriteWholeFile(sPath, sBytes, &sError))
        throw Failure(sError);
    ++m_iFiles;
}

void FrameOutput::Finish()
{
    if (!m_pFile)
        return;
    const bool bOk = fflush(m_pFile) == 0;
    const int iErr = errno;
    const bool bClosed = fclose(m_pFile) == 0;
    // Cleared so that the destructor does not close the stream again.
    m_pFile = nullptr;
    if (!bOk || !bClosed)
        throw Failure(Format("%s: write error: %s", m_sPath.c_str(), strerror(iErr)));
}

}  // namespace qx
