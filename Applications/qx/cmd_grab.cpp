// qx grab: N frames from a camera into a 3DD, PLY, PCD or PNG file.
#include <cstdio>
#include <memory>

#include "camera.h"
#include "commands.h"
#include "output_options.h"
#include "qx_tool.h"

namespace qx {

namespace {

struct GrabOptions {
    std::string sDevice;
    int iFrames = 1;
    OutputArguments stOutput;
    StreamOptions stStream;
};

// The output is set up before the stream starts, so a Failure there leaves the camera idle and no
// frames queue up meanwhile. One Frame is reused throughout, which saves allocating pixels for
// every image.
int RunGrab(const GrabOptions& stOptions)
{
    Camera clCamera(stOptions.sDevice);
    FrameOutput clOutput(stOptions.stOutput.sPath, stOptions.stOutput.Options(), stOptions.iFrames);
    StartStream(clCamera, stOptions.stStream);
    qxf::Frame stFrame;
    for (int i = 0; i < stOptions.iFrames; ++i) {
        // False means Ctrl-C, and i is then the number of frames already handed to the output. The
        // throw skips Finish, and the Camera destructor stops the stream.
        if (!clCamera.NextFrame(&stFrame))
            throw Failure(Format("interrupted after %d of %d frames", i, stOptions.iFrames));
        clOutput.Write(stFrame, i);
    }
    clOutput.Finish();
    clCamera.Stop();
    // The text made by Format is a temporary that lives until the end of this full expression, so
    // its c_str() is still valid while fprintf runs.
    fprintf(stderr, "%d frame%s from %s written to %s%s\n", stOptions.iFrames, stOptions.iFrames == 1 ? "" : "s",
            clCamera.Path().c_str(), stOptions.stOutput.sPath.c_str(),
            clOutput.FilesWritten() > 1 ? Format(" (%d numbered files)", clOutput.FilesWritten()).c_str() : "");
    return kExitOk;
}

}  // namespace

// At least one frame is required, so RunGrab never finishes an output that received none.
void AddGrab(CLI::App& clApp, Job* pJob)
{
    auto pOptions = std::make_shared<GrabOptions>();
    CLI::App* pCommand = clApp.add_subcommand("grab", "grab frames into a .3dd, .ply, .pcd or .png file");
    pCommand->add_option("DEVICE", pOptions->sDevice, "host[:port], or an index or serial number from qx ls")
        ->required();
    pCommand->add_option("-n,--frames", pOptions->iFrames, "number of frames (default 1)")
        ->check(CLI::Range(1, 1000000));
    AddOutputOptions(pCommand, &pOptions->stOutput);
    AddStreamOptions(pCommand, &pOptions->stStream);
    pCommand->callback([pOptions, pJob] { *pJob = [pOptions] { return RunGrab(*pOptions); }; });
}

}  // namespace qx
