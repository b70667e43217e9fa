// Discovery and the enumeration entry points, against stand-in cameras on
// the loopback network and on a second network behind a veth pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "discovery_responder.h"
#include "qx_api.h"
#include "qx_internal.h"
#include "qx_ll_discovery.h"
#include "test_netns.h"

namespace {

// ---------------------------------------------------------------------------
// Log capture: level letter and message of every log line.

std::mutex gLogMutex;
// Filled by CaptureLog on whichever thread logs, read by the test body, so each access holds
// gLogMutex. Messages are stored whole, with their closing newline.
std::vector<std::pair<char, std::string>> gLog;

// Handed to QX_SetLogging in SetUp. It keeps only the first character of the metadata, the level
// letter, and copies the message, so neither pointer has to outlive the call.
void CaptureLog(char* szMetadata, char* szMessage)
{
    std::lock_guard<std::mutex> clLock(gLogMutex);
    gLog.emplace_back(szMetadata[0], szMessage);
}

// Called right before the step under test, so that a line left by an earlier step or loop pass
// cannot satisfy a later check.
void ClearLog()
{
    std::lock_guard<std::mutex> clLock(gLogMutex);
    gLog.clear();
}

// Matches the level and the whole message, newline included; the same text at another level does
// not count. The search stops at the first hit, so it says nothing about how often a line was
// logged.
bool Logged(char cLevel, const std::string& sLine)
{
    std::lock_guard<std::mutex> clLock(gLogMutex);
    for (const auto& stEntry : gLog) {
        if (stEntry.first == cLevel && stEntry.second == sLine)
            return true;
    }
    return false;
}

// Looser than Logged: a part of the text at any level is enough. The tests use it where the rest
// of the line does not matter.
bool LoggedContaining(const std::string& sPart)
{
    std::lock_guard<std::mutex> clLock(gLogMutex);
    for (const auto& stEntry : gLog) {
        if (stEntry.second.find(sPart) != std::string::npos)
            return true;
    }
    return false;
}

const char* const kCameraIP = "10.0.0.5";

// iCode is the device-type code as sent, not the type reported later: code 20 ends up as
// iDeviceType 2, code 1 as 0.
Datagram Camera(uint32_t iCode, uint32_t iPort, const std::string& sSerial)
{
    return DiscoveryResponder::MakeReply(iCode, kCameraIP, iPort, sSerial);
}

// Every test enumerates from a fresh temporary directory, so an ignore file
// is only ever the test's own.
class DiscoveryTest : public ::testing::Test {
protected:
    // GoogleTest runs TearDown even after a skip or a failed assertion in here, so each step
    // leaves a state that TearDown can handle.
    void SetUp() override
    {
        if (!InPrivateNetNamespace())
            GTEST_SKIP() << "discovery broadcasts: run only in a network namespace of its own (tests/netns_run.sh)";
        // mkdtemp replaces the six X characters in place, which is why this is a writable array
        // and not a pointer to a literal.
        char szTemplate[] = "/tmp/qx_discovery_XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        // Set as soon as the directory exists: a non-empty m_sDir is what tells TearDown that
        // there is something to remove.
        m_sDir = szTemplate;
        // Must come before chdir, since TearDown needs the old directory to go back to.
        ASSERT_NE(getcwd(m_szOldDir, sizeof(m_szOldDir)), nullptr);
        ASSERT_EQ(chdir(m_sDir.c_str()), 0);
        ClearLog();
        ASSERT_EQ(QX_SetLogging(0x200F, nullptr, CaptureLog), QX_Success);
    }

    // Shuts the library down first, also after a skipped test, then undoes SetUp in reverse.
    void TearDown() override
    {
        QX_Exit();
        if (m_sDir.empty())
            return;
        // rmdir removes only empty directories, so the ignore file has to go first. In tests that
        // wrote none, remove simply fails and the result is not looked at.
        std::remove((m_sDir + "/" QX_LL_IGNORE_FILE).c_str());
        // Leaves the temporary directory before deleting it, so the next test does not start in a
        // directory that is gone.
        if (chdir(m_szOldDir) != 0)
            ADD_FAILURE() << "cannot return to " << m_szOldDir;
        rmdir(m_sDir.c_str());
    }

