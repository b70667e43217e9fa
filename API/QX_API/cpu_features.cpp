// cpu_features.cpp - which instruction sets the frame kernels may use.
#include "cpu_features.h"

#include <cstdlib>

namespace {

bool Avx2DisabledByEnvironment()
{
    const char* szDisable = std::getenv("QX_DISABLE_AVX2");
    return szDisable && *szDisable;
}

bool DetectAvx2()
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    return __builtin_cpu_supports("avx2") && !Avx2DisabledByEnvironment();
#else
    return false;
#endif
}

} // namespace

bool CpuHasAvx2()
{
    static const bool bHas = DetectAvx2();
    return bHas;
}
