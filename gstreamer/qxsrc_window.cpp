// qxsrc_window.cpp - parsing of the "window" property.
#include "qxsrc_window.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// Parses the window text with one cursor that SkipBlanks and ParseInt move forward, each number
// taking the blanks on both sides with it. QxParseWindow checks the separators between those calls
// and writes *pWindow only on success, so a rejected text leaves the caller's window unchanged.
void SkipBlanks(const char** ppText)
{
    while (**ppText == ' ' || **ppText == '\t')
        ++*ppText;
}

bool ParseInt(const char** ppText, int* piValue)
{
    SkipBlanks(ppText);
    char* pEnd = nullptr;
    errno = 0;
    const long iValue = std::strtol(*ppText, &pEnd, 10);
    // An unmoved pEnd means no digits were found. The int limits matter where long is wider:
    // 3000000000 fits a 64-bit long but is refused here.
    if (pEnd == *ppText || errno == ERANGE || iValue < INT_MIN || iValue > INT_MAX)
        return false;
    *piValue = static_cast<int>(iValue);
    *ppText = pEnd;
    SkipBlanks(ppText);
    return true;
}

} // namespace

bool QxParseWindow(const char* szText, QxWindow* pWindow)
{
    QxWindow stWindow;
    const char* pText = szText ? szText : "";
    SkipBlanks(&pText);
    if (*pText == '\0') {
        *pWindow = stWindow;
        return true;
    }
    int aiValues[4];
    for (int i = 0; i < 4; ++i) {
        if (!ParseInt(&pText, &aiValues[i]))
            return false;
        if (i < 3 && *pText++ != ',')
            return false;
    }
    // Anything after the fourth number fails, even a comma; x and y may be negative.
    if (*pText != '\0' || aiValues[2] < 1 || aiValues[3] < 1)
        return false;
    stWindow.bSet = true;
    stWindow.iX = aiValues[0];
    stWindow.iY = aiValues[1];
    stWindow.iWidth = aiValues[2];
    stWindow.iHeight = aiValues[3];
    *pWindow = stWindow;
    return true;
}
