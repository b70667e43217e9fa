// qxapi_calls.h - the calls in flight through the exported interface. Every
// exported function that touches library state runs as a C_ApiCall, so that
// QX_Exit tears the library down only once no other thread is inside it, and
// a call that starts while the library shuts down is refused instead of
// meeting a destroyed mutex.
#ifndef QX_API_CALLS_H
#define QX_API_CALLS_H

class C_ApiCall {
public:
    enum E_Init {
        INIT_ON_DEMAND, // initialises the library when it is not initialised
        REQUIRE_INIT    // refused when it is not initialised (QX_Close)
    };
    explicit C_ApiCall(E_Init eInit = INIT_ON_DEMAND);
    ~C_ApiCall();
    // True when the library is initialised and stays so until this call ends;
    // false when it is not (and could not be) initialised or shuts down.
    bool Admitted() const { return m_bAdmitted; }

private:
    C_ApiCall(const C_ApiCall&) = delete;
    C_ApiCall& operator=(const C_ApiCall&) = delete;
    bool m_bAdmitted;
    bool m_bNested;
    bool m_bCounted;
};

// QX_Exit's side. ApiShutdownBegin refuses every call that starts from now
// on (calls the shutting-down thread makes itself pass); false when the
// library is not initialised or another thread shuts it down already.
bool ApiShutdownBegin();
// Waits until the calls in flight have ended.
void ApiWaitForCallsInFlight();
// The library is torn down: calls are admitted again (and initialise it on
// demand).
void ApiShutdownEnd();

#endif // QX_API_CALLS_H
