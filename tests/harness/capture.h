// Captures what the code under test writes to a file descriptor (stderr by default);
// holds up to a pipe buffer (64 KiB) between start and finish.
#pragma once

#include <string>

namespace harness {

class CaptureFd {
public:
    explicit CaptureFd(int fd = 2);
    ~CaptureFd();
    // Stops capturing and returns everything written since the start.
    std::string finish();

private:
    int fd_, saved_ = -1, pipe_read_ = -1;
    std::string text_;
    bool done_ = false;
    void drain();
};

}  // namespace harness
