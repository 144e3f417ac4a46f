// The link relay of tests/peer (run.py relay) for a test: routes in front of the simulated
// servers' ports, each with a link (a one-way delay, a rate per direction, a stall, a silent
// drop, a cut) switched while the client runs. The relay ends with this object (its control
// connection closes), also when the test dies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/tmphome.h"

namespace harness {

// What a link changes; fields left at -1 (or "") stay as they were.
struct LinkSettings {
    int delay_ms = -1;   // one way: a round trip takes twice this
    long up_bps = -1;    // client to server, bits per second, 0 for no limit
    long down_bps = -1;  // server to client
    std::string mode;    // "pass", "stall", "drop" (half-open) or "cut"

    static LinkSettings rtt(int ms)
    {
        LinkSettings s;
        s.delay_ms = ms / 2;
        return s;
    }
    static LinkSettings rate(long bps)
    {
        LinkSettings s;
        s.up_bps = s.down_bps = bps;
        return s;
    }
    static LinkSettings of(const std::string &mode)
    {
        LinkSettings s;
        s.mode = mode;
        return s;
    }
    LinkSettings with_rtt(int ms) const
    {
        LinkSettings s = *this;
        s.delay_ms = ms / 2;
        return s;
    }
    LinkSettings with_rate(long bps) const
    {
        LinkSettings s = *this;
        s.up_bps = s.down_bps = bps;
        return s;
    }
};

// One connection a route has relayed: bytes delivered each way and when each end closed
// (monotonic seconds, 0 while open).
struct RelayConn {
    int n = 0;
    long up = 0, down = 0;
    double client_closed = 0, server_closed = 0, closed = 0;
};

class Relay {
public:
    explicit Relay(const TempDir &dir, const std::string &name = "relay")
    {
        log_ = dir.file(name + ".jsonl");
        std::string cmd = "exec " + peer_python() + " " + TVMXC_SOURCE_DIR + "/tests/peer/run.py relay --log " + log_ +
                          " 2>" + dir.file(name + ".err");
        out_ = popen(cmd.c_str(), "r");
        int port = 0;
        if (!out_ || fscanf(out_, "CONTROL %d", &port) != 1)
            return;
        ctl_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        int one = 1;
        setsockopt(ctl_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(ctl_, (sockaddr *)&a, sizeof a) != 0) {
            close(ctl_);
            ctl_ = -1;
        }
    }
    ~Relay()
    {
        if (ctl_ >= 0)
            close(ctl_);
        if (out_)
            pclose(out_);
    }
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    bool running() const { return ctl_ >= 0; }
    // A route listening on host in front of to (host:port); its port (0 on failure). Its
    // number for set() and conns() is the count of routes made so far.
    int front(const std::string &host, const std::string &to)
    {
        std::string r = ask("{\"op\":\"front\",\"listen\":\"" + host + "\",\"to\":\"" + to + "\"}");
        return (int)number(r, "port");
    }
    int front(const std::string &host, int port) { return front(host, host + ":" + std::to_string(port)); }
    // Changes the link of a route (0: every route), or of one of its connections (1 the first
    // it accepted); in force for every byte read after the return.
    bool set(int route, const LinkSettings &s, int conn = 0)
    {
        std::string c = "{\"op\":\"set\"";
        if (route)
            c += ",\"route\":" + std::to_string(route);
        if (conn)
            c += ",\"conn\":" + std::to_string(conn);
        if (s.delay_ms >= 0)
            c += ",\"delay_ms\":" + std::to_string(s.delay_ms);
        if (s.up_bps >= 0)
            c += ",\"up_bps\":" + std::to_string(s.up_bps);
        if (s.down_bps >= 0)
            c += ",\"down_bps\":" + std::to_string(s.down_bps);
        if (!s.mode.empty())
            c += ",\"mode\":\"" + s.mode + "\"";
        return ask(c + "}").find("\"ok\": true") != std::string::npos;
    }
    // The connections the route has accepted, in order.
    std::vector<RelayConn> conns(int route)
    {
        std::string r = ask("{\"op\":\"conns\",\"route\":" + std::to_string(route) + "}");
        std::vector<RelayConn> out;
        for (size_t p = r.find("{\"conn\""); p != std::string::npos; p = r.find("{\"conn\"", p + 1)) {
            std::string one = r.substr(p, r.find('}', p) - p);
            RelayConn c;
            c.n = (int)number(one, "conn");
            c.up = (long)number(one, "up");
            c.down = (long)number(one, "down");
            c.client_closed = number(one, "client_closed");
            c.server_closed = number(one, "server_closed");
            c.closed = number(one, "closed");
            out.push_back(c);
        }
        return out;
    }
    std::string log() const { return read_file(log_); }

private:
    static double number(const std::string &json, const std::string &key)
    {
        size_t p = json.find("\"" + key + "\": ");
        return p == std::string::npos ? 0 : atof(json.c_str() + p + key.size() + 4);
    }
    // One command and its answer line ("" when the relay does not answer within 10 s).
    std::string ask(const std::string &command)
    {
        if (ctl_ < 0)
            return "";
        std::string line = command + "\n";
        if (send(ctl_, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size())
            return "";
        std::string answer;
        char c;
        while (answer.empty() || answer.back() != '\n') {
            pollfd p = {ctl_, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1 || recv(ctl_, &c, 1, 0) != 1)
                return "";
            answer += c;
        }
        return answer;
    }
    FILE *out_ = nullptr;
    int ctl_ = -1;
    std::string log_;
};

}  // namespace harness
