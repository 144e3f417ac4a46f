// Whole-program runs for the fault cases: workers that each hold a private X server (open to
// every local client, so that several can run side by side) with openbox and a GUI hook, and
// a run of the real tvmxc on one of them under a fresh HOME whose store trusts the simulated
// servers' certificate. A run's driver answers message boxes, accepts or declines certificate
// questions and closes the connection window, keeping what was shown.
#pragma once

#include "harness/gui.h"
#include "harness/lxpmpeer.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace faultrun {

const char *const kAuthTypes = "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]";
const char *const kLaunchTypes = "[\"byte\",\"byte\",\"string\",\"string\",\"string\",\"string\"]";

struct Worker {
    int index = 0;
    harness::XServer x;
    harness::WindowManager wm;
    std::unique_ptr<harness::GuiHook> hook;
    harness::TempDir inst;  // the binary beside its deployment file
    std::string binary;
    // Loopback addresses of its own: the cluster manager's, the proxy manager's (and proxy's).
    std::string cmHost() const { return "127.0.0." + std::to_string(40 + 2 * index); }
    std::string pmHost() const { return "127.0.0." + std::to_string(41 + 2 * index); }
    bool start(int i);
    // xdotool on this worker's display (bounded); its status.
    int xdo(const std::vector<std::string> &args) const;
    bool keyIn(unsigned long window, const std::string &keys) const;
    bool click(const harness::HookWidget &w) const;
};

// Starts n workers from the main thread (their servers, managers and hooks); null on failure.
std::vector<std::unique_ptr<Worker>> startWorkers(int n);

enum CertAnswer { CERT_ACCEPT, CERT_DECLINE };

struct Options {
    int timeout = 60;
    CertAnswer cert = CERT_ACCEPT;
    std::vector<std::string> env;  // "NAME=value" entries added to (or replacing) the environment
    std::string boxKeys = "Return";  // the keys that answer a message box
};

struct Result {
    int status = -1;          // exit status; -1 when killed by a signal
    int signal = 0;
    std::string out, err;
    std::string boxes;        // message box texts, "|" after each
    int certQuestions = 0;    // certificate questions shown
    int connWindows = 0;      // connection windows closed
    double seconds = 0;
    std::string shown;        // the windows and visible widgets last reported
};

// One run's files: HOME, TMPDIR, and a directory for the peers' scripts and logs.
struct Case {
    harness::TempDir home, tmp, peers;
    // The store of HOME trusting the test certificate for the worker's hosts.
    bool trust(const Worker &w);
    std::string storeDir() const { return home.path() + "/Tolvar_Vimora_Client/13.80/Cert"; }
};

// Runs the program with the arguments ("--display" first) and drives its windows.
Result run(const Worker &w, const Case &c, const std::vector<std::string> &args, const Options &o = Options(),
           const std::function<void(pid_t)> &during = nullptr);

// The processes (other than this one) whose environment names the directory as HOME.
std::vector<int> processesWithHome(const std::string &home);
// What a sanitizer reported in a run's standard error ("" when nothing).
std::string sanitizerReport(const std::string &err);

// Script pieces of the simulated managers. A launch reply touches told (the named peer's,
// when given) once sent.
std::string login(const std::string &user = "alice");
std::string pmLaunch(int proxyPort, const std::string &key, const std::string &pairs, const std::string &told = "");
std::string cmLaunch(const std::string &pm, const std::string &token, const std::string &told = "");

}  // namespace faultrun
