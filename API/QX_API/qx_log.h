// qx_log.h - the library's one logger as every layer reaches it: the levels
// of its messages and QX_LOG, which prints through it once it exists.
#ifndef QX_LOG_H
#define QX_LOG_H

#include "logger.h"

// Logging levels of the library's messages.
#define QX_LEVEL_ERROR 1
#define QX_LEVEL_WARNING 2
#define QX_LEVEL_INFO 4
#define QX_LEVEL_TRACE 8

// Created by initialisation, released by shutdown.
extern C_Logger* gpLog;

// Logs through the library's logger when there is one.
#define QX_LOG(level, ...)                                                                        \
    do {                                                                                          \
        if (gpLog)                                                                                \
            gpLog->Print((level), __VA_ARGS__);                                                   \
    } while (0)

#endif // QX_LOG_H
