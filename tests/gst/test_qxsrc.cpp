// test_qxsrc.cpp - the GStreamer source element against the emulated cameras
// in the test's own network namespace: gst-launch pipelines, every plane and
// window checked pixel by pixel against the emulator's test pattern, a camera
// killed mid-stream, a prompt end of stream, and frames carried to another
// host (a second namespace behind a veth pair) by GStreamer's own network
// elements.
#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <signal.h>
#include <spng.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "camera_process.h"
#include "fake_camera.h"
#include "test_netns.h"

namespace {

typedef std::chrono::steady_clock Clock;

// The emulator's frame and the address it serves inside the namespace.
const int kCols = 640;
const int kRows = 480;
const char* kDevice = "127.0.0.2:1289";

// ---------------------------------------------------------------------------
// The emulator's test pattern
// ---------------------------------------------------------------------------

// Value of component c ('b', 'z', 'x', 'y') at column x, row y of the
// camera frame; 0 outside it (a window beyond the frame delivers zeros).
uint16_t PatternValue(char c, int x, int y)
{
    if (x < 0 || y < 0 || x >= kCols || y >= kRows)
        return 0;
    if (x < 16)
        return static_cast<uint16_t>(y);
    switch (c) {
    case 'b':
        return static_cast<uint16_t>(x);
    case 'z':
        return static_cast<uint16_t>(x + 2000);
    case 'x':
        return static_cast<uint16_t>((x - kCols / 2) * 14);
    default:
        return static_cast<uint16_t>((y - kRows / 2) * 14);
    }
}

// The bytes of one GRAY16_LE frame of component c in window (x0, y0, w, h),
// packed without row padding: what a frame carried over the network holds.
std::vector<uint8_t> PackedPlane(char c, int x0, int y0, int w, int h)
{
    std::vector<uint8_t> aBytes;
    aBytes.reserve(static_cast<size_t>(w) * static_cast<size_t>(h) * 2);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint16_t v = PatternValue(c, x0 + x, y0 + y);
            aBytes.push_back(static_cast<uint8_t>(v & 0xFF));
            aBytes.push_back(static_cast<uint8_t>(v >> 8));
        }
    }
    return aBytes;
}

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

