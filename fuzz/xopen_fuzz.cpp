// Opening a display: the authority file the client looks in and what a server answers on
// the socket (the setup reply, then the extension list and each extension's answer, asked
// for one by name). Bytes 0-1 give the length of the authority file that follows; the
// rest is the server's, sent after the client's setup request arrives, then the server
// ends its side. Under the amplification oracle.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "fuzz/amplify.h"
#include "fuzz/fuzz_scratch.h"
#include "link/xio.h"

namespace {

struct Server {
    int listener;
    const uint8_t *bytes;
    size_t size;
};

void *serve(void *arg)
{
    Server *sv = (Server *)arg;
    struct pollfd l = {sv->listener, POLLIN, 0};
    if (poll(&l, 1, 2000) <= 0)
        return NULL;
    int fd = accept(sv->listener, NULL, NULL);
    if (fd < 0)
        return NULL;
    char buf[4096];
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 1000) > 0)
        (void)!read(fd, buf, sizeof buf);
    for (size_t at = 0; at < sv->size;) {
        ssize_t n = send(fd, sv->bytes + at, sv->size - at, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        at += (size_t)n;
    }
    shutdown(fd, SHUT_WR);
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
    return NULL;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string dir;
    static int listener = -1;
    if (listener < 0) {
        signal(SIGPIPE, SIG_IGN);
        const char *d = fuzz_scratch_dir("xopen-fuzz");
        if (!d)
            return 0;
        dir = d;
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s/X0", dir.c_str());
        if (bind(listener, (struct sockaddr *)&a, sizeof a) != 0 || listen(listener, 4) != 0)
            abort();
        setenv("XAUTHORITY", (dir + "/authority").c_str(), 1);
    }
    if (size < 2)
        return 0;
    size_t auth = (size_t)data[0] | (size_t)data[1] << 8;
    if (auth > size - 2)
        auth = size - 2;
    FILE *f = fopen((dir + "/authority").c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data + 2, 1, auth, f);
    fclose(f);

    ampBegin("xopen_fuzz");
    ampPeer(size);
    Server sv = {listener, data + 2 + auth, size - 2 - auth};
    pthread_t t;
    if (pthread_create(&t, NULL, serve, &sv) != 0)
        abort();
    XioRec *x = xioOpen("fuzz", (dir + "/X0").c_str(), NULL);
    if (x) {
        xioGetExtension(x, "RENDER");
        xioGetExtension(x, "XKEYBOARD");
        sioClose(&x->sio);
    }
    pthread_join(t, NULL);
    ampEnd();
    return 0;
}
