// qxapi_guard.h - the exported boundary: no exception leaves the library.
// Every exported function that returns a QX_Result is written as a function
// try block closed by QX_API_GUARD_END, so that an exception thrown anywhere
// below it (std::bad_alloc included) becomes QX_Failure and a log line.
#ifndef QX_API_GUARD_H
#define QX_API_GUARD_H

#include "qx_api.h"

// Called inside a catch handler: logs what was caught on behalf of
// szFunction and returns QX_Failure. Never throws.
QX_Result QX_ResultFromException(const char* szFunction) noexcept;

#define QX_API_GUARD_END(szFunction)                                                              \
    catch (...)                                                                                   \
    {                                                                                             \
        return QX_ResultFromException(szFunction);                                                \
    }

#endif // QX_API_GUARD_H
