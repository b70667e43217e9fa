// qx_ll_list.h - the transport's list of open devices: linking and unlinking
// records, looking them up by handle, and the holds that keep a record alive
// while a thread uses it.
#ifndef QX_LL_LIST_H
#define QX_LL_LIST_H

#include <vector>

#include "qx_api.h"
#include "thread_annotations.h"

class C_Deadline;

struct QX_Device_LL;

// An owning hold on an open device: while it lives, QX_LL_Close waits before
// it ends the device and frees the record. Empty when the device was not open
// or is being closed. Moves, never copies; released when it goes out of scope.
class C_OpenDevice {
public:
    C_OpenDevice() : m_pDev(nullptr) {}
    C_OpenDevice(C_OpenDevice&& clOther) noexcept : m_pDev(clOther.m_pDev) { clOther.m_pDev = nullptr; }
    C_OpenDevice& operator=(C_OpenDevice&& clOther) noexcept;
    ~C_OpenDevice() { Release(); }

    explicit operator bool() const { return m_pDev != nullptr; }
    QX_Device_LL* Get() const { return m_pDev; }
    QX_Device_LL* operator->() const { return m_pDev; }
    // Gives the hold back early; the record must not be used afterwards.
    void Release();

private:
    friend C_OpenDevice AcquireOpenDevice(QX_Device_Handle_t hDev);
    explicit C_OpenDevice(QX_Device_LL* pDev) : m_pDev(pDev) {}
    C_OpenDevice(const C_OpenDevice&) = delete;
    C_OpenDevice& operator=(const C_OpenDevice&) = delete;
    QX_Device_LL* m_pDev;
};

// Looks an open device up and holds it; empty when it is not open or is
// being closed.
C_OpenDevice AcquireOpenDevice(QX_Device_Handle_t hDev);

// The record of an open device without a hold: for the device's owners only
// (its open, close and command exchange, and its stream thread), which keep
// it alive by other means.
QX_Device_LL* GetOpenDeviceStruct(QX_Device_Handle_t hDev);

// Gives the record a handle (one more than the largest in the list, at least
// 1) and appends it to the list; 0 when the library is shutting down, and the
// record was not linked.
QX_Device_Handle_t LinkNewDevice(QX_Device_LL* pDev);
void UnlinkDevice(QX_Device_LL* pDev);
// Once the device's stream events exist: closing and shutdown wake its frame
// readers from then on.
void EnableReaderWakeUp(QX_Device_LL* pDev);

// Makes the caller the one closer of the device: no new holds are given out
// and frame readers waiting on it are woken. Null when the device is not open
// or another thread closes it already.
QX_Device_LL* ClaimDeviceForClose(QX_Device_Handle_t hDev);
// Waits until every hold on a claimed device has been given back; the last
// holder's release wakes the closer.
void WaitForDeviceUsers(QX_Device_LL* pDev);

// Runs pfnVisit on the linked record of hDev under the list lock, closing or
// not: a record is unlinked under the same lock before it is freed, so it
// stays valid for the visit. Closers waiting in WaitForLentFrames re-check
// afterwards. False when hDev is not linked.
bool VisitLinkedDevice(QX_Device_Handle_t hDev, void (*pfnVisit)(QX_Device_LL*, void*), void* pContext);
// Waits until clDeadline for the frames lent out of a claimed device to be
// given back (VisitLinkedDevice wakes the wait).
void WaitForLentFrames(QX_Device_LL* pDev, const C_Deadline& clDeadline);

// Shutdown: every device stops giving out holds (readers waiting for frames
// are woken) and no device is linked any more until QX_LL_Exit has run.
void RefuseNewDeviceUsers();
// Claims every linked device that no other thread closes yet, as
// ClaimDeviceForClose does for one; their records in list order.
std::vector<QX_Device_LL*> ClaimAllDevicesForClose();
bool AnyDeviceLinked();

#endif // QX_LL_LIST_H
