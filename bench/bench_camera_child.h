// bench_camera_child.h - the fake camera of the streaming benchmarks, in a
// child process of its own so that its CPU time is not the reader's.
#ifndef QX_BENCH_CAMERA_CHILD_H
#define QX_BENCH_CAMERA_CHILD_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.h"
#include "fake_camera.h"
#include "qx_commands.h"

namespace qxbench {

// A fake camera in a child process that streams once its image connection is
// open, or with bOnSensorStart once the sensor start command comes (a paced
// camera would otherwise fill the connection with frames before the reader
// begins, and the backlog would flatter the rate). With bStampSendTime each
// frame carries its send time (see FakeCamera::StartFastStream). Ports come
// back through a pipe.
struct CameraChild {
    pid_t iPid = -1;
    int iCommandPort = 0;
    int iImagePort = 0;

    bool Start(int iFps, bool bOnSensorStart, bool bStampSendTime = false)
    {
        int aFd[2];
        if (pipe(aFd) != 0)
            return false;
        iPid = fork();
        if (iPid == 0) {
            close(aFd[0]);
            qxtest::FakeCamera cam;
            int aPorts[2] = {0, 0};
            if (cam.Start()) {
                aPorts[0] = cam.CommandPort();
                aPorts[1] = cam.ImagePort();
            }
            if (bOnSensorStart)
                cam.SetCommandHook([&cam, iFps, bStampSendTime](const qxtest::FakeCommand& stCmd) {
                    if (stCmd.iCode == CMD_DE_SENSOR_START)
                        cam.StartFastStream(FullSensorFrame(), iFps, bStampSendTime);
                });
            (void)!write(aFd[1], aPorts, sizeof(aPorts));
            close(aFd[1]);
            if (aPorts[0] && cam.WaitImageConnection(20000) && !bOnSensorStart)
                cam.StartFastStream(FullSensorFrame(), iFps, bStampSendTime);
            for (;;)
                pause();
        }
        close(aFd[1]);
        int aPorts[2] = {0, 0};
        const bool bRead = read(aFd[0], aPorts, sizeof(aPorts)) == static_cast<ssize_t>(sizeof(aPorts));
        close(aFd[0]);
        iCommandPort = aPorts[0];
        iImagePort = aPorts[1];
        return iPid > 0 && bRead && iCommandPort > 0;
    }
    ~CameraChild()
    {
        if (iPid > 0) {
            kill(iPid, SIGKILL);
            waitpid(iPid, nullptr, 0);
        }
    }
};

} // namespace qxbench

#endif // QX_BENCH_CAMERA_CHILD_H
