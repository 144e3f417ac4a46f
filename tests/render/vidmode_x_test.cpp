// XFree86-VidModeExtension against Xorg with the dummy driver (run as root, as CI runs):
// gamma, ramp, viewport, dot clocks, the monitor's vendor and model for vendor names of 3,
// 4, 5, 8 and 9 characters, and the mode lines with the current one, as the configuration
// written by the test makes the server report them. Skipped where Xorg or the driver is
// missing or the test does not run as root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "display/leanx_host.h"
#include "extensions/smallext.h"
#include "harness/tmphome.h"

namespace {

using namespace lxhost;

struct Xorg {
    pid_t pid = -1;
    std::string display;
    bool start(const std::string &config, const std::string &log)
    {
        // everything the child needs is made before the fork
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        std::string fd = std::to_string(fds[1]);
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execlp("Xorg", "Xorg", "-displayfd", fd.c_str(), "-config", config.c_str(), "-noreset", "-nolisten", "tcp",
                   "-logfile", log.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(fds[1]);
        // the number and its newline come in two writes, and the server ends when the
        // second finds the pipe closed: read up to the newline
        std::string num;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            num += c;
        close(fds[0]);
        if (num.empty())
            return false;
        display = ":" + num;
        return true;
    }
    ~Xorg()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

std::string config(const std::string &vendor)
{
    return "Section \"ServerFlags\"\n Option \"AutoAddDevices\" \"false\"\nEndSection\n"
           "Section \"Monitor\"\n Identifier \"M\"\n VendorName \"" + vendor + "\"\n ModelName \"Dummy\"\n"
           " HorizSync 28-80\n VertRefresh 48-75\nEndSection\n"
           "Section \"Device\"\n Identifier \"D\"\n Driver \"dummy\"\n VideoRam 256000\nEndSection\n"
           "Section \"Screen\"\n Identifier \"S\"\n Device \"D\"\n Monitor \"M\"\n DefaultDepth 24\n"
           " SubSection \"Display\"\n  Depth 24\n  Modes \"1920x1080\" \"1024x768\"\n EndSubSection\nEndSection\n";
}

TEST(VidModeX, DummyDriverAsConfigured)
{
    if (geteuid() != 0 || access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) != 0)
        GTEST_SKIP() << "needs root and xserver-xorg-video-dummy";
    for (const char *vendor : {"ABC", "ACME", "ACMEX", "ABCDEFGH", "ABCDEFGHI"}) {
        SCOPED_TRACE(vendor);
        harness::TempDir dir;
        std::string conf = dir.file("xorg.conf");
        harness::write_file(conf, config(vendor));
        // a few tries
        std::unique_ptr<Xorg> x;
        bool up = false;
        unsetenv("XAUTHORITY");
        for (int attempt = 0; attempt < 4 && !up; attempt++) {
            x.reset(new Xorg);
            if (!x->start(conf, dir.file("xorg.log")))
                continue;
            for (int i = 0; i < 20 && !(up = connect(x->display)); i++) {
                disconnect();
                usleep(50000);
            }
        }
        ASSERT_TRUE(up) << harness::read_file(dir.file("xorg.log")).substr(0, 4000);
        const XioExtension *e = xioGetExtension(xio, "XFree86-VidModeExtension");
        ASSERT_NE(e, nullptr);
        xdt.extensions |= XDT_EXT_VIDMODE;
        xf86vidmodeRegister(xio, e->major, e->first_event, e->first_error);
        EXPECT_EQ(scrn.major, 2);
        EXPECT_EQ(scrn.gamma[0], 10000.0f);
        EXPECT_EQ(scrn.gamma[2], 10000.0f);
        EXPECT_EQ(scrn.rampSize, 256);
        ASSERT_NE(scrn.ramp, nullptr);
        EXPECT_EQ(scrn.dotclockFlags, 1u);
        EXPECT_STREQ(scrn.monitor.vendor, vendor);
        EXPECT_STREQ(scrn.monitor.model, "Dummy");
        ASSERT_EQ(scrn.monitor.nhsync, 1);
        EXPECT_EQ(scrn.monitor.hlo[0], 2800.0f);
        EXPECT_EQ(scrn.monitor.hhi[0], 8000.0f);
        EXPECT_EQ(scrn.monitor.vlo[0], 4800.0f);
        EXPECT_EQ(scrn.monitor.vhi[0], 7500.0f);
        EXPECT_EQ(scrn.current.hdisplay, 1920u);
        EXPECT_EQ(scrn.current.vdisplay, 1080u);
        EXPECT_EQ(scrn.current.dotclock, 173000u);
        EXPECT_GE(scrn.nmodes, 2);
        int i = 0, current = GetCurrentModeIndex(0);
        const ModeLine *m = scrn.modes;
        for (; m && i < current; m = m->next)
            i++;
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->hdisplay, 1920u);
        EXPECT_EQ(m->vdisplay, 1080u);
        EXPECT_EQ(scrn.viewport[0], 0);
        disconnect();
        vidmodeFree(&scrn);
        smallextReset();
        xdt.extensions = 0;
    }
}

}  // namespace