    // The name is relative, so the file lands in the directory SetUp changed to. Mode "wb"
    // truncates, so a second call replaces the earlier content, and it writes line ends exactly as
    // given.
    void WriteIgnoreFile(const std::string& sContent)
    {
        FILE* pFile = std::fopen(QX_LL_IGNORE_FILE, "wb");
        ASSERT_NE(pFile, nullptr);
        std::fwrite(sContent.data(), 1, sContent.size(), pFile);
        std::fclose(pFile);
    }

    // iNum goes in as the capacity and comes back as the number of records filled. The vector is
    // cut to that number, so callers can take its size as the device count.
    std::vector<QX_DEVICE_INFO> Enumerate(int iCapacity, QX_Result* pResult)
    {
        std::vector<QX_DEVICE_INFO> aInfo(static_cast<size_t>(iCapacity));
        int iNum = iCapacity;
        *pResult = QX_EnumDevices2(aInfo.data(), &iNum);
        aInfo.resize(static_cast<size_t>(iNum));
        return aInfo;
    }

    // Empty until SetUp has created the directory.
    std::string m_sDir;
    char m_szOldDir[4096] = {0};
};

// ---------------------------------------------------------------------------
// One datagram: accepted or dropped with its log line.

struct DatagramCase {
    // Shown through SCOPED_TRACE, so a failure inside the loop names its case.
    const char* szName;
    Datagram clData;
    // 'T' is expected for a wrong length, 'W' for the right length with wrong content.
    char cLevel;
    std::string sLine;
};

// Takes the datagram by value, so the caller's original stays valid for the next case. It
// overwrites and never grows: iOffset plus the size of aBytes must stay within clData. Offset 4
// with four bytes replaces bytes 4 to 7.
Datagram Changed(Datagram clData, size_t iOffset, const std::vector<uint8_t>& aBytes)
{
    std::memcpy(&clData[iOffset], aBytes.data(), aBytes.size());
    return clData;
}

// Calls ProcessDiscoveryReply directly, without a socket. Most cases start from one valid 36-byte
// reply and spoil a single property, so the log line can be tied to that property.
TEST_F(DiscoveryTest, InvalidDatagramsAreDroppedWithTheirLogLine)
{
    const Datagram clValid = DiscoveryResponder::MakeReply(20, "192.168.1.10", 1289, "em0");
    Datagram clLonger = clValid;
    clLonger.push_back(0);
    // Port and sender address are just the arguments passed below; nothing is received on port
    // 60000 here.
    const std::string sPrefix = "[____] QX_LL FindEthDevices: Got invalid UDP reply on port 60000 from (10.1.2.3) ";
    const std::string sBadData = sPrefix + "(ok length but invalid data)\n";
    // The fields are big-endian, so {0, 0, 0, 35} reads as 35, one less than the required 36,
    // while {36, 0, 0, 0} reads as 603979776. The size sits at offset 0, the magic at 4 and the
    // type code at 8.
    const std::vector<DatagramCase> aCases = {
        {"empty", Datagram(), 'T', sPrefix + "(invalid length 0, valid 36)\n"},
        {"35 bytes", Datagram(clValid.begin(), clValid.end() - 1), 'T', sPrefix + "(invalid length 35, valid 36)\n"},
        {"37 bytes", clLonger, 'T', sPrefix + "(invalid length 37, valid 36)\n"},
        {"4096 bytes", Datagram(4096, 0x41), 'T', sPrefix + "(invalid length 4096, valid 36)\n"},
        {"wrong magic", Changed(clValid, 4, {'Q', 'X', 'B', '4'}), 'W', sBadData},
        {"iSize 35", Changed(clValid, 0, {0, 0, 0, 35}), 'W', sBadData},
        {"iSize 36 little-endian", Changed(clValid, 0, {36, 0, 0, 0}), 'W', sBadData},
        {"device-type code 2", Changed(clValid, 8, {0, 0, 0, 2}), 'W', sBadData},
        {"device-type code 0", Changed(clValid, 8, {0, 0, 0, 0}), 'W', sBadData},
        {"device-type code 51", Changed(clValid, 8, {0, 0, 0, 51}), 'W', sBadData},
    };
    // inet_addr returns the address in network byte order, the form in which the function is given
    // the sender.
    const int iSender = static_cast<int>(inet_addr("10.1.2.3"));
    for (const DatagramCase& stCase : aCases) {
        SCOPED_TRACE(stCase.szName);
        ClearLog();
        // A new list for each case, so a size of 0 speaks for this datagram alone.
        C_EthDeviceList clList;
        // A heap copy of exactly the datagram's length lets ASan catch any
        // read past it.
        std::unique_ptr<char[]> pCopy(new char[stCase.clData.size() + 1]);
        // The data pointer of an empty vector may be null, and memcpy must not be given a null
        // pointer even for zero bytes. The function itself still gets a non-null buffer with
        // length 0.
        if (!stCase.clData.empty())
            std::memcpy(pCopy.get(), stCase.clData.data(), stCase.clData.size());
        EXPECT_FALSE(ProcessDiscoveryReply(&clList, pCopy.get(), static_cast<int>(stCase.clData.size()), iSender,
                                           60000));
        EXPECT_EQ(clList.Size(), 0);
        EXPECT_TRUE(Logged(stCase.cLevel, stCase.sLine));
    }
}

// Follows one reply through the whole path: accepted into the list, refused as a duplicate, then
// read back as a QX_DEVICE_INFO.
TEST_F(DiscoveryTest, ValidDatagramBecomesOneRecord)
{
    // 192.168.1.10 travels as the bytes 10, 1, 168, 192.
    const Datagram clReply = DiscoveryResponder::MakeReply(20, "192.168.1.10", 1289, "ABCDEFGHIJKLMNOP");
    // Checks the helper before the library: the address field starts at offset 12 with its last
    // octet first. If MakeReply used the other order, the checks below would fail for a misleading
    // reason.
    ASSERT_EQ(clReply[12], 10);
    ASSERT_EQ(clReply[15], 192);
    C_EthDeviceList clList;
    const char* pData = reinterpret_cast<const char*>(clReply.data());
    // Deliberately different from the address in the reply, so the path checked below can only
    // come from the payload.
    const int iSender = static_cast<int>(inet_addr("127.0.0.1"));
    EXPECT_TRUE(ProcessDiscoveryReply(&clList, pData, 36, iSender, 60000));
    // The bytes 10, 1, 168, 192 read as one big-endian number give 0x0a01a8c0, printed without its
    // leading zero. Type code 20 is logged as type 2.
    EXPECT_TRUE(Logged('T', "[____] QX_LL FindEthDevices: Scanning device IP: 0xa01a8c0, Port: 1289, Type: 2\n"));
    EXPECT_TRUE(Logged('T', "[____] QX_LL FindEthDevices: Got valid UDP reply on port 60000 from (192.168.1.10), "
                            "device listens on TCP port 1289\n"));

    // Needed because the first call has already logged the line whose absence is checked next.
    ClearLog();
    EXPECT_FALSE(ProcessDiscoveryReply(&clList, pData, 36, iSender, 60000)) << "the first reply of a camera wins";
    EXPECT_FALSE(LoggedContaining("Got valid UDP reply"));
    ASSERT_EQ(clList.Size(), 1);

    QX_DEVICE_INFO stInfo;
    // Filled with a non-zero byte, so the string comparisons pass only if the function writes the
    // terminators itself.
    std::memset(&stInfo, 0x55, sizeof(stInfo));
    ASSERT_TRUE(EthernetGetDeviceInfo(&clList, &stInfo, 0));
    EXPECT_STREQ(stInfo.szPath, "192.168.1.10:1289");
    EXPECT_STREQ(stInfo.szShortName, "192.168.1.10");
    // The serial was sent with 16 characters, A to P; 15 of them are kept, ending at O.
    EXPECT_STREQ(stInfo.szSerial, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(stInfo.iDeviceType, 2u);
    // With one record, 0 is the only valid index. Both the index one past the end and a negative
    // one must be refused.
    EXPECT_FALSE(EthernetGetDeviceInfo(&clList, &stInfo, 1));
    EXPECT_FALSE(EthernetGetDeviceInfo(&clList, &stInfo, -1));
}

// ---------------------------------------------------------------------------
// Whole enumerations against a stand-in camera on the loopback network.

TEST_F(DiscoveryTest, EveryCameraIsListedOnceInReplyOrder)
{
    DiscoveryResponder clCamera;
    Datagram clWrongMagic = Camera(20, 1301, "bad");
    // Offset 4 is the first byte of the magic; the length stays 36, so the reply gets past the
    // length check and fails on its content.
    clWrongMagic[4] = 'q';
    // Nine replies, six of them new cameras. The bad ones stand between good ones, so receiving
    // has to go on after a dropped datagram. The last repeats the address and port of the first
    // with another serial, which must not replace "em0".
    clCamera.SetReplies({Camera(1, 1289, "em0"), Camera(10, 1291, "em1"), Datagram(35, 0), Camera(20, 1293, "em2"),
                         Camera(30, 1295, "em3"), clWrongMagic, Camera(40, 1297, "em4"), Camera(50, 1299, "em5"),
                         Camera(1, 1289, "em0 again")});
    ASSERT_TRUE(clCamera.Start());

    QX_Result iResult;
    // Room for 40, far more than the six expected, so the capacity plays no part in the result.
    const std::vector<QX_DEVICE_INFO> aInfo = Enumerate(40, &iResult);
    EXPECT_EQ(iResult, QX_Success);
    ASSERT_EQ(aInfo.size(), 6u);
    // Ports, serials and type codes were chosen to follow the index. For i = 3 the record must
    // show port 1295, serial "em3" and type 3, made from code 30; a changed order would break all
    // three.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(aInfo[i].szPath, std::string(kCameraIP) + ":" + std::to_string(1289 + 2 * i));
        EXPECT_STREQ(aInfo[i].szShortName, kCameraIP);
        EXPECT_EQ(aInfo[i].szSerial, "em" + std::to_string(i));
        EXPECT_EQ(aInfo[i].iDeviceType, static_cast<uint32_t>(i));
        EXPECT_TRUE(Logged('I', std::string("[____] QX_LL EnumDevices: found -> ") + aInfo[i].szPath + "\n"));
    }
    EXPECT_GE(clCamera.RequestCount(), 1);
    // The port is asked of the responder, not assumed, because the library takes the first free
    // port it finds.
    EXPECT_TRUE(Logged('T', "[____] QX_LL FindEthDevices: Got invalid UDP reply on port " +
                                std::to_string(clCamera.LastReplyPort()) +
                                " from (127.0.0.1) (invalid length 35, valid 36)\n"));
    EXPECT_TRUE(LoggedContaining("(ok length but invalid data)"));
    EXPECT_TRUE(Logged('T', "[____] QX_LL SendBroadcastToAllInterfaces: Send enumerate broadcast on 127.255.255.255\n"));
}

// Three cameras for two places: the call reports QX_TOO_MANY_DEVICES but still delivers the first
// two. A caller must therefore not treat the array as empty on that result.
TEST_F(DiscoveryTest, MoreCamerasThanCapacityFillTheArray)
{
    DiscoveryResponder clCamera;
    clCamera.SetReplies({Camera(20, 1289, "em0"), Camera(20, 1291, "em1"), Camera(20, 1293, "em2")});
    ASSERT_TRUE(clCamera.Start());

    QX_Result iResult;
    const std::vector<QX_DEVICE_INFO> aInfo = Enumerate(2, &iResult);
    EXPECT_EQ(iResult, QX_TOO_MANY_DEVICES);
    ASSERT_EQ(aInfo.size(), 2u);
    EXPECT_STREQ(aInfo[0].szPath, "10.0.0.5:1289");
    EXPECT_STREQ(aInfo[1].szPath, "10.0.0.5:1291");
    // The third camera is logged as found although it has no place in the array.
    EXPECT_TRUE(Logged('I', "[____] QX_LL EnumDevices: found -> 10.0.0.5:1293\n"));
}

// No responder is started. An empty network counts as success with zero devices, not as an error.
TEST_F(DiscoveryTest, NothingAnsweringGivesNoDeviceAfterAboutOneSecond)
{
    // steady_clock is not moved by changes to the system time, which could otherwise falsify the
    // measured wait.
    const auto tStart = std::chrono::steady_clock::now();
    QX_Result iResult;
    const std::vector<QX_DEVICE_INFO> aInfo = Enumerate(4, &iResult);
    const auto iMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
    EXPECT_EQ(iResult, QX_Success);
    EXPECT_TRUE(aInfo.empty());
    // The lower bound shows that the call waits its full second before giving up; the upper one
    // leaves slack for a busy machine.
    EXPECT_GE(iMs, 1000);
    EXPECT_LT(iMs, 3000);
    EXPECT_TRUE(Logged('I', "[____] QX_LL FindEthDevices: Send enumeration broadcast, expecting UDP reply on port "
                            "60000\n"));
}

// Occupies the first three reply ports, so the search has to move on to 60003.
TEST_F(DiscoveryTest, RepliesArriveOnTheFirstFreePort)
{
    std::vector<int> aTaken;
    // The zeroed address is INADDR_ANY, so each port is taken on all local addresses. The sockets
    // go into aTaken because they have to stay open during the enumeration.
    for (int iPort = 60000; iPort <= 60002; ++iPort) {
        const int hSock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in stAddr;
        std::memset(&stAddr, 0, sizeof(stAddr));
        stAddr.sin_family = AF_INET;
        stAddr.sin_port = htons(static_cast<uint16_t>(iPort));
        ASSERT_EQ(bind(hSock, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)), 0);
        aTaken.push_back(hSock);
    }
    DiscoveryResponder clCamera;
    clCamera.SetReplies({Camera(20, 1289, "em0")});
    ASSERT_TRUE(clCamera.Start());

