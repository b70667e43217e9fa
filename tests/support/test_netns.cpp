// test_netns.cpp - network namespaces for tests.
#include "test_netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Gives tests real network interfaces away from the host's own network. Create first checks that
// the process already sits in a private namespace, then builds a second one and a veth pair
// through ip commands, judging each by its exit status. RunInside needs that namespace to exist:
// it forks a child into it and waits for a ready byte. Destroy does not know about such children,
// so the caller ends them with StopChild.
bool Run(const std::string& sCommand)
{
    return std::system((sCommand + " >/dev/null 2>&1").c_str()) == 0;
}

// The parent process of iPid, or -1.
pid_t ParentOf(pid_t iPid)
{
    FILE* pFile = std::fopen(("/proc/" + std::to_string(iPid) + "/stat").c_str(), "r");
    if (!pFile)
        return -1;
    char szLine[1024];
    const bool bRead = std::fgets(szLine, sizeof(szLine), pFile) != nullptr;
    std::fclose(pFile);
    // The command name in parentheses may hold spaces: the fields after the
    // last ')' are the state and then the parent.
    const char* pEnd = bRead ? std::strrchr(szLine, ')') : nullptr;
    int iParent = -1;
    char cState;
    // With "12 (a b) S 7" the scan starts after the parenthesis, reads S as the state and returns
    // 7.
    if (!pEnd || std::sscanf(pEnd + 1, " %c %d", &cState, &iParent) != 2)
        return -1;
    return iParent;
}

bool NetNamespaceOf(pid_t iPid, struct stat* o_pstStat)
{
    return stat(("/proc/" + std::to_string(iPid) + "/ns/net").c_str(), o_pstStat) == 0;
}

} // namespace

// Some ancestor runs in another network namespace: this one was made for the
// test (by netns_run.sh or by hand with unshare).
bool InPrivateNetNamespace()
{
    struct stat stSelf;
    if (!NetNamespaceOf(getpid(), &stSelf))
        return false;
    pid_t iPid = getppid();
    // Process 1 itself is not compared: a parent of 1, 0 or -1 ends the walk with false.
    for (int iDepth = 0; iPid > 1 && iDepth < 64; ++iDepth) {
        struct stat stAncestor;
        if (!NetNamespaceOf(iPid, &stAncestor))
            return false;
        // Inode and device number together identify a namespace.
        if (stAncestor.st_ino != stSelf.st_ino || stAncestor.st_dev != stSelf.st_dev)
            return true;
        iPid = ParentOf(iPid);
    }
    return false;
}

VethPeerNamespace::VethPeerNamespace(int iSubnet) : m_iSubnet(iSubnet)
{
    // The pid keeps test processes that run side by side apart. iSubnet is not part of the names,
    // so one process can have only one such namespace at a time.
    const std::string sId = std::to_string(getpid());
    m_sName = "qxtest" + sId;
    m_sLocalLink = "qxv" + sId;
}

VethPeerNamespace::~VethPeerNamespace()
{
    Destroy();
}

std::string VethPeerNamespace::PeerAddress() const
{
    return "10.200." + std::to_string(m_iSubnet) + ".2";
}

std::string VethPeerNamespace::LocalAddress() const
{
    return "10.200." + std::to_string(m_iSubnet) + ".1";
}

std::string VethPeerNamespace::BroadcastAddress() const
{
    return "10.200." + std::to_string(m_iSubnet) + ".255";
}

bool VethPeerNamespace::Create()
{
    if (!InPrivateNetNamespace())
        return false;
    const std::string sNet = "10.200." + std::to_string(m_iSubnet) + ".";
    const std::string sIn = "ip netns exec " + m_sName + " ";
    // Set before the links are made, so that Destroy also cleans up after a later step fails.
    m_bCreated = Run("ip netns add " + m_sName);
    if (!m_bCreated)
        return false;
    const bool bOk = Run("ip link add " + m_sLocalLink + " type veth peer name qxpeer netns " + m_sName) &&
                     Run("ip addr add " + sNet + "1/24 dev " + m_sLocalLink) &&
                     Run("ip link set " + m_sLocalLink + " up") && Run(sIn + "ip link set lo up") &&
                     Run(sIn + "ip addr add " + sNet + "2/24 dev qxpeer") && Run(sIn + "ip link set qxpeer up");
    if (!bOk)
        Destroy();
    return bOk;
}

void VethPeerNamespace::Destroy()
{
    if (!m_bCreated)
        return;
    // Removing the far namespace takes its end of the pair, and so the pair.
    Run("ip link del " + m_sLocalLink);
    Run("ip netns del " + m_sName);
    m_bCreated = false;
}

pid_t VethPeerNamespace::RunInside(const std::function<int(int hReadyFd)>& fFunction, int iReadyTimeoutMs)
{
    int aiPipe[2];
    if (pipe(aiPipe) != 0)
        return -1;
    const pid_t iPid = fork();
    if (iPid < 0) {
        close(aiPipe[0]);
        close(aiPipe[1]);
        return -1;
    }
    if (iPid == 0) {
        close(aiPipe[0]);
        const int hNs = open(("/var/run/netns/" + m_sName).c_str(), O_RDONLY | O_CLOEXEC);
        // Moves only the forked child; the parent stays in its own namespace.
        if (hNs < 0 || setns(hNs, CLONE_NEWNET) != 0)
            _exit(2);
        close(hNs);
        // _exit skips the exit handlers and the stdio buffers inherited from the test process.
        _exit(fFunction(aiPipe[1]));
    }
    // With this copy closed, a child that dies early ends the pipe: poll wakes, read returns 0,
    // and the wait is cut short.
    close(aiPipe[1]);
    pollfd stPoll = {aiPipe[0], POLLIN, 0};
    char cReady = 0;
    const bool bReady = poll(&stPoll, 1, iReadyTimeoutMs) == 1 && read(aiPipe[0], &cReady, 1) == 1;
    close(aiPipe[0]);
    if (!bReady) {
        StopChild(iPid);
        return -1;
    }
    return iPid;
}

void VethPeerNamespace::StopChild(pid_t iPid)
{
    // To kill, 0 would mean the whole process group and -1 every process it may signal.
    if (iPid <= 0)
        return;
    kill(iPid, SIGKILL);
    int iStatus = 0;
    waitpid(iPid, &iStatus, 0);
}
