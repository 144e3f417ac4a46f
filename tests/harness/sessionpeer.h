// The simulated session proxy (tests/peer/run.py session-proxy) run on a script: started
// with its port read from its first line, its JSON-lines log read back at the end.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "harness/tmphome.h"

namespace harness {

struct ProxyPeer {
    FILE *out = nullptr;
    int port = 0;
    std::string log;

    std::string told;  // with told_later: the file whose touch starts the wait for the client

    // Writes the script into dir and starts the peer on it; true once it listens. With
    // told_later, the wait for the client counts from when told is touched (harness::tell).
    bool start(const std::string &dir, const std::string &script, bool told_later = false)
    {
        std::string path = dir + "/script.json";
        log = dir + "/log.jsonl";
        told = told_later ? dir + "/told" : "";
        if (told_later)
            unlink(told.c_str());
        std::ofstream(path) << script;
        std::string cmd = peer_python() + " " TVMXC_SOURCE_DIR "/tests/peer/run.py session-proxy --script " + path +
                          " --log " + log + (told_later ? " --told " + told : std::string());
        out = popen(cmd.c_str(), "r");
        return out && fscanf(out, "PORT %d", &port) == 1;
    }
    // The script's result: true when every step passed.
    bool finish()
    {
        if (!out)
            return false;
        int status = pclose(out);
        out = nullptr;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::string logText() const
    {
        std::ifstream f(log);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

}  // namespace harness