    QX_Result iResult;
    const std::vector<QX_DEVICE_INFO> aInfo = Enumerate(4, &iResult);
    // Released only now: closing them earlier would free the ports the library is meant to find
    // taken.
    for (int hSock : aTaken)
        close(hSock);
    EXPECT_EQ(iResult, QX_Success);
    EXPECT_EQ(aInfo.size(), 1u);
    // The port as the camera saw it, which proves that the request really came from the port named
    // in the log.
    EXPECT_EQ(clCamera.LastReplyPort(), 60003);
    EXPECT_TRUE(Logged('I', "[____] QX_LL FindEthDevices: Send enumeration broadcast, expecting UDP reply on port "
                            "60003\n"));
}

// ---------------------------------------------------------------------------
// The ignore file.

struct IgnoreCase {
    const char* szName;
    // Written to the file byte for byte, including whatever line end the case is about.
    std::string sContent;
    // True when the loopback broadcast must be held back, which means no request at the camera and
    // no device in the result.
    bool bIgnored;
};

std::string Lines(int iCount)
{
    std::string sLines;
    for (int i = 0; i < iCount; ++i)
        sLines += "10.99." + std::to_string(i) + ".255\n";
    return sLines;
}

TEST_F(DiscoveryTest, IgnoreFileKeepsTheBroadcastOffANetwork)
{
    const std::vector<IgnoreCase> aCases = {
        {"no line end", "127.255.255.255", true},
        {"line end", "127.255.255.255\n", true},
        {"CR LF line end", "127.255.255.255\r\n", true},
        {"16th line", Lines(15) + "127.255.255.255\n", true},
        {"17th line", Lines(16) + "127.255.255.255\n", false},
        {"exact text only", "127.255.255.25\n127.255.255.255 \n", false},
    };
    // One responder serves all cases, so its request count keeps growing and has to be compared
    // with the value before each enumeration.
    DiscoveryResponder clCamera;
    clCamera.SetReplies({Camera(20, 1289, "em0")});
    ASSERT_TRUE(clCamera.Start());
    for (const IgnoreCase& stCase : aCases) {
        SCOPED_TRACE(stCase.szName);
        // Rewritten in every pass while the library stays initialised, so the file has to be read
        // anew for each enumeration.
        WriteIgnoreFile(stCase.sContent);
        ClearLog();
        const int iRequestsBefore = clCamera.RequestCount();
        QX_Result iResult;
        const std::vector<QX_DEVICE_INFO> aInfo = Enumerate(4, &iResult);
        EXPECT_EQ(iResult, QX_Success);
        EXPECT_EQ(aInfo.size(), stCase.bIgnored ? 0u : 1u);
        // Compares two truth values: the count must stand still when the network is ignored and
        // must rise when it is not.
        EXPECT_EQ(clCamera.RequestCount() == iRequestsBefore, stCase.bIgnored);
        EXPECT_EQ(Logged('T', "[____] QX_LL SendBroadcastToAllInterfaces: Ignoring enumerate broadcast on "
                              "127.255.255.255\n"),
                  stCase.bIgnored);
        // Expected in all cases, since it reports that the file was found and not that an entry
        // matched.
        EXPECT_TRUE(Logged('I', "[____] QX_LL SendBroadcastToAllInterfaces: Using found file "
                                "\"./qx_enum_eth_ignore.txt\" to ignore broadcasts on given interfaces\n"));
    }
}

