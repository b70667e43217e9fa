#include <stdio.h>

#include <qx_api.h>

int main(void)
{
    char szVersion[128];
    int iLength = (int)sizeof(szVersion);
    if (QX_ReadVersionString(szVersion, &iLength) != QX_Success)
        return 1;
    printf("%s\n", szVersion);
    return 0;
}
