// Frames over DDS between two hosts: the cameras (emulator) and the
// publisher in one network namespace, qx_dds_echo in this one, joined by a
// veth pair, with multicast discovery between them. Fifteen cameras at
// 10 fps: every camera's depth images arrive with the emulator's pattern,
// none damaged, and no datagram is dropped for a full receive buffer. A
// publisher killed and started again is picked up by the running echo.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_netns.h"
#include "topic_stats.h"

namespace {

typedef std::chrono::steady_clock Clock;

const int kCameras = 15;
const int kSubnet = 93;
const int kCols = 640;
const int kRows = 480;

bool RunShell(const std::string& sCommand)
{
    return std::system((sCommand + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ReadFile(const std::string& sPath)
{
    std::ifstream clFile(sPath);
    std::stringstream clText;
    clText << clFile.rdbuf();
    return clText.str();
}

int CountOf(const std::string& sText, const std::string& sWhat)
{
    int iCount = 0;
    for (size_t iAt = sText.find(sWhat); iAt != std::string::npos; iAt = sText.find(sWhat, iAt + 1))
        ++iCount;
    return iCount;
}

// The digest of the depth image the emulator's test pattern gives: Z is the
// row number in the first 16 columns and column + 2000 elsewhere.
uint64_t ExpectedDepthDigest()
{
    std::vector<uint16_t> aDepth(size_t(kCols) * kRows);
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kCols; ++x)
            aDepth[size_t(y) * kCols + x] = static_cast<uint16_t>(x < 16 ? y : x + 2000);
    return qxdds::Digest(reinterpret_cast<const uint8_t*>(aDepth.data()), aDepth.size() * 2);
}

// "key=value" fields of the echo's summary line for sTopic.
std::map<std::string, std::string> SummaryOf(const std::string& sOutput, const std::string& sTopic)
{
    std::map<std::string, std::string> asFields;
    const size_t iAt = sOutput.find("summary " + sTopic + " ");
    if (iAt == std::string::npos)
        return asFields;
    std::istringstream clLine(sOutput.substr(iAt, sOutput.find('\n', iAt) - iAt));
    for (std::string sWord; clLine >> sWord;) {
        const size_t iEq = sWord.find('=');
        if (iEq != std::string::npos)
            asFields[sWord.substr(0, iEq)] = sWord.substr(iEq + 1);
    }
    return asFields;
}

long Field(const std::map<std::string, std::string>& asFields, const char* szName)
{
    auto it = asFields.find(szName);
    return it == asFields.end() ? -1 : std::strtol(it->second.c_str(), nullptr, 10);
}

// The newest interval line of every topic: writers seen and samples of the
// latest writer ("... writers 2  latest 17").
std::map<std::string, std::pair<long, long>> LatestCounts(const std::string& sOutput)
{
    std::map<std::string, std::pair<long, long>> aCounts;
    std::istringstream clText(sOutput);
    for (std::string sLine; std::getline(clText, sLine);) {
        const size_t iWriters = sLine.find("  writers ");
        const size_t iLatest = sLine.find("  latest ");
        if (sLine.compare(0, 4, "/qx/") != 0 || iWriters == std::string::npos || iLatest == std::string::npos)
            continue;
        aCounts[sLine.substr(0, sLine.find(' '))] = {std::strtol(sLine.c_str() + iWriters + 10, nullptr, 10),
                                                    std::strtol(sLine.c_str() + iLatest + 9, nullptr, 10)};
    }
    return aCounts;
}

// Topics whose newest line shows at least iWriters writers and iSamples
// samples of the latest one.
int TopicsAtLeast(const std::string& sOutput, long iWriters, long iSamples)
{
    int iCount = 0;
    for (const auto& stTopic : LatestCounts(sOutput))
        if (stTopic.second.first >= iWriters && stTopic.second.second >= iSamples)
            ++iCount;
    return iCount;
}

// A program run with its output in a file; killed with the test. The
// receiving end runs at a raised priority (bUrgent): the machine running
// the tests may be busy with other work, and a receive thread kept off the
// CPU for long lets any socket buffer overflow.
pid_t Spawn(const std::vector<std::string>& asArgs, const std::string& sOutput, bool bUrgent = false)
{
    const pid_t iPid = fork();
    if (iPid != 0)
        return iPid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (bUrgent)
        setpriority(PRIO_PROCESS, 0, -10);
    const int hOut = open(sOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(hOut, 1);
    dup2(hOut, 2);
    std::vector<char*> apArgs;
    for (const std::string& sArg : asArgs)
        apArgs.push_back(const_cast<char*>(sArg.c_str()));
    apArgs.push_back(nullptr);
    execv(apArgs[0], apArgs.data());
    _exit(127);
}

// Waits up to iMs for the process to end; its exit code, or -1 (then killed).
int WaitFor(pid_t iPid, int iMs)
{
    const auto tEnd = Clock::now() + std::chrono::milliseconds(iMs);
    int iStatus = 0;
    while (Clock::now() < tEnd) {
        if (waitpid(iPid, &iStatus, WNOHANG) == iPid)
            return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(iPid, SIGKILL);
    waitpid(iPid, &iStatus, 0);
    return -1;
}

class DdsHostsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(InPrivateNetNamespace()) << "the veth pair is made only in a network namespace of the test's own";
        m_sDir = "/tmp/qx_dds_hosts_" + std::to_string(getpid());
        ASSERT_TRUE(RunShell("mkdir -p " + m_sDir));
        m_pLink.reset(new VethPeerNamespace(kSubnet));
        if (!m_pLink->Create())
            GTEST_SKIP() << "no second network namespace and veth pair could be made (needs root and ip netns)";
        // DDS discovery is multicast: both ends need a route for it.
        ASSERT_TRUE(RunShell("ip link set " + m_pLink->LocalLink() + " multicast on"));
        ASSERT_TRUE(RunShell("ip route add 224.0.0.0/4 dev " + m_pLink->LocalLink()));
        ASSERT_TRUE(RunShell(InPeer("ip link set qxpeer multicast on")));
        ASSERT_TRUE(RunShell(InPeer("ip route add 224.0.0.0/4 dev qxpeer")));
        m_iEmulatorPid = m_pLink->RunInside(
            [this](int hReady) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                const int hNull = open("/dev/null", O_RDWR);
                dup2(hNull, 0);
                dup2(hNull, 1);
                dup2(hNull, 2);
                const char cReady = 1;
                if (write(hReady, &cReady, 1) != 1)
                    return 2;
                execl(QX_EMULATOR_PATH, QX_EMULATOR_PATH, static_cast<char*>(nullptr));
                return 127;
            },
            5000);
        ASSERT_GT(m_iEmulatorPid, 0);
        const auto t0 = Clock::now();
        while (CountOf(Output(InPeer("ss -Htln")), "LISTEN") < kCameras) {
            ASSERT_LT(Clock::now() - t0, std::chrono::seconds(20)) << "the emulator did not listen";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    void TearDown() override
    {
        StopPublisher();
        if (m_iEmulatorPid > 0)
            VethPeerNamespace::StopChild(m_iEmulatorPid);
        if (m_pLink)
            m_pLink->Destroy();
        if (!HasFailure())
            RunShell("rm -rf " + m_sDir);
    }

    std::string InPeer(const std::string& sCommand) const
    {
        return "ip netns exec " + m_pLink->Name() + " " + sCommand;
    }

    static std::string Output(const std::string& sCommand)
    {
        std::string sText;
        FILE* pPipe = popen((sCommand + " 2>&1").c_str(), "r");
        if (!pPipe)
            return sText;
        char acBuf[512];
        while (std::fgets(acBuf, sizeof(acBuf), pPipe))
            sText += acBuf;
        pclose(pPipe);
        return sText;
    }

    // qx_dds in the cameras' namespace, for all fifteen cameras at 10 fps.
    void StartPublisher(const std::string& sOutput)
    {
        std::vector<std::string> asArgs = {QX_DDS_PATH, "--fps", "10", "--status", "0", "--retry-ms", "500",
                                           // 92 MB/s of depth images, paced so that fifteen frames
                                           // arriving together are no burst beyond the buffers
                                           "--max-rate", "120",
                                           "--interface", m_pLink->PeerAddress()};
        for (int n = 0; n < kCameras; ++n)
            asArgs.push_back(m_pLink->PeerAddress() + ":" + std::to_string(1289 + 2 * n));
        m_iPublisherPid = m_pLink->RunInside(
            [asArgs, sOutput](int hReady) {
                const char cReady = 1;
                if (write(hReady, &cReady, 1) != 1)
                    return 2;
                close(hReady);
                const pid_t iPid = Spawn(asArgs, sOutput);
                int iStatus = 0;
                waitpid(iPid, &iStatus, 0);
                return 0;
            },
            5000);
        ASSERT_GT(m_iPublisherPid, 0);
    }

    // SIGKILL: the publisher dies the hard way, as a host losing power.
    void StopPublisher()
    {
        if (m_iPublisherPid > 0) {
            // The child in the far namespace waits for qx_dds; killing the
            // process group takes both.
            VethPeerNamespace::StopChild(m_iPublisherPid);
            m_iPublisherPid = -1;
        }
    }

    std::string m_sDir;
    std::unique_ptr<VethPeerNamespace> m_pLink;
    pid_t m_iEmulatorPid = -1;
    pid_t m_iPublisherPid = -1;
};

TEST_F(DdsHostsTest, FifteenCamerasAcrossHostsThenPublisherRestart)
{
    const std::string sEchoOut = m_sDir + "/echo.txt";
    const pid_t iEcho = Spawn({QX_DDS_ECHO_PATH, "--match", "depth", "--interval", "1", "--interface",
                               m_pLink->LocalAddress()},
                              sEchoOut, true);
    ASSERT_GT(iEcho, 0);
    StartPublisher(m_sDir + "/publisher1.txt");

    // Every camera's depth images flowing, then ten seconds of them.
    auto t0 = Clock::now();
    while (TopicsAtLeast(ReadFile(sEchoOut), 1, 1) < kCameras) {
        ASSERT_LT(Clock::now() - t0, std::chrono::seconds(120))
            << "echo:\n" << ReadFile(sEchoOut) << "publisher:\n" << ReadFile(m_sDir + "/publisher1.txt");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));

    StopPublisher();
    StartPublisher(m_sDir + "/publisher2.txt");
    // The restarted publisher's writers are new ones: wait until the echo
    // has had a few samples of each.
    t0 = Clock::now();
    while (TopicsAtLeast(ReadFile(sEchoOut), 2, 5) < kCameras) {
        ASSERT_LT(Clock::now() - t0, std::chrono::seconds(120))
            << "echo:\n" << ReadFile(sEchoOut) << "publisher:\n" << ReadFile(m_sDir + "/publisher2.txt");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    kill(iEcho, SIGINT);
    ASSERT_EQ(WaitFor(iEcho, 30000), 0);
    const std::string sOutput = ReadFile(sEchoOut);
    SCOPED_TRACE(sOutput);

    const uint64_t iExpected = ExpectedDepthDigest();
    char szExpected[17];
    std::snprintf(szExpected, sizeof(szExpected), "%016llx", static_cast<unsigned long long>(iExpected));
    for (int n = 0; n < kCameras; ++n) {
        const std::string sTopic = "/qx/em" + std::to_string(n) + "/depth/image_raw";
        const auto asFields = SummaryOf(sOutput, sTopic);
        ASSERT_FALSE(asFields.empty()) << sTopic << " never seen";
        EXPECT_EQ(Field(asFields, "malformed"), 0) << sTopic;
        EXPECT_EQ(Field(asFields, "digests"), 1) << sTopic << ": samples with other content arrived";
        EXPECT_EQ(asFields.at("digest"), szExpected) << sTopic << ": not the emulator's depth image";
        EXPECT_EQ(Field(asFields, "min"), kCols * kRows * 2) << sTopic;
        EXPECT_EQ(Field(asFields, "max"), kCols * kRows * 2) << sTopic;
        EXPECT_EQ(Field(asFields, "writers"), 2) << sTopic << ": the restarted publisher was not picked up";
        // Ten seconds at 10 fps before the restart; best effort on a loaded
        // machine may lose some, never most.
        EXPECT_GE(Field(asFields, "samples") - Field(asFields, "latest_writer_samples"), 50) << sTopic;
        EXPECT_GE(Field(asFields, "latest_writer_samples"), 5) << sTopic;
    }
    EXPECT_NE(sOutput.find("summary udp_receive_buffer_errors=0\n"), std::string::npos)
        << "datagrams dropped for a full receive buffer";
}

} // namespace
