// qxapi_guard.cpp - turns an exception caught at the exported boundary into
// QX_Failure and one error line.
#include "qxapi_guard.h"

#include <exception>
#include <new>

#include "qx_internal.h"

QX_Result QX_ResultFromException(const char* szFunction) noexcept
{
    // The logger formats into fixed buffers, so it still works when memory
    // has run out; should it throw all the same, the failure is still reported.
    try {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            QX_LOG(QX_LEVEL_ERROR, "[____] QX_API %s: Out of memory, call failed\n", szFunction);
        } catch (const std::exception& e) {
            QX_LOG(QX_LEVEL_ERROR, "[____] QX_API %s: Internal error (%s), call failed\n", szFunction, e.what());
        } catch (...) {
            QX_LOG(QX_LEVEL_ERROR, "[____] QX_API %s: Internal error, call failed\n", szFunction);
        }
    } catch (...) {
    }
    return QX_Failure;
}