// A child running argv, dying with the test; its output goes to szLog.
pid_t Spawn(const std::vector<std::string>& aArgs, const std::string& szLog)
{
    // Everything the child needs is prepared before the fork: the test has
    // threads, so the child only makes system calls until it execs.
    std::vector<char*> aArgv;
    for (const std::string& s : aArgs)
        aArgv.push_back(const_cast<char*>(s.c_str()));
    aArgv.push_back(nullptr);
    const pid_t iPid = fork();
    if (iPid != 0)
        return iPid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int hOut = open(szLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (hOut >= 0) {
        dup2(hOut, 1);
        dup2(hOut, 2);
    }
    execvp(aArgv[0], aArgv.data());
    _exit(127);
}

// Waits up to iTimeoutMs for the child to end; its exit code, or -1 when it
// had to be killed (or died of a signal).
int WaitExit(pid_t iPid, int iTimeoutMs)
{
    const auto tEnd = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
    int iStatus = 0;
    for (;;) {
        const pid_t iDone = waitpid(iPid, &iStatus, WNOHANG);
        if (iDone == iPid)
            return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
        if (iDone < 0)
            return -1;
        if (Clock::now() >= tEnd) {
            kill(iPid, SIGKILL);
            waitpid(iPid, &iStatus, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Asks a gst-launch child to stop as Ctrl-C does, then waits for it.
int Interrupt(pid_t iPid, int iTimeoutMs)
{
    kill(iPid, SIGINT);
    return WaitExit(iPid, iTimeoutMs);
}

std::string ReadText(const std::string& szPath)
{
    std::ifstream clFile(szPath);
    return std::string(std::istreambuf_iterator<char>(clFile), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> ReadBytes(const std::string& szPath)
{
    std::ifstream clFile(szPath, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(clFile), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& szPath)
{
    struct stat stInfo;
    return stat(szPath.c_str(), &stInfo) == 0;
}

// True when a UDP socket is bound to iPort in the network namespace of
// process iPid.
bool UdpPortBound(int iPort, pid_t iPid)
{
    char szPort[16];
    std::snprintf(szPort, sizeof(szPort), ":%04X ", iPort);
    std::ifstream clFile("/proc/" + std::to_string(iPid) + "/net/udp");
    std::string sLine;
    while (std::getline(clFile, sLine)) {
        if (sLine.find(szPort) != std::string::npos)
            return true;
    }
    return false;
}

bool WaitUntil(const std::function<bool()>& fnDone, int iTimeoutMs)
{
    const auto tEnd = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
    while (!fnDone()) {
        if (Clock::now() >= tEnd)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string FramePath(const std::string& szDir, const char* szPrefix, int i)
{
    char szName[64];
    std::snprintf(szName, sizeof(szName), "/%s%03d", szPrefix, i);
    return szDir + szName;
}

// ---------------------------------------------------------------------------
// In-process pipelines
// ---------------------------------------------------------------------------

// A pipeline from a description ending in "appsink name=out", played.
class Pipeline {
public:
    explicit Pipeline(const std::string& szDescription)
    {
        GError* pError = nullptr;
        m_pPipeline = gst_parse_launch(szDescription.c_str(), &pError);
        if (pError) {
            m_sError = pError->message;
            g_error_free(pError);
        }
    }
    ~Pipeline()
    {
        if (m_pPipeline) {
            gst_element_set_state(m_pPipeline, GST_STATE_NULL);
            gst_object_unref(m_pPipeline);
        }
    }
    // Starts the pipeline; false (with the reason in ParseError) on failure.
    bool Play()
    {
        if (!m_pPipeline)
            return false;
        if (gst_element_set_state(m_pPipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE)
            return true;
        GstMessage* pMessage = WaitErrorOrEos(0);
        if (pMessage && GST_MESSAGE_TYPE(pMessage) == GST_MESSAGE_ERROR) {
            GError* pError = nullptr;
            gst_message_parse_error(pMessage, &pError, nullptr);
            m_sError = pError->message;
            g_error_free(pError);
        }
        if (pMessage)
            gst_message_unref(pMessage);
        return false;
    }
    // Next frame from appsink "out", or null after iTimeoutMs.
    GstSample* Pull(int iTimeoutMs)
    {
        GstElement* pSink = gst_bin_get_by_name(GST_BIN(m_pPipeline), "out");
        if (!pSink)
            return nullptr;
        GstSample* pSample =
            gst_app_sink_try_pull_sample(GST_APP_SINK(pSink), static_cast<GstClockTime>(iTimeoutMs) * GST_MSECOND);
        gst_object_unref(pSink);
        return pSample;
    }
    // The next error or end-of-stream message on the bus within iTimeoutMs.
    GstMessage* WaitErrorOrEos(int iTimeoutMs)
    {
        GstBus* pBus = gst_element_get_bus(m_pPipeline);
        GstMessage* pMessage = gst_bus_timed_pop_filtered(
            pBus, static_cast<GstClockTime>(iTimeoutMs) * GST_MSECOND,
            static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
        gst_object_unref(pBus);
        return pMessage;
    }
    // True when a warning whose text holds szText was posted so far.
    bool HasWarning(const char* szText)
    {
        GstBus* pBus = gst_element_get_bus(m_pPipeline);
        bool bFound = false;
        while (GstMessage* pMessage = gst_bus_pop_filtered(pBus, GST_MESSAGE_WARNING)) {
            GError* pError = nullptr;
            gst_message_parse_warning(pMessage, &pError, nullptr);
            bFound = bFound || std::strstr(pError->message, szText) != nullptr;
            g_error_free(pError);
            gst_message_unref(pMessage);
        }
        gst_object_unref(pBus);
        return bFound;
    }
    GstElement* Get() const { return m_pPipeline; }
    const std::string& ParseError() const { return m_sError; }

private:
    GstElement* m_pPipeline = nullptr;
    std::string m_sError;
};

// Reads 16-bit sample iComponent of pixel (x, y) of a mapped frame, in the
// byte order of its format.
uint16_t Sample16(const GstVideoFrame& stFrame, int x, int y, int iComponent)
{
    const guint8* pRow = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&stFrame, 0)) +
                         static_cast<size_t>(y) * static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&stFrame, 0));
    const guint8* p = pRow + static_cast<size_t>(x) * GST_VIDEO_FRAME_COMP_PSTRIDE(&stFrame, 0) + iComponent * 2;
    if (GST_VIDEO_FRAME_FORMAT(&stFrame) == GST_VIDEO_FORMAT_GRAY16_BE)
        return static_cast<uint16_t>((p[0] << 8) | p[1]);
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Number of samples of the frame that differ from the pattern; the frame's
// component i is szComponents[i], of window (x0, y0).
int CountMismatches(GstSample* pSample, const char* szComponents, int x0, int y0)
{
    GstVideoInfo stInfo;
    if (!gst_video_info_from_caps(&stInfo, gst_sample_get_caps(pSample)))
        return -1;
    GstVideoFrame stFrame;
    if (!gst_video_frame_map(&stFrame, &stInfo, gst_sample_get_buffer(pSample), GST_MAP_READ))
        return -1;
    int iBad = 0;
    const int iComponents = static_cast<int>(std::strlen(szComponents));
    for (int y = 0; y < GST_VIDEO_INFO_HEIGHT(&stInfo); ++y) {
        for (int x = 0; x < GST_VIDEO_INFO_WIDTH(&stInfo); ++x) {
            for (int i = 0; i < iComponents; ++i) {
                if (Sample16(stFrame, x, y, i) != PatternValue(szComponents[i], x0 + x, y0 + y))
                    ++iBad;
            }
        }
    }
    gst_video_frame_unmap(&stFrame);
    return iBad;
}

std::string CapsFormat(GstSample* pSample, int* piWidth, int* piHeight)
{
    const GstStructure* pCaps = gst_caps_get_structure(gst_sample_get_caps(pSample), 0);
    gst_structure_get_int(pCaps, "width", piWidth);
    gst_structure_get_int(pCaps, "height", piHeight);
    const char* szFormat = gst_structure_get_string(pCaps, "format");
    return szFormat ? szFormat : "";
}

// ---------------------------------------------------------------------------
// Fixture
// ---------------------------------------------------------------------------

class QxSrcTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The plugin from the build tree; a registry of the test's own, so
        // nothing outside the build tree is written.
        setenv("GST_PLUGIN_PATH", QXSRC_PLUGIN_DIR, 1);
        setenv("GST_REGISTRY", QXSRC_TEST_REGISTRY, 1);
        gst_init(nullptr, nullptr);
    }

    void SetUp() override
    {
        ASSERT_TRUE(InPrivateNetNamespace()) << "run through tests/netns_run.sh";
        ASSERT_TRUE(m_clEmulator.Start(QX_EMULATOR_PATH, 15000)) << "emulator did not start";
        char szTemplate[] = "/tmp/qxsrc_test_XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_sDir = szTemplate;
    }

    void TearDown() override
    {
        m_clEmulator.Kill();
        if (!m_sDir.empty())
            std::system(("rm -rf '" + m_sDir + "'").c_str());
    }

    // gst-launch-1.0 with the pipeline's words; its exit code (-1: killed
    // after iTimeoutMs).
    int GstLaunch(const std::vector<std::string>& aPipeline, int iTimeoutMs)
    {
        std::vector<std::string> aArgs = {"gst-launch-1.0", "-q"};
        aArgs.insert(aArgs.end(), aPipeline.begin(), aPipeline.end());
        return WaitExit(Spawn(aArgs, m_sDir + "/launch.log"), iTimeoutMs);
    }

    qxtest::EmulatorProcess m_clEmulator;
    std::string m_sDir;
};

// ---------------------------------------------------------------------------
// Tests
// ---------------------------------------------------------------------------

TEST_F(QxSrcTest, InspectDocumentsEveryProperty)
{
    const pid_t iPid = Spawn({"gst-inspect-1.0", "qxsrc"}, m_sDir + "/inspect.log");
    ASSERT_EQ(WaitExit(iPid, 60000), 0) << ReadText(m_sDir + "/inspect.log");
    const std::string sText = ReadText(m_sDir + "/inspect.log");
    for (const char* szProperty : {"device", "plane", "window", "fps", "timeout-ms", "reconnect"}) {
        const size_t iAt = sText.find(std::string("  ") + szProperty + " ");
        ASSERT_NE(iAt, std::string::npos) << szProperty;
        // A description follows the name on the same line.
        const size_t iColon = sText.find(": ", iAt);
        const size_t iEnd = sText.find('\n', iAt);
        EXPECT_LT(iColon + 20, iEnd) << szProperty << " has no description";
    }
}

// The documented way to save frames: gst-launch writes ten 16-bit PNGs equal
// to the Z plane.
TEST_F(QxSrcTest, LaunchedPipelineWritesPngsOfTheZPlane)
{
    const std::string sFiles = m_sDir + "/frame%03d.png";
    ASSERT_EQ(GstLaunch({"qxsrc", std::string("device=") + kDevice, "num-buffers=10", "!", "videoconvert", "!",
                         "video/x-raw,format=GRAY16_BE", "!", "pngenc", "!", "multifilesink", "location=" + sFiles},
                        60000),
              0)
        << ReadText(m_sDir + "/launch.log");
    EXPECT_FALSE(FileExists(FramePath(m_sDir, "frame", 10) + ".png"));
    for (int i = 0; i < 10; ++i) {
        const std::vector<uint8_t> aPng = ReadBytes(FramePath(m_sDir, "frame", i) + ".png");
        ASSERT_FALSE(aPng.empty()) << "frame " << i;
        spng_ctx* pCtx = spng_ctx_new(0);
        spng_set_png_buffer(pCtx, aPng.data(), aPng.size());
        spng_ihdr stHeader;
        ASSERT_EQ(spng_get_ihdr(pCtx, &stHeader), 0);
        EXPECT_EQ(stHeader.width, static_cast<uint32_t>(kCols));
        EXPECT_EQ(stHeader.height, static_cast<uint32_t>(kRows));
        EXPECT_EQ(stHeader.bit_depth, 16);
        EXPECT_EQ(stHeader.color_type, SPNG_COLOR_TYPE_GRAYSCALE);
        size_t iSize = 0;
        ASSERT_EQ(spng_decoded_image_size(pCtx, SPNG_FMT_RAW, &iSize), 0);
        std::vector<uint8_t> aPixels(iSize);
        ASSERT_EQ(spng_decode_image(pCtx, aPixels.data(), iSize, SPNG_FMT_RAW, 0), 0);
        spng_ctx_free(pCtx);
        ASSERT_EQ(iSize, static_cast<size_t>(kCols) * kRows * 2);
        int iBad = 0;
        for (int y = 0; y < kRows; ++y) {
            for (int x = 0; x < kCols; ++x) {
                const size_t iAt = (static_cast<size_t>(y) * kCols + static_cast<size_t>(x)) * 2;
                const uint16_t v = static_cast<uint16_t>((aPixels[iAt] << 8) | aPixels[iAt + 1]);
                iBad += v != PatternValue('z', x, y);
            }
        }
        EXPECT_EQ(iBad, 0) << "frame " << i;
    }
}

// Every plane, through a peer that reads strides (videoconvert proposes the
// video meta) and through one that does not (appsink), windows inside and
// across the frame's edges: caps and every sample match the pattern.
TEST_F(QxSrcTest, PlanesAndWindowsCarryThePattern)
{
    struct Case {
        const char* szPlane;
        const char* szWindow; // "" for the whole frame
        const char* szDownstream;
        const char* szFormat; // caps format at appsink
        const char* szComponents;
        int iX, iY, iW, iH;
    };
    const char* kToBigEndian = "videoconvert ! video/x-raw,format=GRAY16_BE ! ";
    const Case aCases[] = {
        {"z", "", "", "GRAY16_LE", "z", 0, 0, kCols, kRows},
        {"b", "", "", "GRAY16_LE", "b", 0, 0, kCols, kRows},
        {"x", "", "", "GRAY16_LE", "x", 0, 0, kCols, kRows},
        {"y", "", "", "GRAY16_LE", "y", 0, 0, kCols, kRows},
        {"x", "", kToBigEndian, "GRAY16_BE", "x", 0, 0, kCols, kRows},
        {"y", "", kToBigEndian, "GRAY16_BE", "y", 0, 0, kCols, kRows},
        {"bzxy", "", "", "RGBA64_LE", "bzxy", 0, 0, kCols, kRows},
        {"bzxy", "600,470,50,20", "", "RGBA64_LE", "bzxy", 600, 470, 50, 20},
        // An odd width: rows of the library are not 4-byte aligned.
        {"z", "-10,-3,101,50", "", "GRAY16_LE", "z", -10, -3, 101, 50},
        {"y", "10,20,101,50", kToBigEndian, "GRAY16_BE", "y", 10, 20, 101, 50},
        {"y", "10,20,101,50", "", "GRAY16_LE", "y", 10, 20, 101, 50},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::string("plane=") + c.szPlane + " window=" + c.szWindow + " via " + c.szDownstream);
        std::string sDescription = std::string("qxsrc device=") + kDevice + " plane=" + c.szPlane;
        if (c.szWindow[0])
            sDescription += std::string(" window=") + c.szWindow;
        sDescription += std::string(" ! ") + c.szDownstream + "appsink name=out sync=false";
        Pipeline clPipeline(sDescription);
        ASSERT_TRUE(clPipeline.Play()) << clPipeline.ParseError();
        for (int i = 0; i < 2; ++i) {
            GstSample* pSample = clPipeline.Pull(20000);
            ASSERT_NE(pSample, nullptr) << "no frame";
            int iWidth = 0, iHeight = 0;
            EXPECT_EQ(CapsFormat(pSample, &iWidth, &iHeight), c.szFormat);
            EXPECT_EQ(iWidth, c.iW);
            EXPECT_EQ(iHeight, c.iH);
            EXPECT_EQ(CountMismatches(pSample, c.szComponents, c.iX, c.iY), 0);
            gst_sample_unref(pSample);
        }
    }
}

// Colour: 32-bit BGRA, opaque; the emulator's grey camera gives B scaled
// from 0..1024 to 0..255 in every colour byte.
TEST_F(QxSrcTest, ArgbPlaneIsOpaqueBgra)
{
    Pipeline clPipeline(std::string("qxsrc device=") + kDevice + " plane=argb ! appsink name=out sync=false");
    ASSERT_TRUE(clPipeline.Play()) << clPipeline.ParseError();
    GstSample* pSample = clPipeline.Pull(20000);
    ASSERT_NE(pSample, nullptr);
    int iWidth = 0, iHeight = 0;
    EXPECT_EQ(CapsFormat(pSample, &iWidth, &iHeight), "BGRA");
    ASSERT_EQ(iWidth, kCols);
    ASSERT_EQ(iHeight, kRows);
    GstMapInfo stMap;
    ASSERT_TRUE(gst_buffer_map(gst_sample_get_buffer(pSample), &stMap, GST_MAP_READ));
    ASSERT_EQ(stMap.size, static_cast<size_t>(kCols) * kRows * 4);
    int iBad = 0;
    for (int y = 0; y < kRows; ++y) {
        for (int x = 0; x < kCols; ++x) {
            const guint8* p = stMap.data + (static_cast<size_t>(y) * kCols + static_cast<size_t>(x)) * 4;
            const float fGrey = static_cast<float>(PatternValue('b', x, y)) / 1024.0f * 255.0f;
            const int iGrey = fGrey >= 255.0f ? 255 : static_cast<int>(fGrey);
            iBad += p[0] != iGrey || p[1] != iGrey || p[2] != iGrey || p[3] != 255;
        }
    }
    EXPECT_EQ(iBad, 0);
    gst_buffer_unmap(gst_sample_get_buffer(pSample), &stMap);
    gst_sample_unref(pSample);
}

// Every form of the device property reaches its camera: an address without
// port, a serial number and an index (both through enumeration).
TEST_F(QxSrcTest, DeviceByAddressSerialOrIndex)
{
    for (const char* szDevice : {"127.0.0.2", "em3", "2"}) {
        SCOPED_TRACE(szDevice);
        Pipeline clPipeline(std::string("qxsrc device=") + szDevice + " window=0,0,64,48 ! appsink name=out sync=false");
        ASSERT_TRUE(clPipeline.Play()) << clPipeline.ParseError();
        GstSample* pSample = clPipeline.Pull(20000);
        ASSERT_NE(pSample, nullptr);
        EXPECT_EQ(CountMismatches(pSample, "z", 0, 0), 0);
        gst_sample_unref(pSample);
    }
}

// A camera whose frames grow and then shrink (a mode change): the element
// renegotiates each time and every buffer holds the Z plane of its frame.
TEST_F(QxSrcTest, FrameSizeChangesRenegotiate)
{
    struct Step {
        uint16_t iCols, iRows;
    };
    static const Step kSteps[] = {{160, 120}, {320, 240}, {80, 60}};
    const int kPerStep = 5;
    const int kPort = 1401;
    const pid_t iCamera = qxtest::StartFakeCameraProcess(kPort, [](qxtest::FakeCamera& cam) {
        qxtest::FakeCamera* pCam = &cam;
        cam.SetCommandHook([pCam](const qxtest::FakeCommand& stCmd) {
            if (stCmd.iCode != 0x4001) // sensor start
                return;
            std::thread([pCam] {
                uint32_t iCounter = 1;
                for (const Step& stStep : kSteps) {
                    for (int i = 0; i < kPerStep; ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        qxtest::FakeFrame stFrame;
                        stFrame.iCols = stStep.iCols;
                        stFrame.iRows = stStep.iRows;
                        stFrame.iCounter = iCounter++;
                        pCam->SendFrame(stFrame);
                    }
                }
            }).detach();
        });
    });
    ASSERT_GT(iCamera, 0);
    Pipeline clPipeline("qxsrc device=127.0.0.1:" + std::to_string(kPort) + " ! appsink name=out sync=false");
    ASSERT_TRUE(clPipeline.Play()) << clPipeline.ParseError();
    std::vector<std::pair<int, int>> aSizes;
    while (GstSample* pSample = clPipeline.Pull(5000)) {
        int iWidth = 0, iHeight = 0;
        CapsFormat(pSample, &iWidth, &iHeight);
        aSizes.emplace_back(iWidth, iHeight);
        GstVideoInfo stInfo;
        ASSERT_TRUE(gst_video_info_from_caps(&stInfo, gst_sample_get_caps(pSample)));
        GstVideoFrame stFrame;
        ASSERT_TRUE(gst_video_frame_map(&stFrame, &stInfo, gst_sample_get_buffer(pSample), GST_MAP_READ));
        // The fake camera's Z plane: bytes 2 * cols onwards of each row.
        qxtest::FakeFrame stExpected;
        stExpected.iCols = static_cast<uint16_t>(iWidth);
        stExpected.iRows = static_cast<uint16_t>(iHeight);
        int iBad = 0;
        for (int y = 0; y < iHeight; ++y) {
            for (int x = 0; x < iWidth; ++x) {
                const int iByte = 2 * iWidth + 2 * x;
                const uint16_t v = static_cast<uint16_t>(stExpected.PixelByte(y, iByte) |
                                                         (stExpected.PixelByte(y, iByte + 1) << 8));
                iBad += Sample16(stFrame, x, y, 0) != v;
            }
        }
        EXPECT_EQ(iBad, 0) << iWidth << " x " << iHeight;
        gst_video_frame_unmap(&stFrame);
        gst_sample_unref(pSample);
        if (aSizes.size() >= 3 * kPerStep - 1 && aSizes.back().first == kSteps[2].iCols)
            break;
    }
    qxtest::KillProcess(iCamera);
    // In the order sent; the first frame of a larger size is lost to learning it.
    std::vector<std::pair<int, int>> aSeen;
    for (const auto& stSize : aSizes) {
        if (aSeen.empty() || aSeen.back() != stSize)
            aSeen.push_back(stSize);
    }
    ASSERT_EQ(aSeen.size(), 3u) << "sizes seen: " << aSizes.size();
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(aSeen[i], std::make_pair(int(kSteps[i].iCols), int(kSteps[i].iRows)));
    EXPECT_GE(aSizes.size(), static_cast<size_t>(3 * kPerStep - 1));
}

// Buffers carry the camera's frame counter and temperature, the host's
// receive time, and running timestamps in order.
TEST_F(QxSrcTest, BuffersCarryFrameMetaAndReceiveTimestamps)
{
    Pipeline clPipeline(std::string("qxsrc device=") + kDevice + " fps=50 ! appsink name=out sync=false");
    ASSERT_TRUE(clPipeline.Play()) << clPipeline.ParseError();
    guint iLastCounter = 0;
    GstClockTime iLastPts = 0;
    const guint64 iStartNs = static_cast<guint64>(g_get_real_time()) * 1000;
    for (int i = 0; i < 8; ++i) {
        GstSample* pSample = clPipeline.Pull(20000);
        ASSERT_NE(pSample, nullptr);
        GstBuffer* pBuffer = gst_sample_get_buffer(pSample);
        GstCustomMeta* pMeta = gst_buffer_get_custom_meta(pBuffer, "GstQxFrameMeta");
        ASSERT_NE(pMeta, nullptr);
        const GstStructure* pFields = gst_custom_meta_get_structure(pMeta);
        guint iCounter = 0;
        gint iTemperature = -1;
        guint64 iReceived = 0;
        ASSERT_TRUE(gst_structure_get_uint(pFields, "frame-counter", &iCounter));
        ASSERT_TRUE(gst_structure_get_int(pFields, "temperature", &iTemperature));
        ASSERT_TRUE(gst_structure_get_uint64(pFields, "receive-time", &iReceived));
        EXPECT_EQ(iTemperature, 0); // the emulator reports 0
        EXPECT_GE(iReceived + 1000000000ull, iStartNs);
        EXPECT_LE(iReceived, static_cast<guint64>(g_get_real_time()) * 1000 + 1000000);
        ASSERT_TRUE(GST_BUFFER_PTS_IS_VALID(pBuffer));
        EXPECT_EQ(GST_BUFFER_DURATION(pBuffer), GST_SECOND / 50);
        EXPECT_EQ(GST_BUFFER_OFFSET(pBuffer), static_cast<guint64>(i));
        if (i > 0) {
            EXPECT_GT(iCounter, iLastCounter);
            EXPECT_GT(GST_BUFFER_PTS(pBuffer), iLastPts);
        }
        iLastCounter = iCounter;
        iLastPts = GST_BUFFER_PTS(pBuffer);
        gst_sample_unref(pSample);
    }
}

TEST_F(QxSrcTest, RefusedSettingsEndWithAnError)
{
    const char* aszSettings[] = {
        "device=127.0.0.2:1389",   // nobody listens there
        "device=nosuchserial",     // no camera of that serial number
        "device=99",               // fewer cameras than that
        "window=1,2,3",            // not four numbers
        "window=2000,0,10,10",     // nothing of the frame inside
    };
    for (const char* szSetting : aszSettings) {
        SCOPED_TRACE(szSetting);
        Pipeline clPipeline(std::string("qxsrc ") + szSetting + " ! fakesink");
        ASSERT_EQ(clPipeline.ParseError(), "");
        gst_element_set_state(clPipeline.Get(), GST_STATE_PLAYING);
        GstMessage* pMessage = clPipeline.WaitErrorOrEos(30000);
        ASSERT_NE(pMessage, nullptr) << "neither error nor end";
        EXPECT_EQ(GST_MESSAGE_TYPE(pMessage), GST_MESSAGE_ERROR);
        gst_message_unref(pMessage);
    }
}

// The camera dies mid-stream: the pipeline ends with an error within its
// timeout (plus one library wait and room for a loaded machine), not a hang.
TEST_F(QxSrcTest, KilledCameraEndsThePipelineWithAnError)
{
    const int kTimeoutMs = 1500;
    Pipeline clPipeline(std::string("qxsrc device=") + kDevice +
                        " timeout-ms=" + std::to_string(kTimeoutMs) + " ! appsink name=out sync=false");
    ASSERT_TRUE(clPipeline.Play()) << clPipeline.ParseError();
    GstSample* pSample = clPipeline.Pull(20000);
    ASSERT_NE(pSample, nullptr);
    gst_sample_unref(pSample);

    m_clEmulator.Kill();
    const auto t0 = Clock::now();
    GstMessage* pMessage = clPipeline.WaitErrorOrEos(kTimeoutMs + 15000);
    const auto iMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    ASSERT_NE(pMessage, nullptr) << "the pipeline hangs after the camera died";
    ASSERT_EQ(GST_MESSAGE_TYPE(pMessage), GST_MESSAGE_ERROR);
    GError* pError = nullptr;
    gst_message_parse_error(pMessage, &pError, nullptr);
    EXPECT_TRUE(g_str_has_prefix(GST_OBJECT_NAME(GST_MESSAGE_SRC(pMessage)), "qxsrc")) << pError->message;
    g_error_free(pError);
    gst_message_unref(pMessage);
    // Frames queued before the camera died may still be delivered first.
    EXPECT_LT(iMs, kTimeoutMs + 6000);
    // The pipeline shuts down at once.
    const auto t1 = Clock::now();
    gst_element_set_state(clPipeline.Get(), GST_STATE_NULL);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t1).count(), 5000);
}

// With reconnection on, a camera that dies and comes back costs frames, not
// the pipeline: no error, and intact frames resume.
TEST_F(QxSrcTest, ReconnectResumesFramesWhenTheCameraReturns)
{
    Pipeline clPipeline(std::string("qxsrc device=") + kDevice +
                        " reconnect=200 timeout-ms=1000 ! appsink name=out sync=false");
    ASSERT_TRUE(clPipeline.Play()) << clPipeline.ParseError();
    GstSample* pSample = clPipeline.Pull(20000);
    ASSERT_NE(pSample, nullptr);
    gst_sample_unref(pSample);
    if (clPipeline.HasWarning("Reconnection is not available"))
        GTEST_SKIP() << "this library does not reconnect";

    m_clEmulator.Kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    while ((pSample = clPipeline.Pull(0)) != nullptr)
        gst_sample_unref(pSample); // frames from before the camera died
    ASSERT_TRUE(m_clEmulator.Start(QX_EMULATOR_PATH, 15000));

    pSample = clPipeline.Pull(60000);
    ASSERT_NE(pSample, nullptr) << "no frame after the camera came back";
    EXPECT_EQ(CountMismatches(pSample, "z", 0, 0), 0);
    gst_sample_unref(pSample);
    GstMessage* pMessage = clPipeline.WaitErrorOrEos(0);
    EXPECT_EQ(pMessage, nullptr) << "the outage ended the pipeline";
    if (pMessage)
        gst_message_unref(pMessage);
}

// End of stream (what gst-launch -e sends on Ctrl-C) stops a slow camera's
// stream promptly.
TEST_F(QxSrcTest, EndOfStreamStopsPromptly)
{
    const std::string sLog = m_sDir + "/eos.log";
    const pid_t iPid = Spawn({"gst-launch-1.0", "-e", "qxsrc", std::string("device=") + kDevice, "fps=1",
                              "timeout-ms=60000", "!", "fakesink"},
                             sLog);
    ASSERT_TRUE(WaitUntil([&] { return ReadText(sLog).find("PLAYING") != std::string::npos; }, 30000))
        << ReadText(sLog);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = Clock::now();
    EXPECT_EQ(Interrupt(iPid, 20000), 0) << ReadText(sLog);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 5000);
    EXPECT_NE(ReadText(sLog).find("EOS"), std::string::npos) << ReadText(sLog);
}

// ---------------------------------------------------------------------------
// To another host: a second namespace behind a veth pair
// ---------------------------------------------------------------------------

class QxSrcNetworkTest : public QxSrcTest {
protected:
    void SetUp() override
    {
        QxSrcTest::SetUp();
        if (HasFatalFailure())
            return;
        if (!m_clPeer.Create())
            GTEST_SKIP() << "no second network namespace and veth pair could be made (needs root and ip netns)";
    }
    void TearDown() override
    {
        m_clPeer.Destroy();
        QxSrcTest::TearDown();
    }

    // gst-launch inside the far namespace.
    pid_t SpawnOnPeer(const std::vector<std::string>& aPipeline, const std::string& szLog)
    {
        std::vector<std::string> aArgs = {"ip", "netns", "exec", m_clPeer.Name(), "gst-launch-1.0", "-q"};
        aArgs.insert(aArgs.end(), aPipeline.begin(), aPipeline.end());
        return Spawn(aArgs, szLog);
    }

    // Files prefix000, prefix001, ... the far side wrote: each must hold
    // exactly aExpected; returns how many there are.
    int CheckReceivedFrames(const char* szPrefix, const std::vector<uint8_t>& aExpected)
    {
        int iCount = 0;
        for (; FileExists(FramePath(m_sDir, szPrefix, iCount)); ++iCount) {
            EXPECT_TRUE(ReadBytes(FramePath(m_sDir, szPrefix, iCount)) == aExpected)
                << szPrefix << iCount << " differs from the frame sent";
        }
        return iCount;
    }

    VethPeerNamespace m_clPeer{20};
    const std::string m_sNear = "10.200.20.1";
    const std::string m_sFar = "10.200.20.2";
};

TEST_F(QxSrcNetworkTest, FramesCrossOverGdpAndTcp)
{
    const int kPort = 5710;
    const pid_t iSender = Spawn({"gst-launch-1.0", "-q", "qxsrc", std::string("device=") + kDevice, "fps=20",
                                 "num-buffers=60", "!", "gdppay", "!", "tcpserversink", "host=" + m_sNear,
                                 "port=" + std::to_string(kPort)},
                                m_sDir + "/send.log");
    ASSERT_TRUE(WaitUntil([&] { return qxtest::TcpPortListening(kPort); }, 30000)) << ReadText(m_sDir + "/send.log");
    const pid_t iReceiver = SpawnOnPeer({"tcpclientsrc", "host=" + m_sNear, "port=" + std::to_string(kPort), "!",
                                         "gdpdepay", "!", "multifilesink", "location=" + m_sDir + "/tcp%03d"},
                                        m_sDir + "/recv.log");
    EXPECT_EQ(WaitExit(iSender, 60000), 0) << ReadText(m_sDir + "/send.log");
    // The sender's end closes the connection: the receiver sees the stream end.
    EXPECT_EQ(WaitExit(iReceiver, 30000), 0) << ReadText(m_sDir + "/recv.log");
    EXPECT_GE(CheckReceivedFrames("tcp", PackedPlane('z', 0, 0, kCols, kRows)), 5);
}

TEST_F(QxSrcNetworkTest, FramesCrossOverRtpAndUdp)
{
    const int kPort = 5712;
    // Small frames: UDP loses datagrams when a loaded receiver falls behind,
    // and a frame with one lost datagram is dropped whole by the depayloader.
    const char* kWindow = "window=100,100,64,48";
    const pid_t iReceiver =
        SpawnOnPeer({"udpsrc", "address=" + m_sFar, "port=" + std::to_string(kPort),
                     "caps=application/x-rtp,media=application,clock-rate=90000,encoding-name=X-GST", "!",
                     "rtpgstdepay", "!", "multifilesink", "location=" + m_sDir + "/udp%03d"},
                    m_sDir + "/recv.log");
    ASSERT_TRUE(WaitUntil([&] { return UdpPortBound(kPort, iReceiver); }, 30000)) << ReadText(m_sDir + "/recv.log");
    const int iSent = GstLaunch({"qxsrc", std::string("device=") + kDevice, "fps=20", kWindow, "num-buffers=40",
                                 "!", "rtpgstpay", "!", "udpsink", "host=" + m_sFar, "port=" + std::to_string(kPort)},
                                60000);
    EXPECT_EQ(iSent, 0) << ReadText(m_sDir + "/launch.log");
    // Let the last datagrams arrive, then stop the receiver as Ctrl-C would.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Interrupt(iReceiver, 20000), 0) << ReadText(m_sDir + "/recv.log");
    EXPECT_GE(CheckReceivedFrames("udp", PackedPlane('z', 100, 100, 64, 48)), 20);
}

} // namespace
