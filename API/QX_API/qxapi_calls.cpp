// qxapi_calls.cpp - the calls in flight through the exported interface and
// the shutdown that waits for them.
#include "qxapi_calls.h"

#include "common.h"
#include "qx_internal.h"

namespace {

struct S_Calls {
    C_Mutex clMutex;
    C_Condition clLastCallLeft;
    int iInFlight GUARDED_BY(clMutex) = 0;
    bool bShuttingDown GUARDED_BY(clMutex) = false;
};

// Never destroyed: a call may race with the end of the process, and this is
// the one lock that outlives every initialisation and shutdown.
S_Calls& Calls()
{
    static S_Calls* pCalls = new S_Calls();
    return *pCalls;
}

// Exported functions call each other (QX_Open uses QX_IOCtl, QX_Exit closes
// frame channels): a call made from inside a call rides on the outer one and
// is neither counted nor refused, or a shutdown would wait for itself.
thread_local int tiCallDepth = 0;

} // namespace

C_ApiCall::C_ApiCall(E_Init eInit) : m_bAdmitted(false), m_bNested(false), m_bCounted(false)
{
    if (tiCallDepth > 0) {
        ++tiCallDepth;
        m_bNested = true;
        m_bAdmitted = gbIsInitialized;
        return;
    }
    S_Calls& stCalls = Calls();
    C_MutexLock lock(&stCalls.clMutex);
    if (stCalls.bShuttingDown)
        return;
    if (!gbIsInitialized && (eInit == REQUIRE_INIT || !EnsureInitialized()))
        return;
    ++stCalls.iInFlight;
    ++tiCallDepth;
    m_bAdmitted = true;
    m_bCounted = true;
}

C_ApiCall::~C_ApiCall()
{
    if (m_bNested)
        --tiCallDepth;
    if (!m_bCounted)
        return;
    --tiCallDepth;
    S_Calls& stCalls = Calls();
    C_MutexLock lock(&stCalls.clMutex);
    if (--stCalls.iInFlight == 0)
        stCalls.clLastCallLeft.SignalAll();
}

bool ApiShutdownBegin()
{
    S_Calls& stCalls = Calls();
    C_MutexLock lock(&stCalls.clMutex);
    if (!gbIsInitialized || stCalls.bShuttingDown)
        return false;
    stCalls.bShuttingDown = true;
    ++tiCallDepth;
    return true;
}

void ApiWaitForCallsInFlight()
{
    S_Calls& stCalls = Calls();
    C_MutexLock lock(&stCalls.clMutex);
    while (stCalls.iInFlight > 0)
        stCalls.clLastCallLeft.Wait(&stCalls.clMutex, -1);
}

void ApiShutdownEnd()
{
    S_Calls& stCalls = Calls();
    C_MutexLock lock(&stCalls.clMutex);
    stCalls.bShuttingDown = false;
    --tiCallDepth;
}
