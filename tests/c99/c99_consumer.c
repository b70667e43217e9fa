/* Built as strict C99: the public header must compile as C, and a C program
 * links against the shared library and calls it. */
#include <stdio.h>
#include <string.h>

#include "qx_api.h"

int main(void)
{
    char szVersion[128];
    int iLength = (int)sizeof(szVersion);
    if (QX_ReadVersionString(szVersion, &iLength) != QX_Success) {
        fprintf(stderr, "QX_ReadVersionString failed\n");
        return 1;
    }
    if (strncmp(szVersion, "qx_api v4.1.2 (x64 ", 19) != 0 || iLength != (int)strlen(szVersion) + 1) {
        fprintf(stderr, "unexpected version string '%s' (%d)\n", szVersion, iLength);
        return 1;
    }
    printf("%s\n", szVersion);
    return 0;
}
