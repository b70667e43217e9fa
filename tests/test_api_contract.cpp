// The exported boundary: an exception thrown inside the library (here an
// allocation that fails) comes back as QX_Failure with an error line, never
// as an exception through the C interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "log_capture.h"
#include "qx_api.h"

namespace {

// Allocations of this thread still to succeed before one fails; -1: never.
thread_local int tiAllocationsBeforeFailure = -1;

void FailAllocationAfter(int iAllocations)
{
    tiAllocationsBeforeFailure = iAllocations;
}

} // namespace

void* operator new(std::size_t iSize)
{
    if (tiAllocationsBeforeFailure == 0) {
        tiAllocationsBeforeFailure = -1;
        throw std::bad_alloc();
    }
    if (tiAllocationsBeforeFailure > 0)
        --tiAllocationsBeforeFailure;
    if (void* p = std::malloc(iSize ? iSize : 1))
        return p;
    throw std::bad_alloc();
}

// The replaced operator new above takes its memory from malloc, so free is
// the matching release; GCC cannot see the pairing once both are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop

TEST(ApiBoundary, AllocationFailureBecomesFailureAndLogLine)
{
    ASSERT_EQ(QX_Init(), QX_Success);
    ASSERT_TRUE(qxtest::LogCapture::Install());
    char szPath[4][32];
    char* apszPaths[4] = {szPath[0], szPath[1], szPath[2], szPath[3]};
    int iCount = 4;

    QX_Result iResult = QX_Success;
    FailAllocationAfter(0); // the list of records that enumeration fills
    EXPECT_NO_THROW(iResult = QX_EnumDevices(apszPaths, 32, &iCount));
    FailAllocationAfter(-1);

    EXPECT_EQ(iResult, QX_Failure);
    EXPECT_EQ(qxtest::LogCapture::Count("QX_API QX_EnumDevices: Out of memory", 'E'), 1);
    // The library still works afterwards.
    char szVersion[64];
    int iLength = sizeof(szVersion);
    EXPECT_EQ(QX_ReadVersionString(szVersion, &iLength), QX_Success);
    EXPECT_EQ(QX_Exit(), QX_Success);
}
