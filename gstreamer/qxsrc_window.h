// qxsrc_window.h - the element's "window" property: "x,y,w,h" in pixels of
// the camera frame, or empty for the whole frame.
#ifndef GST_QXSRC_WINDOW_H
#define GST_QXSRC_WINDOW_H

struct QxWindow {
    bool bSet = false; // false: the whole frame
    int iX = 0;
    int iY = 0;
    int iWidth = 0;
    int iHeight = 0;
};

// Parses szText (null or blank: no window). Four integers separated by
// commas, optional blanks around them; width and height at least 1. False
// for anything else.
bool QxParseWindow(const char* szText, QxWindow* pWindow);

#endif // GST_QXSRC_WINDOW_H
