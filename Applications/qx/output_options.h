// output_options.h - the writer options of grab and convert (--ascii,
// --organized, --plane).
#ifndef QX_TOOL_OUTPUT_OPTIONS_H
#define QX_TOOL_OUTPUT_OPTIONS_H

#include <CLI/CLI.hpp>

#include "frame_output.h"

namespace qx {

// Collects the writer options from the command line and turns them into the OutputOptions that
// FrameOutput takes. AddOutputOptions binds the fields by reference, so pArgs must stay alive
// until parsing is over, and Options gives the user's choices only after that.
struct OutputArguments {
    std::string sPath;
    bool bAscii = false;
    bool bOrganized = false;
    std::string sPlane = "z";
    OutputOptions Options() const
    {
        OutputOptions st;
        st.bAscii = bAscii;
        st.bOrganized = bOrganized;
        qxf::ParsePlane(sPlane, &st.ePlane);
        return st;
    }
};

inline void AddOutputOptions(CLI::App* pCommand, OutputArguments* pArgs)
{
    pCommand->add_option("-o,--output", pArgs->sPath, "output file: .3dd, .ply, .pcd or .png")
        ->required()
        ->check(CLI::Validator(
            [](std::string& s) {
                try {
                    // Called only for its throw: a bad extension becomes a usage error during
                    // parsing, before the job starts. CLI11 shows the returned text as the error.
                    OutputKindOf(s);
                } catch (const std::exception& e) {
                    return std::string("unknown output format (use .3dd, .ply, .pcd or .png)");
                }
                return std::string();
            },
            "FILE"));
    pCommand->add_flag("--ascii", pArgs->bAscii, "PLY or PCD as text instead of binary");
    pCommand->add_flag("--organized", pArgs->bOrganized,
                       "PLY keeps every pixel (NaN where there is no measurement)");
    pCommand->add_option("--plane", pArgs->sPlane, "plane of a PNG image: b, z, x or y (default z)")
        ->check(CLI::IsMember({"b", "z", "x", "y"}));
}

}  // namespace qx

#endif  // QX_TOOL_OUTPUT_OPTIONS_H
