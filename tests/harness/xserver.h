// A private X server for tests: Xvfb (or Xephyr) started with -displayfd and an
// MIT-MAGIC-COOKIE-1 authority file in a temporary directory.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harness {

// The depth of the test servers: TVMXC_TEST_DEPTH (the environment matrix's rows set 8, 16
// and 30), else 24.
int test_depth();

struct XServerOptions {
    int width = 1280;
    int height = 1024;
    int depth = test_depth();
    bool iglx = false;        // +iglx, for GLX
    // -noreset: no reset when the last client leaves, during which a connect fails
    bool noreset = true;
    bool listen_tcp = false;  // -listen tcp
    std::string binary = "Xvfb";
    std::vector<std::string> extra;  // further server arguments
};

class XServer {
public:
    XServer() = default;
    ~XServer() { stop(); }
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    // Starts the server; on success DISPLAY and XAUTHORITY name it (unless set_env is false).
    bool start(const XServerOptions &opt = XServerOptions(), bool set_env = true);
    void stop();

    int display() const { return display_; }
    std::string display_name() const { return ":" + std::to_string(display_); }
    const std::string &xauthority() const { return auth_file_; }  // the clients' authority file
    const std::string &cookie_hex() const { return cookie_hex_; }
    const std::string &dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int display_ = -1;
    std::string dir_, auth_file_, server_auth_, cookie_hex_;
    std::string old_display_, old_xauth_;
    bool had_display_ = false, had_xauth_ = false, set_env_ = false;
};

// Runs a command (argv form, no shell); returns its exit status and fills out with its standard
// output. A command still running after timeout_ms is killed: -1 then.
int run_command(const std::vector<std::string> &argv, std::string *out = nullptr, int timeout_ms = 120000);

// How spawn_process starts a child: "NAME=value" entries set in (or replacing) this process's
// environment, names removed from it, the files standard output and error go to (one file for
// both when the same; "" keeps this process's), and a process group of its own.
struct SpawnOptions {
    std::vector<std::string> env, unset;
    std::string out, err;
    bool own_group = false;
};

// Starts argv (argv[0] looked up on PATH) without forking this threaded process: everything the
// child needs is made first. Its process id, -1 on failure.
pid_t spawn_process(const std::vector<std::string> &argv, const SpawnOptions &o = SpawnOptions());

// A GoogleTest environment holding one X server for the whole test program:
//   ::testing::AddGlobalTestEnvironment(new harness::XServerEnvironment(opts));
// or call harness::shared_xserver() from a fixture.
class XServerEnvironment : public ::testing::Environment {
public:
    explicit XServerEnvironment(const XServerOptions &opt = XServerOptions()) : opt_(opt) {}
    void SetUp() override;
    void TearDown() override { server_.stop(); }
    XServer &server() { return server_; }

private:
    XServerOptions opt_;
    XServer server_;
};

// A lazily started server shared by the tests of one program (stopped at exit).
XServer &shared_xserver(const XServerOptions &opt = XServerOptions());

}  // namespace harness
