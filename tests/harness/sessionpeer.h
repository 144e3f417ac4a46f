// The simulated session proxy (tests/peer/run.py session-proxy) run on a script: started
// with its port read from its first line, its JSON-lines log read back at the end.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

namespace harness {

struct ProxyPeer {
    FILE *out = nullptr;
    int port = 0;
    std::string log;

    // Writes the script into dir and starts the peer on it; true once it listens.
    bool start(const std::string &dir, const std::string &script)
    {
        std::string path = dir + "/script.json";
        log = dir + "/log.jsonl";
        std::ofstream(path) << script;
        std::string cmd = "python3 " TVMXC_SOURCE_DIR "/tests/peer/run.py session-proxy --script " + path +
                          " --log " + log;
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