TEST_F(DiscoveryTest, IgnoreFileSplitsLongLines)
{
    // 127 characters fill an entry; the rest of the line is the next entry.
    WriteIgnoreFile(std::string(127, 'x') + "127.255.255.255\n");
    char aszEntries[QX_LL_MAX_IGNORE_NETWORKS][QX_LL_IGNORE_ENTRY_SIZE];
    // One line in the file, two entries in the array.
    ASSERT_EQ(ReadIgnoreNetworks(aszEntries, QX_LL_MAX_IGNORE_NETWORKS), 2);
    EXPECT_EQ(std::string(aszEntries[0]), std::string(127, 'x'));
    char szNetwork[] = "127.255.255.255";
    // The count limits the search. With 2 the address in the second entry is found; with 1 only
    // the row of x is compared, although the second entry is still in the array.
    EXPECT_TRUE(IsIgnoreNetwork(aszEntries, 2, szNetwork));
    EXPECT_FALSE(IsIgnoreNetwork(aszEntries, 1, szNetwork));
}

// ---------------------------------------------------------------------------
// Entry points: argument checks and the path-only form.

TEST_F(DiscoveryTest, ArgumentErrorsComeBeforeAnyBroadcast)
{
    // Runs only to count requests; the test ends by checking that none arrived.
    DiscoveryResponder clCamera;
    clCamera.SetReplies({Camera(20, 1289, "em0")});
    ASSERT_TRUE(clCamera.Start());
    QX_Exit(); // the path-only form checks before initialising

    char acPath[64];
    char* apPaths[1] = {acPath};
    QX_DEVICE_INFO stInfo;
    char szShort[32];
    char szPath[] = "10.0.0.5:1289";
    // Each case gets a pointer to its own count, so the loop can check afterwards that a refused
    // call left it unchanged.
    struct Call {
        const char* szName;
        int iNum;
        std::function<QX_Result(int*)> fCall;
    };
    // The numbers lie just outside the accepted ranges: 0 and 257 around a count of 1 to 256, path
    // length 23 where 24 is accepted, name length 15 where 16 is accepted. The other tests below
    // use 256, 24 and 16 successfully.
    const std::vector<Call> aCalls = {
        {"EnumDevices null paths", 1, [&](int* p) { return QX_EnumDevices(nullptr, 64, p); }},
        {"EnumDevices null count", 1, [&](int*) { return QX_EnumDevices(apPaths, 64, nullptr); }},
        {"EnumDevices count 0", 0, [&](int* p) { return QX_EnumDevices(apPaths, 64, p); }},
        {"EnumDevices count 257", 257, [&](int* p) { return QX_EnumDevices(apPaths, 64, p); }},
        {"EnumDevices path length 23", 1, [&](int* p) { return QX_EnumDevices(apPaths, 23, p); }},
        {"EnumDevices2 null array", 1, [&](int* p) { return QX_EnumDevices2(nullptr, p); }},
        {"EnumDevices2 null count", 1, [&](int*) { return QX_EnumDevices2(&stInfo, nullptr); }},
        {"EnumDevices2 count 0", 0, [&](int* p) { return QX_EnumDevices2(&stInfo, p); }},
        {"GetSimpleDeviceName null path", 0, [&](int*) { return QX_GetSimpleDeviceName(nullptr, szShort, 32); }},
        {"GetSimpleDeviceName null name", 0, [&](int*) { return QX_GetSimpleDeviceName(szPath, nullptr, 32); }},
        {"GetSimpleDeviceName length 15", 0, [&](int*) { return QX_GetSimpleDeviceName(szPath, szShort, 15); }},
    };
    for (const Call& stCall : aCalls) {
        SCOPED_TRACE(stCall.szName);
        int iNum = stCall.iNum;
        EXPECT_EQ(stCall.fCall(&iNum), QX_BAD_PARAMETERS);
        EXPECT_EQ(iNum, stCall.iNum);
    }
    EXPECT_FALSE(gbIsInitialized.load());
    // A request would reach the responder's thread with some delay, so a count read at once could
    // be 0 even after a broadcast.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(clCamera.RequestCount(), 0);
}

