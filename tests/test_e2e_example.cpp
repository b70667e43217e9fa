// The capture example end to end: against the emulator's fifteen cameras it
// grabs 200 frames and stores the test pattern; without cameras it fails.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qx_api.h"
#include "test_netns.h"

namespace {

// The image size expected from the example; the header checks, the file size and the pattern
// formula all rest on it.
const int kCols = 640;
const int kRows = 480;
// Eight bytes per pixel are four 16-bit values, one per plane: 640 * 480 * 8 = 2457600 bytes.
const size_t kPixelBytes = size_t(kCols) * kRows * 8;

// Starts sProgram in sDir with standard output and error going to sOutput.
pid_t Spawn(const std::string& sProgram, const std::string& sDir, const std::string& sOutput)
{
    // The parent returns at once with the child's id, or with -1 when fork failed; all that
    // follows runs in the child.
    const pid_t iPid = fork();
    if (iPid != 0)
        return iPid;
    // Opened before chdir, so a relative sOutput would refer to the caller's directory and not to
    // sDir.
    const int hOut = open(sOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int hIn = open("/dev/null", O_RDONLY);
    // _exit and not exit, so the child does not flush buffers or run exit handlers copied from the
    // test process.
    if (hOut < 0 || hIn < 0 || chdir(sDir.c_str()) != 0)
        _exit(127);
    dup2(hIn, 0);
    // Both streams share one open file and its offset, so they append to each other instead of
    // overwriting.
    dup2(hOut, 1);
    dup2(hOut, 2);
    // execl returns only when it fails, and the parent then sees exit status 127.
    execl(sProgram.c_str(), sProgram.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

// Waits up to iTimeoutMs for the child to end; its exit status, or -1 after
// killing it when it did not end in time.
int WaitForExit(pid_t iPid, int iTimeoutMs)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    int iStatus = 0;
    // With WNOHANG, waitpid returns 0 as long as the child is still running.
    while (waitpid(iPid, &iStatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= tEnd) {
            kill(iPid, SIGKILL);
            // Collects the killed child, so it does not remain as a zombie.
            waitpid(iPid, &iStatus, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child ended by a signal also gives -1, so a crash cannot pass for an exit status.
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

// A file that cannot be opened gives an empty string, which then fails the caller's check of the
// content.
std::string ReadFile(const std::string& sPath)
{
    std::ifstream clFile(sPath, std::ios::binary);
    std::stringstream clText;
    clText << clFile.rdbuf();
    return clText.str();
}

// Local ports in the given state from /proc/net/tcp or /proc/net/udp.
std::set<int> PortsInState(const char* szTable, const char* szState)
{
    std::set<int> aPorts;
    std::ifstream clFile(szTable);
    std::string sLine;
    std::getline(clFile, sLine); // column titles
    while (std::getline(clFile, sLine)) {
        // The local address is the second field, with address and port in hex: "0100007F:0508"
        // stands for port 0x508 = 1288. The state is compared as text, so it needs the table's
        // two-digit, upper-case form.
        std::istringstream clFields(sLine);
        std::string sSlot, sLocal, sRemote, sState;
        clFields >> sSlot >> sLocal >> sRemote >> sState;
        const size_t iColon = sLocal.find(':');
        if (iColon != std::string::npos && sState == szState)
            aPorts.insert(static_cast<int>(std::stoul(sLocal.substr(iColon + 1), nullptr, 16)));
    }
    return aPorts;
}

// The emulator is up when it listens on UDP 1288 and every command port.
bool EmulatorListening()
{
    // "07" is how an unconnected UDP socket appears in this table; "0A" below is a listening TCP
    // socket.
    if (PortsInState("/proc/net/udp", "07").count(1288) == 0)
        return false;
    const std::set<int> aTcp = PortsInState("/proc/net/tcp", "0A");
    // Command ports go up in steps of two, from 1289 to 1317.
    for (int n = 0; n < 15; ++n) {
        if (aTcp.count(1289 + 2 * n) == 0)
            return false;
    }
    return true;
}

// The added newlines make it match whole lines only, also the very first one. A last line without
// a newline does not count.
bool HasLine(const std::string& sOutput, const std::string& sLine)
{
    return ("\n" + sOutput).find("\n" + sLine + "\n") != std::string::npos;
}

// The value the emulator's test pattern holds for plane p (B, Z, X, Y) at x, y.
int16_t PatternValue(int iPlane, int x, int y)
{
    // The first 16 columns hold the row number in every plane, so this comes before the choice of
    // plane.
    if (x < 16)
        return static_cast<int16_t>(y);
    // For x = 16 plane 2 holds (16 - 320) * 14 = -4256, for x = 639 it holds 4466; all planes stay
    // within 16 bits.
    switch (iPlane) {
    case 0: return static_cast<int16_t>(x);
    case 1: return static_cast<int16_t>(x + 2000);
    case 2: return static_cast<int16_t>((x - kCols / 2) * 14);
    default: return static_cast<int16_t>((y - kRows / 2) * 14);
    }
}

class ExampleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!InPrivateNetNamespace())
            GTEST_SKIP() << "starts the emulator and enumerates: run only in a network namespace of its own";
        char szTemplate[] = "/tmp/qx_example_XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_sDir = szTemplate;
    }

    void TearDown() override
    {
        // The check matters: the initial -1 passed to kill would signal every process this user
        // may signal. The emulator is stopped first because its output file lies in the directory
        // removed next.
        if (m_iEmulatorPid > 0) {
            kill(m_iEmulatorPid, SIGKILL);
            waitpid(m_iEmulatorPid, nullptr, 0);
        }
        // After a failure the directory stays, so the captured output and the image can be
        // examined.
        if (!m_sDir.empty() && !HasFailure())
            std::system(("rm -rf '" + m_sDir + "'").c_str());
        else if (!m_sDir.empty())
            std::printf("output kept in %s\n", m_sDir.c_str());
    }

    // Runs qx_example in the test's directory; its exit status and output.
    int RunExample(std::string* pOutput)
    {
        const std::string sOutput = m_sDir + "/qx_example.out";
        const pid_t iPid = Spawn(QX_EXAMPLE_PATH, m_sDir, sOutput);
        if (iPid < 0)
            return -1;
        // At most two minutes. -1 covers a failed start, a timeout and death by a signal.
        const int iStatus = WaitForExit(iPid, 120000);
        *pOutput = ReadFile(sOutput);
        return iStatus;
    }

    // Starts the emulator in the test's directory and waits (bounded) until
    // it listens.
    bool StartEmulator()
    {
        if (std::strlen(QX_EMULATOR_PATH) == 0) {
            ADD_FAILURE() << "the emulator is not built";
            return false;
        }
        // Stored in the member at once, so TearDown stops the emulator even if it never starts to
        // listen.
        m_iEmulatorPid = Spawn(QX_EMULATOR_PATH, m_sDir, m_sDir + "/qx_emulator.out");
        if (m_iEmulatorPid < 0)
            return false;
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!EmulatorListening() && std::chrono::steady_clock::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Asked again because the loop may have ended by the deadline as well as by success.
        if (!EmulatorListening()) {
            ADD_FAILURE() << "emulator not listening: " << ReadFile(m_sDir + "/qx_emulator.out");
            return false;
        }
        return true;
    }

    std::string m_sDir;
    pid_t m_iEmulatorPid = -1;
};

TEST_F(ExampleTest, WithoutCamerasItFails)
{
    std::string sOutput;
    // An exit status keeps only eight bits, so -1 from the program arrives as 255. That also sets
    // it apart from the -1 RunExample returns for its own failures.
    EXPECT_EQ(RunExample(&sOutput), 255);
    EXPECT_TRUE(HasLine(sOutput, "ERROR: No QX devices are found")) << sOutput;
    EXPECT_TRUE(HasLine(sOutput, "Some error occured")) << sOutput;
    struct stat stFile;
    // stat has to fail: no image file may be left behind.
    EXPECT_NE(stat((m_sDir + "/qx_example.3dd").c_str(), &stFile), 0);
}

TEST_F(ExampleTest, GrabsTwoHundredFramesFromTheEmulator)
{
    ASSERT_TRUE(StartEmulator());
    std::string sOutput;
    // On failure only the last 4000 characters are printed, where the cause is most likely to
    // stand.
    EXPECT_EQ(RunExample(&sOutput), 0) << sOutput.substr(sOutput.size() > 4000 ? sOutput.size() - 4000 : 0);
    EXPECT_TRUE(HasLine(sOutput, "Found 15 QX devices"));
    EXPECT_TRUE(HasLine(sOutput, "DeviceType: 2"));
    // Each search starts behind the previous hit, so the frames must appear in rising order. The
    // newline in the pattern keeps "Got frame 1" from matching "Got frame 10".
    size_t iSearchFrom = 0;
    for (int i = 0; i < 200; ++i) {
        const size_t iAt = sOutput.find("\nGot frame " + std::to_string(i) + "\n", iSearchFrom);
        ASSERT_NE(iAt, std::string::npos) << "frame " << i;
        // Moves on by one character only, because the newline that ends this line may also be the
        // one that begins the next match.
        iSearchFrom = iAt + 1;
    }
    EXPECT_NE(sOutput.find("\nALL DONE OK\n", iSearchFrom), std::string::npos);
    // Information messages come twice: on standard output and through the
    // callback, each callback line followed by an empty line.
    EXPECT_NE(sOutput.find("LOG CALLBACK: [I "), std::string::npos);
    EXPECT_NE(sOutput.find("QX_LL EnumDevices: found -> 127.0.0.2:1289\n\n"), std::string::npos);

    const std::string s3DD = ReadFile(m_sDir + "/qx_example.3dd");
    // Header and pixels exactly, with nothing after them.
    ASSERT_EQ(s3DD.size(), sizeof(QX_FRAME_HEADER) + kPixelBytes);
    QX_FRAME_HEADER stHeader;
    // Copied, not cast, because the string's buffer need not be aligned for the header type.
    std::memcpy(&stHeader, s3DD.data(), sizeof(stHeader));
    EXPECT_EQ(stHeader.version, 1);
    EXPECT_EQ(stHeader.bytesperpixel, 8);
    EXPECT_EQ(stHeader.nrows, kRows);
    EXPECT_EQ(stHeader.ncols, kCols);
    EXPECT_EQ(stHeader.mode, 25u);
    EXPECT_EQ(stHeader.reportedframerate, 40u);
    EXPECT_EQ(stHeader.format, 0x20D);
    EXPECT_EQ(stHeader.precision_b, 255);

    std::vector<int16_t> aPixels(kPixelBytes / 2);
    std::memcpy(aPixels.data(), s3DD.data() + sizeof(QX_FRAME_HEADER), kPixelBytes);
    int iWrong = 0;
    for (int y = 0; y < kRows; ++y) {
        for (int iPlane = 0; iPlane < 4; ++iPlane) {
            for (int x = 0; x < kCols; ++x) {
                // Planes are stored row by row: each row holds 640 values of plane 0, then of 1, 2
                // and 3. For y = 1, plane 2, x = 5 the index is 2560 + 1280 + 5 = 3845.
                const int16_t iValue = aPixels[size_t(y) * kCols * 4 + size_t(iPlane) * kCols + size_t(x)];
                // The counter rises only for wrong values, and only the first five are reported,
                // so a broken image does not flood the output.
                if (iValue != PatternValue(iPlane, x, y) && iWrong++ < 5)
                    ADD_FAILURE() << "plane " << iPlane << " x " << x << " y " << y << ": " << iValue;
            }
        }
    }
    EXPECT_EQ(iWrong, 0);
}

TEST_F(ExampleTest, AnUnwritableImageFileFailsAfterTheFrames)
{
    // A directory in the file's place: refused even to root.
    ASSERT_EQ(mkdir((m_sDir + "/qx_example.3dd").c_str(), 0755), 0);
    ASSERT_TRUE(StartEmulator());
    std::string sOutput;
    EXPECT_EQ(RunExample(&sOutput), 255);
    // Each search starts at the previous hit, which fixes the order: last frame, save error,
    // closing message.
    const size_t iLastFrame = sOutput.find("\nGot frame 199\n");
    ASSERT_NE(iLastFrame, std::string::npos);
    const size_t iError = sOutput.find("\nERROR: SaveImageAs3DD failed\n", iLastFrame);
    ASSERT_NE(iError, std::string::npos);
    EXPECT_NE(sOutput.find("\nSome error occured\n", iError), std::string::npos);
    // The failed save must also keep the success line from being printed.
    EXPECT_EQ(sOutput.find("ALL DONE OK"), std::string::npos);
}

} // namespace
