// One simulated server role (tests/peer: "conn-server" unless told) run for a test: started
// with a JSON script of steps on a loopback address, its port read back, its JSON-lines log
// read afterwards. A peer the client reaches only once another peer names it is started with
// told set: its wait for the client counts from that other peer's "tell" step (see tell()).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/pwdcipher.h"
#include "harness/tmphome.h"

namespace harness {

class LxpmPeer {
public:
    LxpmPeer(const TempDir &tmp, const std::string &name, const std::string &steps,
             const std::string &host = "127.0.0.1", int port = 0, const std::string &role = "conn-server",
             bool told = false)
        : host_(host)
    {
        std::string script = tmp.file(name + ".json");
        write_file(script, "[" + steps + "]");
        log_ = tmp.file(name + ".jsonl");
        err_ = tmp.file(name + ".err");
        if (told) {
            told_ = tmp.file(name + ".told");
            unlink(told_.c_str());  // a peer of that name before in the directory told its client
        }
        std::string cmd = "exec " + peer_python() + " " + TVMXC_SOURCE_DIR + "/tests/peer/run.py " + role + " --script " +
                          script + " --log " + log_ + " --host " + host + " --port " + std::to_string(port) +
                          (told ? " --told " + told_ : std::string()) + " 2>" + err_;
        out_ = popen(cmd.c_str(), "r");
        if (out_ && fscanf(out_, "PORT %d", &port_) != 1)
            port_ = 0;
    }
    ~LxpmPeer() { finish(); }
    LxpmPeer(const LxpmPeer &) = delete;
    LxpmPeer &operator=(const LxpmPeer &) = delete;

    int port() const { return port_; }
    const std::string &host() const { return host_; }
    std::string address() const { return host_ + ":" + std::to_string(port_); }
    // The file whose touch starts the wait for the client ("" unless started with told).
    const std::string &told() const { return told_; }
    // 1 when every step passed (waits for the role to end).
    int finish()
    {
        if (!out_)
            return ok_;
        int rc = pclose(out_);
        out_ = nullptr;
        ok_ = WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
        return ok_;
    }
    std::string log() const { return read_file(log_); }
    std::string error() const { return read_file(err_); }
    // The log's lines that hold the text.
    std::vector<std::string> lines(const std::string &with) const
    {
        std::vector<std::string> out;
        std::string all = log();
        size_t p = 0;
        while (p < all.size()) {
            size_t e = all.find('\n', p);
            if (e == std::string::npos)
                e = all.size();
            std::string l = all.substr(p, e - p);
            if (l.find(with) != std::string::npos)
                out.push_back(l);
            p = e + 1;
        }
        return out;
    }
    // The "t" field (monotonic seconds) of a log line.
    static double time_of(const std::string &line)
    {
        size_t p = line.find("\"t\": ");
        return p == std::string::npos ? -1 : atof(line.c_str() + p + 5);
    }

private:
    FILE *out_ = nullptr;
    int port_ = 0;
    int ok_ = 0;
    std::string host_, log_, err_, told_;
};

// A loopback port that nothing listens on (bound, then closed).
inline int closed_port(const char *host = "127.0.0.1")
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host, &a.sin_addr);
    int port = 0;
    if (bind(s, (sockaddr *)&a, sizeof a) == 0) {
        socklen_t l = sizeof a;
        getsockname(s, (sockaddr *)&a, &l);
        port = ntohs(a.sin_port);
    }
    close(s);
    return port;
}

// A self-signed certificate and key ("c.pem", "k.pem" in the directory), made by the first test
// of the day that asks and shared by the build tree's tests (a key costs a third of a second;
// the certificate is valid for two days).
inline const std::string &test_cert_dir()
{
    static const std::string dir = [] {
        std::string made = TVMXC_BINARY_DIR "/tests/cert-" + std::to_string((long long)time(nullptr) / 86400);
        if (access((made + "/c.pem").c_str(), R_OK) == 0 && access((made + "/k.pem").c_str(), R_OK) == 0)
            return made;
        mkdir(TVMXC_BINARY_DIR "/tests", 0755);
        char tmpl[] = TVMXC_BINARY_DIR "/tests/cert-new-XXXXXX";
        if (!mkdtemp(tmpl)) {
            fprintf(stderr, "no directory for the test certificate\n");
            return made;
        }
        std::string tmp = tmpl;
        std::string cmd = "cd " + tmp +
                          " && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -subj /CN=tvmxc-test -days 2 "
                          "-keyout k.pem -out c.pem 2>/dev/null";
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "openssl could not make the test certificate\n");
            return tmp;
        }
        // whole or not at all: another test that made one first keeps its own
        if (rename(tmp.c_str(), made.c_str()) != 0) {
            unlink((tmp + "/c.pem").c_str());
            unlink((tmp + "/k.pem").c_str());
            rmdir(tmp.c_str());
        }
        return made;
    }();
    return dir;
}

// Script steps. A manager's handshake always goes on with TLS (the answer gets 0x02).
inline std::string step_handshake_plain(int answer)
{
    return "{\"op\":\"handshake\",\"answer\":" + std::to_string(answer) + "}";
}
inline std::string step_handshake(int answer = 0)
{
    const std::string &d = test_cert_dir();
    return step_handshake_plain(answer | 0x02) + ",{\"op\":\"tls\",\"cert\":\"" + d + "/c.pem\",\"key\":\"" + d +
           "/k.pem\"}";
}
inline std::string step_expect(int cat, int code, const std::string &types = "[]", const std::string &expect = "")
{
    std::string s = "{\"op\":\"expect_request\",\"cat\":" + std::to_string(cat) + ",\"code\":" + std::to_string(code) +
                    ",\"elements\":" + types;
    if (!expect.empty())
        s += ",\"expect\":" + expect;
    return s + "}";
}
inline std::string step_reply(int cat, int code, int status, const std::string &elements = "[]", int cut = -1)
{
    std::string s = "{\"op\":\"reply\",\"cat\":" + std::to_string(cat) + ",\"code\":" + std::to_string(code) +
                    ",\"status\":" + std::to_string(status) + ",\"elements\":" + elements;
    if (cut >= 0)
        s += ",\"cut_after\":" + std::to_string(cut);
    return s + "}";
}

// The step (a JSON object) touching the file once done: the peer started with that told file
// then counts its wait for the client from there. Unchanged when the file is "".
inline std::string tell(const std::string &step, const std::string &told)
{
    if (told.empty() || step.empty() || step.back() != '}')
        return step;
    return step.substr(0, step.size() - 1) + ",\"tell\":\"" + told + "\"}";
}

// The steps (JSON objects after one another) with the first one started, and its timeout
// counted, once the file exists (a peer's "tell", or a cut by the test).
inline std::string after(const std::string &steps, const std::string &file)
{
    size_t brace = steps.find('{');
    if (brace == std::string::npos)
        return steps;
    return steps.substr(0, brace + 1) + "\"after\":\"" + file + "\"," + steps.substr(brace + 1);
}

// A password as a login request carries it, deciphered with the old-style or the AES cipher
// ("" when neither gives a text).
inline std::string decipher_login_password(const std::string &wire)
{
    for (int method : {PWD_OLDSTYLE, PWD_AES}) {
        char *plain = PWD_Decrypt(wire.c_str(), method);
        std::string s = plain ? plain : "";
        PWD_Free(plain);
        if (!s.empty())
            return s;
    }
    return "";
}

}  // namespace harness
