// qx_example.cpp - placeholder: prints the library version until the capture
// program lands.
#include <cstdio>

#include "qx_api.h"

int main()
{
    char szVersion[128];
    int iLength = sizeof(szVersion);
    if (QX_ReadVersionString(szVersion, &iLength) != QX_Success)
        return 1;
    std::printf("%s\n", szVersion);
    return 0;
}
