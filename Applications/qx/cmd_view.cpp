// qx view: a live view of one or more cameras in a web browser.
//
// Frames go to the page as raw 16-bit planes; the page asks for the next one
// when it has drawn the last, and always gets the newest, so a slow browser
// never makes anything queue up.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <thread>

#include "commands.h"
#include "interrupt.h"
#include "qx_tool.h"
#include "view_capture.h"
#include "view_cloud.h"
#include "view_page.h"

namespace qx {

namespace {

// Serves a browser page and a small HTTP interface over one ViewCapture per device. RunView
// creates the captures, binds the port and blocks in the server loop, while a helper thread waits
// for an interrupt and stops the server. Handlers find a capture through the cam parameter, then
// read its status or newest frame or change its settings. They run on the server's worker threads
// and refer to the capture list by reference, so the list must not change until the server has
// returned.
struct ViewOptions {
    std::vector<std::string> aDevices;
    std::string sListen = "127.0.0.1:8080";
    int iFps = 0;
};

// Splits at the last colon: "localhost:8080" gives "localhost" and 8080. The outputs are written
// only on success.
bool SplitListen(const std::string& s, std::string* pHost, int* piPort)
{
    const size_t iColon = s.rfind(':');
    if (iColon == std::string::npos || iColon == 0)
        return false;
    char* pEnd = nullptr;
    const long iPort = strtol(s.c_str() + iColon + 1, &pEnd, 10);
    // *pEnd catches trailing text such as "80x". strtol clamps a number too large for long, so the
    // range test rejects that as well.
    if (*pEnd != 0 || iPort < 0 || iPort > 65535)
        return false;
    *pHost = s.substr(0, iColon);
    *piPort = int(iPort);
    return true;
}

// Frame body: frame number (u64), columns, rows (u16 each), 4 bytes zero,
// then the B, Z, X and Y planes (16-bit little-endian).
std::string FrameBody(const qxf::Frame& stFrame, uint64_t iNumber)
{
    const qxf::FrameView clView(stFrame);
    const size_t n = size_t(clView.Cols()) * clView.Rows();
    // Four planes of 2 bytes make 8 bytes per pixel: 4 columns by 3 rows give 16 + 96 = 112 bytes.
    // The zero fill also supplies the 4 zero bytes of the header.
    std::string s(16 + 8 * n, '\0');
    // memcpy keeps the host's byte order, so the little-endian layout relies on a little-endian
    // host.
    memcpy(&s[0], &iNumber, 8);
    const uint16_t aSize[2] = {uint16_t(clView.Cols()), uint16_t(clView.Rows())};
    memcpy(&s[8], aSize, 4);
    uint16_t* p = reinterpret_cast<uint16_t*>(&s[16]);
    const qxf::Plane aPlanes[4] = {qxf::Plane::B, qxf::Plane::Z, qxf::Plane::X, qxf::Plane::Y};
    // Plane by plane, and row by row within each. The order of aPlanes is the order in the body,
    // so changing it changes the format the page reads.
    for (int k = 0; k < 4; ++k)
        for (int r = 0; r < clView.Rows(); ++r)
            for (int c = 0; c < clView.Cols(); ++c)
                *p++ = clView.Raw(aPlanes[k], r, c);
    return s;
}

// Null for a missing, malformed or out-of-range index, which the handlers answer with 404. With
// two cameras "1" picks the second, while "2" and "1x" give null. The pointer is borrowed; the
// list keeps ownership.
ViewCapture* CameraOf(const httplib::Request& req, std::vector<std::unique_ptr<ViewCapture>>& aCaptures)
{
    if (!req.has_param("cam"))
        return nullptr;
    const std::string s = req.get_param_value("cam");
    char* pEnd = nullptr;
    const long i = strtol(s.c_str(), &pEnd, 10);
    return (*pEnd == 0 && i >= 0 && size_t(i) < aCaptures.size()) ? aCaptures[size_t(i)].get() : nullptr;
}

// The handlers outlive this call. Capturing the reference parameter by reference is valid because
// it refers to RunView's own list, not to something local here.
void AddRoutes(httplib::Server& clServer, std::vector<std::unique_ptr<ViewCapture>>& aCaptures)
{
    clServer.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(ViewPage(), "text/html; charset=utf-8");
    });
    // Served from the program itself: the page loads nothing from elsewhere.
    clServer.Get("/cloud.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(ViewCloudScript(), "text/javascript; charset=utf-8");
    });
    clServer.Get("/api/cameras", [&](const httplib::Request&, httplib::Response& res) {
        std::string s = "[";
        // The index sent here is the value the other routes expect as cam.
        for (size_t i = 0; i < aCaptures.size(); ++i)
            s += Format("%s{\"index\": %zu, \"device\": %s}", i ? ", " : "", i, JsonString(aCaptures[i]->Device()).c_str());
        res.set_content(s + "]", "application/json");
    });
    clServer.Get("/api/status", [&](const httplib::Request& req, httplib::Response& res) {
        ViewCapture* p = CameraOf(req, aCaptures);
        if (!p) {
            res.status = 404;
            return;
        }
        // One copy for the whole answer, rather than a call per field.
        const CaptureStatus st = p->Status();
        res.set_content(Format("{\"state\": %s, \"message\": %s, \"frames\": %llu, \"framecounter\": %u, \"rate\": %.2f, "
                               "\"dropped\": %llu, \"resyncs\": %llu, \"counter_gaps\": %llu}",
                               JsonString(st.sState).c_str(), JsonString(st.sMessage).c_str(),
                               static_cast<unsigned long long>(st.iFrames), st.iFrameCounter, st.dRate,
                               static_cast<unsigned long long>(st.iDropped),
                               static_cast<unsigned long long>(st.iResyncs),
                               static_cast<unsigned long long>(st.iCounterGaps)),
                        "application/json");
    });
    clServer.Get("/api/frame", [&](const httplib::Request& req, httplib::Response& res) {
        ViewCapture* p = CameraOf(req, aCaptures);
        if (!p) {
            res.status = 404;
            return;
        }
        // The number of the last frame the client has. A missing or non-numeric value gives 0.
        const uint64_t iAfter = req.has_param("after") ? strtoull(req.get_param_value("after").c_str(), nullptr, 10) : 0;
        uint64_t iNumber = 0;
        // A short wait for the next frame keeps the page from spinning.
        std::shared_ptr<const qxf::Frame> pFrame;
        // Asks before it sleeps, so a waiting frame goes out at once. Otherwise it tries 20 times,
        // 10 ms apart, about 200 ms in all, and an interrupt ends the wait early.
        for (int i = 0; i < 20 && !(pFrame = p->NewestAfter(iAfter, &iNumber)) && !Interrupted(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string sError;
        // The order matters: the pointer is tested before it is used, and the header is checked
        // before a FrameView reads the frame. 204 covers both no new frame and one that cannot be
        // shown.
        if (!pFrame || !qxf::CheckHeader(pFrame->stHeader, &sError) || !qxf::FrameView(*pFrame).Has(qxf::Plane::Z)) {
            res.status = 204;
            return;
        }
        res.set_content(FrameBody(*pFrame, iNumber), "application/octet-stream");
        // Keeps the browser from answering a repeated request from its cache.
        res.set_header("Cache-Control", "no-store");
    });
    clServer.Post("/api/control", [&](const httplib::Request& req, httplib::Response& res) {
        ViewCapture* p = CameraOf(req, aCaptures);
        if (!p) {
            res.status = 404;
            return;
        }
        // Each parameter is optional and takes effect at once, in the order run, fps, window. When
        // a later one is refused with 400, the earlier ones stay in force.
        if (req.has_param("run"))
            p->SetRunning(req.get_param_value("run") == "1");
        if (req.has_param("fps")) {
            const long iFps = strtol(req.get_param_value("fps").c_str(), nullptr, 10);
            // Text that is not a number parses as 0 and is refused here too.
            if (iFps < 1 || iFps > 1000) {
                res.status = 400;
                res.set_content("frame rate 1 to 1000", "text/plain");
                return;
            }
            p->SetFps(int(iFps));
        }
        if (req.has_param("window")) {
            int w[4] = {0, 0, 0, 0};
            const std::string s = req.get_param_value("window");
            // An empty value skips the parser and passes four zeros on to SetWindow.
            if (!s.empty() && !ParseWindow(s, w)) {
                res.status = 400;
                res.set_content("window x,y,w,h", "text/plain");
                return;
            }
            p->SetWindow(w[0], w[1], w[2], w[3]);
        }
        res.set_content("ok", "text/plain");
    });
    clServer.Get("/api/save", [&](const httplib::Request& req, httplib::Response& res) {
        ViewCapture* p = CameraOf(req, aCaptures);
        uint64_t iNumber = 0;
        // An unknown camera and one without a frame both end in the 404 below. The shared_ptr
        // keeps the frame alive during encoding, even if the capture moves on to newer ones.
        std::shared_ptr<const qxf::Frame> pFrame = p ? p->NewestAfter(0, &iNumber) : nullptr;
        if (!pFrame) {
            res.status = 404;
            res.set_content("no frame yet", "text/plain");
            return;
        }
        const bool bPly = req.has_param("fmt") && req.get_param_value("fmt") == "ply";
        std::string sBytes, sError;
        const bool bOk = bPly ? qxf::EncodePly(*pFrame, false, false, &sBytes, &sError)
                              : qxf::EncodePng(*pFrame, qxf::Plane::Z, &sBytes, &sError);
        if (!bOk) {
            res.status = 500;
            res.set_content(sError, "text/plain");
            return;
        }
        // Named after the camera's own counter, not iNumber: counter 57 gives frame_57.png.
        const std::string sName = Format("frame_%u.%s", pFrame->stHeader.framecounter, bPly ? "ply" : "png");
        res.set_header("Content-Disposition", "attachment; filename=\"" + sName + "\"");
        res.set_content(sBytes, bPly ? "application/octet-stream" : "image/png");
    });
}

int RunView(const ViewOptions& stOptions)
{
    std::string sHost;
    int iPort = 0;
    // The result needs no test: the option's check has accepted a given value, and the default has
    // the same form.
    SplitListen(stOptions.sListen, &sHost, &iPort);
    if (sHost == "0.0.0.0")
        fprintf(stderr, "qx: warning: listening on all addresses: anyone who reaches this host can watch and "
                        "start or stop the cameras\n");
    // Declared before the server, so that when a Failure unwinds, the server and its handlers go
    // first and the captures they refer to after.
    std::vector<std::unique_ptr<ViewCapture>> aCaptures;
    for (const std::string& sDevice : stOptions.aDevices) {
        aCaptures.push_back(std::make_unique<ViewCapture>(sDevice));
        // 0 means --fps was not given, and SetFps is then not called.
        if (stOptions.iFps > 0)
            aCaptures.back()->SetFps(stOptions.iFps);
    }
    httplib::Server clServer;
    AddRoutes(clServer, aCaptures);
    // Binding apart from listening lets a port in use fail here, before the address is announced.
    if (!clServer.bind_to_port(sHost.c_str(), iPort))
        throw Failure(Format("cannot listen on %s", stOptions.sListen.c_str()));
    fprintf(stderr, "qx view: open http://%s:%d/ in a browser (Ctrl-C ends)\n", sHost.c_str(), iPort);
    std::atomic<bool> bListening(true);
    // listen_after_bind blocks this thread, so another one has to call stop. It looks every 50 ms.
    std::thread clStopper([&] {
        while (bListening && !Interrupted())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        clServer.stop();
    });
    clServer.listen_after_bind();
    // If the server returns by itself, this ends the helper thread; without it the join would wait
    // for an interrupt.
    bListening = false;
    clStopper.join();
    // Only now, when no handler can still hold a pointer into the list.
    aCaptures.clear();
    return kExitOk;
}

}  // namespace

void AddView(CLI::App& clApp, Job* pJob)
{
    auto pOptions = std::make_shared<ViewOptions>();
    CLI::App* pCommand = clApp.add_subcommand("view", "live view of cameras in a web browser");
    pCommand->add_option("DEVICE", pOptions->aDevices, "host[:port], or indexes or serial numbers from qx ls")
        ->required();
    pCommand
        ->add_option("--listen", pOptions->sListen,
                     "address and port to serve on (default 127.0.0.1:8080; 0.0.0.0:PORT for every address)")
        ->check(CLI::Validator(
            [](std::string& s) {
                // Parsed just to test the form, and the parts are dropped. An empty string tells
                // CLI11 that the value is accepted.
                std::string h;
                int p;
                return SplitListen(s, &h, &p) ? std::string() : "expected ADDR:PORT";
            },
            "ADDR:PORT"));
    pCommand->add_option("--fps", pOptions->iFps, "frame rate to set on the cameras")->check(CLI::Range(1, 1000));
    pCommand->callback([pOptions, pJob] { *pJob = [pOptions] { return RunView(*pOptions); }; });
}

}  // namespace qx