TEST_F(DiscoveryTest, SimpleDeviceNameCutsThePort)
{
    QX_Exit(); // needs no initialisation
    struct NameCase {
        const char* szPath;
        int iLen;
        const char* szExpected;
    };
    const NameCase aCases[] = {
        {"192.168.1.10:1289", 32, "192.168.1.10"},
        {"192.168.1.10", 32, "192.168.1.10"},
        {"192.168.1.10:1289:77", 16, "192.168.1.10"}, // first 15 characters, cut at their last colon
        {"abcdefghijklmnopqrstuvwxyz", 16, "abcdefghijklmno"},
    };
    for (const NameCase& stCase : aCases) {
        SCOPED_TRACE(stCase.szPath);
        // No zero byte in the buffer beforehand, so the comparison depends on the terminator the
        // function writes. The buffer has exactly iLen bytes.
        std::vector<char> acName(static_cast<size_t>(stCase.iLen), '#');
        std::string sPath = stCase.szPath;
        EXPECT_EQ(QX_GetSimpleDeviceName(&sPath[0], acName.data(), stCase.iLen), QX_Success);
        EXPECT_STREQ(acName.data(), stCase.szExpected);
    }
}

TEST_F(DiscoveryTest, EnumDevicesCutsLongPaths)
{
    DiscoveryResponder clCamera;
    // Longest address and a ten-digit port: 15 + 1 + 10 = 26 characters, more than a 24-byte
    // buffer can hold.
    clCamera.SetReplies({DiscoveryResponder::MakeReply(20, "255.255.255.255", 2000000000u, "long"),
                         Camera(20, 1289, "em0")});
    ASSERT_TRUE(clCamera.Start());
    QX_Exit(); // the path-only form initialises on demand

    const int iMaxLen = 24;
    // As many buffers as the largest accepted count. apPaths points into their storage, so
    // aBuffers must not be resized after the pointers are taken.
    std::vector<std::vector<char>> aBuffers(256, std::vector<char>(iMaxLen, '#'));
    std::vector<char*> apPaths;
    for (auto& clBuffer : aBuffers)
        apPaths.push_back(clBuffer.data());
    int iNum = 256;
    EXPECT_EQ(QX_EnumDevices(apPaths.data(), iMaxLen, &iNum), QX_Success);
    ASSERT_EQ(iNum, 2);
    EXPECT_STREQ(apPaths[0], "255.255.255.255:2000000"); // 26 characters cut to 23
    EXPECT_STREQ(apPaths[1], "10.0.0.5:1289");
    // Buffers past the returned count must stay untouched.
    EXPECT_EQ(aBuffers[2][0], '#');
}

