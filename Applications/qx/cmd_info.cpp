// qx info: identity and state of one camera.
#include <cstdio>
#include <memory>

#include "camera.h"
#include "commands.h"
#include "qx_tool.h"

namespace qx {

namespace {

struct InfoOptions {
    std::string sDevice;
    bool bJson = false;
};

// An unanswered query becomes the bare word null, which the JSON output prints without quotes to
// keep it valid; the text output shows the same word.
std::string U16Text(bool bOk, uint16_t iValue)
{
    return bOk ? std::to_string(iValue) : "null";
}

// Questions that go unanswered do not stop the command: texts stay empty, numbers become null and
// the window is shown as unknown. Opening the camera, setting the format, starting and receiving
// one frame must succeed, or a Failure ends it before anything is printed.
int RunInfo(const InfoOptions& stOptions)
{
    Camera clCamera(stOptions.sDevice);
    const std::string sApi = clCamera.QueryText(CMD_API_GET_VERSION);
    const std::string sDe = clCamera.QueryText(CMD_DE_GET_DE_VERSION);
    const std::string sCa = clCamera.QueryText(CMD_DE_GET_CA_VERSION);
    const std::string sProduct = clCamera.QueryText(CMD_DE_GET_PRODUCT_CODE);
    const std::string sUnit = clCamera.QueryText(CMD_DE_GET_UNIT_NUMBER);
    uint16_t iType = 0, iFps = 0, aWoi[4] = {};
    const bool bType = clCamera.QueryU16(CMD_DE_GET_DEVICE_TYPE, &iType);
    const bool bFps = clCamera.QueryU16(CMD_DE_GET_FPS, &iFps);
    // The four edges count as one answer. The first that fails stops the chain, and bWoi then
    // keeps the partly filled array from being printed. The order in aWoi is left, top, right,
    // bottom.
    const bool bWoi = clCamera.QueryU16(CMD_DE_GET_WOI_LEFT, &aWoi[0]) &&
                      clCamera.QueryU16(CMD_DE_GET_WOI_TOP, &aWoi[1]) &&
                      clCamera.QueryU16(CMD_DE_GET_WOI_RIGHT, &aWoi[2]) &&
                      clCamera.QueryU16(CMD_DE_GET_WOI_BOTTOM, &aWoi[3]);
    // Temperature and frame size come with the frames: one is taken.
    clCamera.SetFormat(-1, -1, -1, -1, QX_FMT_DEFAULT);
    clCamera.Start();
    qxf::Frame stFrame;
    // A missing frame or a lost camera throws inside NextFrame, so false can only mean Ctrl-C.
    if (!clCamera.NextFrame(&stFrame))
        throw Failure("interrupted");
    clCamera.Stop();
    // Refers into stFrame, which is the command's own copy, so it stays valid after the stream is
    // stopped.
    const QX_FRAME_HEADER& h = stFrame.stHeader;
    if (stOptions.bJson) {
        // This print stops right after the "camera_window" key. The one that follows supplies the
        // value and the closing brace of the whole object, so both branches below have to end with
        // that brace.
        printf("{\"path\": %s, \"api_version\": %s, \"de_version\": %s, \"ca_version\": %s, \"product_code\": %s, "
               "\"unit_number\": %s, \"device_type\": %s, \"frame_rate\": %s, \"temperature\": %d, "
               "\"frame_cols\": %u, \"frame_rows\": %u, \"data_format\": %u, \"camera_window\": ",
               JsonString(clCamera.Path()).c_str(), JsonString(sApi).c_str(), JsonString(sDe).c_str(),
               JsonString(sCa).c_str(), JsonString(sProduct).c_str(), JsonString(sUnit).c_str(),
               U16Text(bType, iType).c_str(), U16Text(bFps, iFps).c_str(), h.temperature, h.ncols, h.nrows,
               unsigned(h.format));
        // The edges arrive as unsigned words but are signed, so they are cast before printing:
        // 0xFFFC is shown as -4, not 65532.
        if (bWoi)
            printf("{\"left\": %d, \"top\": %d, \"right\": %d, \"bottom\": %d}}\n", int16_t(aWoi[0]),
                   int16_t(aWoi[1]), int16_t(aWoi[2]), int16_t(aWoi[3]));
        else
            printf("null}\n");
        return kExitOk;
    }
    printf("Camera:        %s\n", clCamera.Path().c_str());
    printf("Product code:  %s\n", sProduct.c_str());
    printf("Unit number:   %s\n", sUnit.c_str());
    printf("Device type:   %s\n", U16Text(bType, iType).c_str());
    printf("DE version:    %s\n", sDe.c_str());
    printf("CA version:    %s\n", sCa.c_str());
    printf("API version:   %s\n", sApi.c_str());
    printf("Temperature:   %d\n", h.temperature);
    printf("Frame rate:    %s fps\n", U16Text(bFps, iFps).c_str());
    printf("Frame:         %u x %u pixels, %u bytes per pixel\n", h.ncols, h.nrows, h.bytesperpixel);
    printf("Data format:   0x%04x\n", unsigned(h.format));
    // Both edges belong to the window, so its size is the difference plus one: columns 0 to 159
    // are 160 wide.
    if (bWoi)
        printf("Camera window: columns %d to %d, rows %d to %d (%d x %d)\n", int16_t(aWoi[0]), int16_t(aWoi[2]),
               int16_t(aWoi[1]), int16_t(aWoi[3]), int16_t(aWoi[2]) - int16_t(aWoi[0]) + 1,
               int16_t(aWoi[3]) - int16_t(aWoi[1]) + 1);
    else
        printf("Camera window: unknown (no answer)\n");
    return kExitOk;
}

}  // namespace

// The callback just stores the job, so the camera is not contacted while the command line is being
// parsed.
void AddInfo(CLI::App& clApp, Job* pJob)
{
    auto pOptions = std::make_shared<InfoOptions>();
    CLI::App* pCommand = clApp.add_subcommand("info", "identity, versions, temperature, frame rate and format of a camera");
    pCommand->add_option("DEVICE", pOptions->sDevice, "host[:port], or an index or serial number from qx ls")
        ->required();
    pCommand->add_flag("--json", pOptions->bJson, "print a JSON object");
    pCommand->callback([pOptions, pJob] { *pJob = [pOptions] { return RunInfo(*pOptions); }; });
}

}  // namespace qx
