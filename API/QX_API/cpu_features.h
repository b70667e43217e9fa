// cpu_features.h - which instruction sets the frame kernels may use.
#ifndef QX_CPU_FEATURES_H
#define QX_CPU_FEATURES_H

// True when the CPU runs AVX2 and the environment variable QX_DISABLE_AVX2 is
// unset or empty. The kernels' AVX2 and SSE2 paths give identical bytes; the
// variable lets the SSE2 paths be checked (and compared) on an AVX2 machine.
// Decided once per process.
bool CpuHasAvx2();

#endif // QX_CPU_FEATURES_H