// ---------------------------------------------------------------------------
// A camera on a second network, behind a veth pair.

TEST_F(DiscoveryTest, CameraOnASecondNetworkAndItsIgnoreLine)
{
    // Declared before the child's guard below, so it is destroyed after it: the child is stopped
    // first, then the namespace object goes.
    VethPeerNamespace clFar(7);
    ASSERT_TRUE(clFar.Create()) << "cannot create the namespace " << clFar.Name() << " and its veth pair";
    const Datagram clFarCamera = DiscoveryResponder::MakeReply(30, clFar.PeerAddress().c_str(), 1289, "far0");
    // The far camera first, while this process has no other thread.
    const pid_t iFarPid = clFar.RunInside(
        [&](int hReady) {
            // Runs in the child process. It binds before writing the ready byte, so once RunInside
            // returns, a broadcast cannot arrive too early for the far camera. Any byte other than
            // '1' means the port could not be bound.
            DiscoveryResponder clResponder;
            const char cOk = clResponder.Bind(1288) ? '1' : '0';
            clResponder.SetReplies({clFarCamera});
            if (write(hReady, &cOk, 1) != 1 || cOk != '1')
                return 3;
            clResponder.ServeFor(60000);
            return 0;
        },
        5000);
    ASSERT_GT(iFarPid, 0) << "the far camera did not start";
    // Used only for its deleter, which stops the child on every way out of the test, including the
    // early return of a failed ASSERT.
    std::unique_ptr<pid_t, void (*)(pid_t*)> pStopFar(new pid_t(iFarPid), [](pid_t* p) {
        VethPeerNamespace::StopChild(*p);
        delete p;
    });

    // Started after the child was created, because Start brings in a second thread.
    DiscoveryResponder clNear;
    clNear.SetReplies({Camera(20, 1289, "near0")});
    ASSERT_TRUE(clNear.Start());

    const std::string sFarPath = clFar.PeerAddress() + ":1289";
    const std::string sBroadcast = clFar.BroadcastAddress();
    // The first pass names a network that does not exist here, so both cameras must be found; it
    // proves the far one can be reached. Only then does its absence in the second pass mean that
    // the ignore line worked.
    for (bool bIgnore : {false, true}) {
        SCOPED_TRACE(bIgnore ? "ignored" : "not ignored");
        WriteIgnoreFile(bIgnore ? sBroadcast + "\n" : std::string("192.0.2.255\n"));
        ClearLog();
        QX_Result iResult;
        const std::vector<QX_DEVICE_INFO> aInfo = Enumerate(8, &iResult);
        EXPECT_EQ(iResult, QX_Success);
        // Copied into strings so that std::find compares text and not pointers. The search makes
        // the test independent of which camera answers first.
        std::vector<std::string> aPaths;
        for (const QX_DEVICE_INFO& stInfo : aInfo)
            aPaths.push_back(stInfo.szPath);
        const bool bFarFound = std::find(aPaths.begin(), aPaths.end(), sFarPath) != aPaths.end();
        const bool bNearFound = std::find(aPaths.begin(), aPaths.end(), "10.0.0.5:1289") != aPaths.end();
        EXPECT_EQ(bFarFound, !bIgnore);
        EXPECT_TRUE(bNearFound) << "the loopback network is not affected";
        // Also catches a camera listed twice or an unexpected extra one.
        EXPECT_EQ(aPaths.size(), bIgnore ? 1u : 2u);
        const std::string sVerb = bIgnore ? "Ignoring" : "Send";
        EXPECT_TRUE(Logged('T', "[____] QX_LL SendBroadcastToAllInterfaces: " + sVerb + " enumerate broadcast on " +
                                    sBroadcast + "\n"));
        // Only the far record is looked at, so the body does nothing in the ignored pass. Type
        // code 30 must arrive as type 3.
        for (const QX_DEVICE_INFO& stInfo : aInfo) {
            if (sFarPath == stInfo.szPath) {
                EXPECT_EQ(stInfo.iDeviceType, 3u);
                EXPECT_STREQ(stInfo.szSerial, "far0");
            }
        }
    }
}

} // namespace
