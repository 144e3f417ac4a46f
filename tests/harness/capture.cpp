/*
 * Points a descriptor at a pipe, then restores it and collects the pipe's contents; reading
 * happens only in finish(), which the destructor also calls.
 */
#include "harness/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace harness {

CaptureFd::CaptureFd(int fd) : fd_(fd)
{
    int p[2];
    if (pipe(p) != 0)
        return;
    fflush(nullptr);
    saved_ = dup(fd_);
    dup2(p[1], fd_);
    close(p[1]);
    pipe_read_ = p[0];
    // Non-blocking, so drain() stops at an empty pipe even while another process holds its write
    // end.
    fcntl(pipe_read_, F_SETFL, O_NONBLOCK);
}

void CaptureFd::drain()
{
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_read_, buf, sizeof buf)) > 0)
        text_.append(buf, size_t(n));
}

std::string CaptureFd::finish()
{
    if (done_ || saved_ < 0)
        return text_;
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    drain();
    close(pipe_read_);
    done_ = true;
    return text_;
}

CaptureFd::~CaptureFd() { finish(); }

}  // namespace harness
