// Every LXPM request family against the simulated connection server: one row per request
// with the fields the server decodes (checked by the server itself) and the reply fields
// the client parses; then the download stream against a simulated stream server.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <signal.h>
#include <sys/wait.h>
#include <arpa/inet.h>

#include <ctype.h>
#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/filelist.h"
#include "harness/child.h"
#include "foundation/debug.h"
#include "foundation/krb.h"
#include "foundation/pwdcipher.h"
#include "harness/capture.h"
#include "harness/relay.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "foundation/trace.h"
#include "session/config.h"
#include "session/log.h"
#include "src/auth.h"
#include "src/cmproxy.h"
#include "src/generic.h"
#include "src/lxpmxclientprotocol.h"
#include "src/proxy.h"
#include "src/query.h"
#include "src/spool.h"
#include "src/user.h"
#include "src/userfiles.h"

namespace {

// One run of the simulated server with a script; the client connects in plain mode.
struct Peer {
    // The read end of the server's standard output. A non-null value also means that the child
    // process has not been waited for yet.
    FILE *out = nullptr;
    int port = 0;
    std::string dir;

    Peer(const harness::TempDir &tmp, const std::string &name, const std::string &steps) {
        std::string script = tmp.file(name + ".json");
        harness::write_file(script, steps);
        std::string cmd = harness::peer_python() + " " + TVMXC_SOURCE_DIR + "/tests/peer/run.py conn-server --script " +
                          script + " --log " + tmp.file(name + ".jsonl") + " 2>" + tmp.file(name + ".err");
        // The server prints its port as its first output, and fscanf blocks until that line is
        // there, so the constructor returns only when the port is known. If the process cannot be
        // started or prints something else, port stays 0, and callers test for that before they
        // connect.
        out = popen(cmd.c_str(), "r");
        if (out && fscanf(out, "PORT %d", &port) != 1) port = 0;
        log = tmp.file(name + ".jsonl");
        err = tmp.file(name + ".err");
    }
    LXPMConnection *connect() {
        // A plain connection without handshake or TLS, for scripts that begin with an accept step.
        // The error code is dropped, so a test sees a failure only as a null pointer.
        int error = 0;
        return LXPMConnectToHost("127.0.0.1", port, LXPM_NONE, 0, nullptr, &error);
    }
    // A manager connection: handshake and TLS (the script starts with tlsSteps()).
    LXPMConnection *connectTls(int type = LXPM_CLUSTER_MANAGER) {
        // The fourth argument switches TLS on. The libraries must have been loaded by LXPMInit
        // before this, which the first call of tlsSteps() does while the script is being built.
        int error = 0;
        return LXPMConnectToHost("127.0.0.1", port, type, 1, nullptr, &error);
    }
    // 1 when every scripted step passed.
    int finish() {
        // pclose waits until the server process ends and gives its exit status, so the client
        // connection has to be freed first when the script still waits for its close. The pointer
        // is cleared so that the destructor does not close the pipe twice; a second call returns
        // 0.
        if (!out) return 0;
        int rc = pclose(out);
        out = nullptr;
        return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    }
    ~Peer() {
        // Reached with an open pipe when a test leaves early through an ASSERT; the child is still
        // waited for and does not remain as a zombie.
        if (out) pclose(out);
    }
    std::string log, err;
};

void quietLog(const char *, ...) {}
// The server certificate made in tlsSteps() is self-signed, so a check against known authorities
// could not pass; this callback accepts it.
int acceptAny(VxwCert *, const char *) { return 1; }

// The handshake and TLS steps of a manager connection, with a certificate made once.
std::string tlsSteps() {
    // Made on the first call and never deleted, so the certificate and key paths stay valid for
    // every later script in this process. The same first call runs LXPMInit, which is why a test
    // that installs other log callbacks has to put the quiet ones back itself.
    static harness::TempDir *certs;
    if (!certs) {
        int loaded = 0;
        LXPMInit("libssl.so.3", "libcrypto.so.3", &loaded, quietLog, quietLog, acceptAny, 1);
        certs = new harness::TempDir();
        harness::run_command({"sh", "-c", "cd " + certs->path() +
                                              " && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -subj /CN=t "
                                              "-days 2 -keyout k.pem -out c.pem 2>/dev/null"});
    }
    return "{\"op\":\"handshake\",\"answer\":2},{\"op\":\"tls\",\"cert\":\"" + certs->file("c.pem") +
           "\",\"key\":\"" + certs->file("k.pem") + "\"}";
}

// The request step: category, code, element types, the decoded fields expected.
std::string req(int cat, int code, const char *types, const char *expect) {
    // types and expect are already JSON and go in unquoted. For example req(16, 1, "[]", "[]")
    // gives {"op":"expect_request","cat":16,"code":1,"elements":[],"expect":[]}. snprintf cuts
    // text beyond 4095 characters, which would leave broken JSON, so a longer step needs a larger
    // buffer.
    char b[4096];
    snprintf(b, sizeof b,
             "{\"op\":\"expect_request\",\"cat\":%d,\"code\":%d,\"elements\":%s,\"expect\":%s}", cat,
             code, types, expect);
    return b;
}

std::string reply(int cat, int code, int status, const char *elements, int cut = -1) {
    // cut is the number of reply bytes sent, counted from the first byte of the three-byte head;
    // with the default of -1 the key is left out and the whole reply goes out. A cut reply is
    // normally followed by a close step, so that the client sees the end of the stream and not
    // just a pause.
    char b[8192];
    if (cut >= 0)
        snprintf(b, sizeof b,
                 "{\"op\":\"reply\",\"cat\":%d,\"code\":%d,\"status\":%d,\"elements\":%s,\"cut_after\":%d}",
                 cat, code, status, elements, cut);
    else
        snprintf(b, sizeof b, "{\"op\":\"reply\",\"cat\":%d,\"code\":%d,\"status\":%d,\"elements\":%s}",
                 cat, code, status, elements);
    return b;
}

// The address element as the server decodes it. A null in an expected list marks a value the
// script does not pin down, as with the Kerberos token further on, which is different in each run.
const char *LOCAL = "[\"127.0.0.1\",null]";
// The fourth number differs from the 991 in clientVersion() because a version travels as four
// single bytes: 991 - 3 * 256 = 223. Change the two together.
const char *CLIENT_VER = "[13,8,9,223]";

VER clientVersion() {
    VER v;
    VER_initVersion(&v, 13, 8, 9, 991);
    return v;
}

struct Row {
    const char *name;
    std::string steps;  // after the accept
    // What the call returns: 1 when a complete reply was read, whatever its status says, and 0
    // when the exchange itself failed.
    int expectResult;
    // The status byte of the reply. For a row that fails it is compared only when it is -1, the
    // value runRows starts with, which then proves that the call stored no status.
    int expectStatus;
    // runs the request; returns the call's result and checks what it parsed
    std::function<int(LXPMConnection *, int *)> call;
};

std::string fmt(const char *f, const char *a, const char *b = "", const char *c = "") {
    // Fills up to three %s places; arguments without a place are ignored. It lets the rows put the
    // shared JSON fragments for version, address and files into their expected lists.
    char buf[4096];
    snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

UserFile *uf(const char *owner, int type, const char *name) {
    // The extra field is null, which gives the same record text as an empty one.
    return ufFromComponents(owner, type, name, nullptr);
}

// Gives each row its own server process and connection, so a row that breaks its stream on purpose
// cannot disturb the next one. The row's lambda makes the request and checks the parsed fields;
// this function checks the result, the status, the broken state and the server's own verdict.
void runRows(const std::vector<Row> &rows) {
    harness::TempDir tmp;
    int i = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one temporary directory, and the number keeps their script, log and error
        // files apart.
        std::string name = "row" + std::to_string(i++);
        // tlsSteps() is evaluated here, before connectTls(), so the TLS libraries are loaded in
        // time.
        Peer peer(tmp, name, "[" + tlsSteps() + "," + row.steps + "]");
        ASSERT_GT(peer.port, 0);
        LXPMConnection *c = peer.connectTls();
        ASSERT_NE(c, nullptr);
        int status = -1;
        int result = row.call(c, &status);
        // a reply read only in part leaves the stream out of step: the connection is broken
        EXPECT_EQ(LXPMBroken(c) != 0, result == 0);
        // Comes after the broken check, which still needs the connection, and before finish(),
        // which waits for a server that may itself be waiting for this close.
        LXPMFree(c);
        // Called before the message below is built, because the server's log and error files are
        // complete only after it has ended.
        int ok = peer.finish();
        EXPECT_TRUE(ok) << harness::read_file(peer.err) << harness::read_file(peer.log);
        EXPECT_EQ(result, row.expectResult);
        // a failed read with an expected status of -1: a foreign head set none
        if (row.expectResult || row.expectStatus == -1) {
            // Failed rows that expect 0 never get here: a reply cut after its head may already
            // have delivered a status.
            EXPECT_EQ(status, row.expectStatus);
        }
    }
}

// ---- Authentication --------------------------------------------------------------------

const char *AUTH_TYPES = "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]";

// The same status number means different things in different request families: 162 is a redirect
// here but an existing file in the 25 requests, and 160 is a refused login here but a missing
// session for 20,65. The rows therefore name the constant of their own family.
TEST(LxpmRequests, Authentication) {
    VER cv = clientVersion();
    std::vector<Row> rows = {
        {"17,1 password, permissions from a 13.8.6 server",
         req(17, 1, AUTH_TYPES, fmt("[%s,%s,8,\"alice\",\"ENCIPHERED\",\"\",3]", CLIENT_VER, LOCAL).c_str()) + "," +
             reply(17, 1, 1, "[[\"version\",[13,8,6,1]],[\"byte\",20],[\"byte\",0],[\"string\",\"alice\"],[\"string\",\"\"]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             VER sv;
             char *user, *extra;
             LXPMPermissions p;
             // Cleared first, so that the zero checks below do not read stack contents if a field
             // were left unset.
             memset(&p, 0, sizeof p);
             int prompt;
             int r = LXPMAuthenticateUser(c, &cv, "alice", "ENCIPHERED", 0, st, &sv, &user, &p, &prompt,
                                          &extra, "host@localhost");
             if (r) {
                 EXPECT_EQ(sv.major, 13);
                 EXPECT_EQ(sv.update, 1);
                 EXPECT_STREQ(user, "alice");
                 // The permission byte is 20, or 0x14. Bit 0x04 gives the Xdeskset right and bit
                 // 0x10 the share-list right, which is read from its own bit because the server
                 // says 13.8.6.
                 EXPECT_EQ(p.canEditXdesksets, 1);
                 EXPECT_EQ(p.canManageShareList, 1);
                 EXPECT_EQ(p.kerberosLogin, 0);
                 EXPECT_EQ(p.cluster, 0);
             }
             free(user);
             free(extra);
             return r;
         }},
        {"17,1 redirect from a 13.8.5 server: share-list flag copies Xdeskset flag",
         req(17, 1, AUTH_TYPES, fmt("[%s,%s,8,\"alice\",\"X\",\"\",3]", CLIENT_VER, LOCAL).c_str()) + "," +
             reply(17, 1, 162, "[[\"version\",[13,8,5,0]],[\"byte\",16],[\"byte\",0],[\"string\",\"fwd-host\"],[\"string\",\"cm2:5600\"]]"),
         1, LXPM_AUTH_REDIRECT,
         [&](LXPMConnection *c, int *st) {
             VER sv;
             char *user, *extra;
             LXPMPermissions p;
             memset(&p, 0, sizeof p);
             int prompt;
             int r = LXPMAuthenticateUser(c, &cv, "alice", "X", 0, st, &sv, &user, &p, &prompt, &extra, nullptr);
             if (r) {
                 // On a redirect the two reply texts still land in user and extra, here the name
                 // to use and the place to go to; the call returns 1 and only the status tells the
                 // caller that this is no login.
                 EXPECT_STREQ(user, "fwd-host");
                 EXPECT_STREQ(extra, "cm2:5600");
                 // The byte is 16, which is bit 0x10 alone. A 13.8.5 server makes the share-list
                 // flag follow bit 0x04 instead, and that bit is clear.
                 EXPECT_EQ(p.canManageShareList, 0);  // 0x10 not used before 13.8.6
             }
             free(user);
             free(extra);
             return r;
         }},
        {"17,1 empty password without a Kerberos ticket falls back to method 8",
         req(17, 1, AUTH_TYPES, fmt("[%s,%s,8,\"bob\",\"\",\"\",3]", CLIENT_VER, LOCAL).c_str()) + "," +
             reply(17, 1, 160, "[[\"version\",[13,8,6,0]],[\"byte\",0],[\"byte\",0],[\"string\",\"\"],[\"string\",\"\"]]"),
         1, LXPM_AUTH_INVALID_LOGIN,
         [&](LXPMConnection *c, int *st) {
             VER sv;
             char *user, *extra;
             LXPMPermissions p;
             int prompt;
             // With an empty password the client first tries for a ticket for the given service.
             // That fails for this name, so method byte 8 goes out with an empty token; the test
             // with a real KDC shows the other outcome, method 9 with a token.
             int r = LXPMAuthenticateUser(c, &cv, "bob", "", 0, st, &sv, &user, &p, &prompt, &extra,
                                          "nosuchservice@nowhere.invalid");
             free(user);
             free(extra);
             return r;
         }},
        {"17,1 challenge then 17,3 answer of a secret prompt",
         req(17, 1, AUTH_TYPES, fmt("[%s,%s,8,\"carol\",\"P\",\"\",3]", CLIENT_VER, LOCAL).c_str()) + "," +
             reply(17, 1, 64, "[[\"version\",[13,9,0,0]],[\"byte\",0],[\"byte\",2],[\"string\",\"carol\"],[\"string\",\"Token code:\"]]") + "," +
             req(17, 3, "[\"byte\",\"string\"]", "[2,\"ANSWER\"]") + "," +
             reply(17, 3, 1, "[[\"byte\",193],[\"byte\",0],[\"string\",\"carol\"],[\"string\",\"\"]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             VER sv;
             char *user, *extra;
             LXPMPermissions p;
             memset(&p, 0, sizeof p);
             int prompt = 0;
             int r = LXPMAuthenticateUser(c, &cv, "carol", "P", 0, st, &sv, &user, &p, &prompt, &extra, nullptr);
             // The reply has status 64 and prompt byte 2. The login is not finished at this point:
             // the same connection must carry the 17,3 answer next, together with the prompt type
             // received here.
             EXPECT_EQ(*st, LXPM_AUTH_CHALLENGE);
             EXPECT_EQ(prompt, LXPM_PROMPT_SECRET);
             if (r) {
                 EXPECT_STREQ(extra, "Token code:");
             }
             free(user);
             free(extra);
             // Without a complete first reply the stream is out of step, so no second request may
             // follow on it.
             if (!r) return 0;
             // 7 is neither 0 nor 1, so a write of either value would show. The 17,3 reply carries
             // no server version, and without one the meaning of bit 0x10 cannot be settled.
             p.canManageShareList = 7;  // 17,3 leaves it as it was
             // the prompt window comes later: the answer arrives through a callback
             std::function<const char *(const char *)> ask = [](const char *) { return "ANSWER"; };
             r = LXPMAuthenticateResponse(c, prompt, ask("Token code:"), st, &user, &p, &prompt, &extra);
             if (r) {
                 // The byte is 193, or 0xC1, which sets the bits 0x80, 0x40 and 0x01; these are
                 // the three rights checked here.
                 EXPECT_EQ(p.cluster, 1);
                 EXPECT_EQ(p.canSuspend, 1);
                 EXPECT_EQ(p.canResumeAnywhere, 1);
                 EXPECT_EQ(p.canManageShareList, 7);
             }
             free(user);
             free(extra);
             return r;
         }},
        {"17,1 reply cut after the version",
         req(17, 1, AUTH_TYPES, fmt("[%s,%s,8,\"d\",\"P\",\"\",3]", CLIENT_VER, LOCAL).c_str()) + "," +
             reply(17, 1, 1, "[[\"version\",[13,8,6,0]],[\"byte\",0],[\"byte\",0],[\"string\",\"x\"],[\"string\",\"\"]]", 7) +
             ",{\"op\":\"close\"}",
         0, 0,
         [&](LXPMConnection *c, int *st) {
             VER sv;
             char *user, *extra;
             LXPMPermissions p;
             int prompt;
             // The cut of 7 is the head of 3 bytes plus the version of 4, so the permission byte
             // never arrives. user and extra were not initialised and are freed below all the
             // same: the call has to set them on failure too.
             int r = LXPMAuthenticateUser(c, &cv, "d", "P", 0, st, &sv, &user, &p, &prompt, &extra, nullptr);
             free(user);
             free(extra);
             return r;
         }},
    };
    runRows(rows);
}

// Checks the decoding without a server. The second and third rows show that up to 13.8.5 the
// share-list right copies bit 0x04: 0x14 gives it and 0x10 does not. The row with 14.0.0 has a
// lower minor and beta number than 13.8.6 and still counts as newer, so the version is compared as
// a whole and not number by number.
TEST(LxpmRequests, PermissionBits) {
    struct {
        uint8_t bits;
        int major, minor, beta;
        uint8_t xd, xr, ci, cl, krb, susp, res, share;
    } cases[] = {
        {0x14, 13, 8, 6, 1, 0, 0, 0, 0, 0, 0, 1},
        {0x14, 13, 8, 5, 1, 0, 0, 0, 0, 0, 0, 1},
        {0x10, 13, 8, 5, 0, 0, 0, 0, 0, 0, 0, 0},
        {0x10, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
        {0xEB, 13, 9, 0, 0, 1, 1, 1, 1, 1, 1, 0},
    };
    for (auto &k : cases) {
        VER v;
        VER_initVersion(&v, k.major, k.minor, k.beta, 0);
        LXPMPermissions p;
        memset(&p, 0, sizeof p);
        // Last row: 0xEB is 1110 1011 in binary, every bit but 0x04 and 0x10. Those are the
        // Xdeskset and share-list bits, so exactly these two rights stay 0 while the other six are
        // set.
        LXPMDecodePermissions(k.bits, &v, &p);
        SCOPED_TRACE(k.bits);
        EXPECT_EQ(p.canEditXdesksets, k.xd);
        EXPECT_EQ(p.canEditXrunspecs, k.xr);
        EXPECT_EQ(p.caseInsensitive, k.ci);
        EXPECT_EQ(p.cluster, k.cl);
        EXPECT_EQ(p.kerberosLogin, k.krb);
        EXPECT_EQ(p.canSuspend, k.susp);
        EXPECT_EQ(p.canResumeAnywhere, k.res);
        EXPECT_EQ(p.canManageShareList, k.share);
    }
}


// ---- Session requests ------------------------------------------------------------------

TEST(LxpmRequests, Sessions) {
    // A status other than 1 is still a complete answer: the call returns 1, reads the reply fields
    // that follow and leaves the connection usable. Only a broken or foreign reply gives 0.
    VER cv = clientVersion();
    UserFile *xd = uf(nullptr, 'p', "Default.cfg");
    UserFile *xr = uf(nullptr, 's', "run.cfg");
    // The wire form of the two files above: owner, type, name and extra, each followed by a comma.
    // The owner is empty for a file of the user's own and "-" for a shared one.
    const char *XD = "\",p,Default.cfg,,\"", *XR = "\",s,run.cfg,,\"";
    std::vector<Row> rows = {
        {"24,1 launch with both checks off, session reused",
         req(24, 1, "[\"byte\",\"byte\",\"userfile\",\"userfile\",\"string\",\"string\"]",
             fmt("[3,0,%s,%s,\"\",\"fwd\"]", XD, XR).c_str()) + "," +
             reply(24, 1, 10, "[[\"byte\",0],[\"u16\",6003],[\"string\",\":5501\"],[\"userfile\",\"-,p,Profile.cfg,,\"],[\"string\",\"tok\"]]"),
         1, LXPM_CM_SESSION_REUSED,
         [&](LXPMConnection *c, int *st) {
             uint16_t d = 0;
             char *pm, *tok;
             UserFile *prof;
             // The two switches share the first byte of the request: 1 and 1 give 1 + 2 = 3, while
             // the next row passes 0 and 0 and expects 0.
             int r = LXPMCMLaunch(c, 1, 1, xd, xr, "", "fwd", st, &d, &pm, &prof, &tok);
             if (r) {
                 EXPECT_EQ(d, 6003);
                 EXPECT_STREQ(pm, ":5501");
                 // The owner field of the returned profile is "-", which marks it as shared.
                 EXPECT_EQ(prof->shared, 1);
                 EXPECT_STREQ(prof->name, "Profile.cfg");
                 EXPECT_STREQ(tok, "tok");
             }
             free(pm);
             free(tok);
             ufFree(prof);
             return r;
         }},
        {"24,1 launch with both checks on, no node",
         req(24, 1, "[\"byte\",\"byte\",\"userfile\",\"userfile\",\"string\",\"string\"]",
             fmt("[0,0,%s,%s,\"h:1\",\"\"]", XD, XR).c_str()) + "," +
             reply(24, 1, 167, "[[\"byte\",0],[\"u16\",0],[\"string\",\"\"],[\"userfile\",\"\"],[\"string\",\"\"]]"),
         1, LXPM_CM_NO_NODE_AVAILABLE,
         [&](LXPMConnection *c, int *st) {
             uint16_t d;
             char *pm, *tok;
             UserFile *prof;
             // The last text is null here, and the server sees an empty string. The order of the
             // texts on the wire is the order of the arguments.
             int r = LXPMCMLaunch(c, 0, 0, xd, xr, "h:1", nullptr, st, &d, &pm, &prof, &tok);
             free(pm);
             free(tok);
             ufFree(prof);
             return r;
         }},
        {"24,2 resume, not suspended",
         req(24, 2, "[\"byte\",\"u16\",\"string\"]", "[0,7,\"node1\"]") + "," +
             reply(24, 2, 163, "[[\"byte\",0],[\"string\",\"pm:1\"],[\"string\",\"t2\"]]"),
         1, LXPM_CM_NOT_SUSPENDED,
         [&](LXPMConnection *c, int *st) {
             char *pm, *tok;
             // The token text is what a later 20,19 resume has to show to the proxy manager; this
             // request only gets it from the cluster manager.
             int r = LXPMCMResume(c, 7, "node1", st, &pm, &tok);
             if (r) {
                 EXPECT_STREQ(tok, "t2");
             }
             free(pm);
             free(tok);
             return r;
         }},
        {"24,3 join denied",
         req(24, 3, "[\"byte\",\"u16\",\"string\"]", "[0,8,\"\"]") + "," +
             reply(24, 3, 168, "[[\"byte\",0],[\"string\",\"\"],[\"string\",\"\"]]"),
         1, LXPM_CM_JOIN_DENIED,
         [&](LXPMConnection *c, int *st) {
             char *pm, *tok;
             // A denied join still brings both strings, empty ones, and they are freed like the
             // others.
             int r = LXPMCMShare(c, 8, "", st, &pm, &tok);
             free(pm);
             free(tok);
             return r;
         }},
        {"24,4 plug-in launch",
         req(24, 4, "[\"byte\",\"string\"]", "[1,\"fwd\"]") + "," +
             reply(24, 4, 1, "[[\"byte\",0],[\"string\",\"pm:2\"],[\"string\",\"t4\"]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             char *pm, *tok;
             int r = LXPMCMPluginLaunch(c, 1, "fwd", st, &pm, &tok);
             if (r) {
                 EXPECT_STREQ(pm, "pm:2");
             }
             free(pm);
             free(tok);
             return r;
         }},
        {"24,5 suspend, not running",
         req(24, 5, "[\"byte\",\"u16\",\"string\",\"string\"]", "[0,7,\"node1\",\"lunch\"]") + "," +
             reply(24, 5, 172, "[[\"byte\",0]]"),
         1, LXPM_CM_NOT_RUNNING,
         [&](LXPMConnection *c, int *st) { return LXPMCMSuspend(c, 7, "node1", "lunch", st); }},
        {"20,5 launch proxy",
         req(20, 5, "[\"byte\",\"userfile\",\"userfile\",\"string\",\"sockaddr\",\"version\"]",
             fmt("[2,%s,%s,\"tok\",%s,[13,8,9,223]]", XD, XR, LOCAL).c_str()) + "," +
             reply(20, 5, 1, "[[\"u16\",6003],[\"block\",\"session\",[[\"SessionKey\",\"K1\"]]],[\"u16\",5501],[\"version\",[13,9,0,2]],[\"string\",\"pkey\"]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             uint16_t d, port;
             CfgBlock *b;
             VER sv;
             char *key;
             // The reply holds display, configuration block, port, server version and key in that
             // order, and the call reads them in one pass. The block is a heap object which now
             // belongs to the caller.
             int r = LXPMLaunchProxy(c, xd, xr, "tok", &cv, st, &d, &b, &port, &sv, &key);
             if (r) {
                 EXPECT_EQ(d, 6003);
                 EXPECT_EQ(port, 5501);
                 EXPECT_STREQ(key, "pkey");
                 char v[CFG_VALUE_SIZE];
                 // Asked for in lower case although the server sent "SessionKey": key names in a
                 // block are compared without regard to case.
                 CFG_getKey(b, "sessionkey", v, nullptr);
                 EXPECT_STREQ(v, "K1");
             }
             if (b) CFG_freeBlock(b);
             free(key);
             return r;
         }},
        {"20,19 resume: flags 0x02 is sharing only",
         req(20, 19, "[\"byte\",\"u16\",\"string\",\"sockaddr\",\"version\"]",
             fmt("[2,7,\"t2\",%s,[13,8,9,223]]", LOCAL).c_str()) + "," +
             reply(20, 19, 1, "[[\"byte\",2],[\"string\",\"skey\"],[\"block\",\"s\",[]],[\"u16\",5502],[\"string\",\"fkey\"],[\"version\",[13,9,0,2]]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             // Both start at -1 so that a flag the call forgot to set cannot pass for 0. The
             // reply's flag byte 2 sets sharing and leaves tracing at 0.
             int tracing = -1, sharing = -1;
             char *sk, *fk;
             CfgBlock *b;
             uint16_t port;
             VER sv;
             int r = LXPMResume(c, 7, "t2", &cv, st, &tracing, &sharing, &sk, &b, &port, &fk, &sv);
             if (r) {
                 EXPECT_EQ(tracing, 0);
                 EXPECT_EQ(sharing, 1);
                 EXPECT_STREQ(sk, "skey");
                 EXPECT_STREQ(fk, "fkey");
                 EXPECT_EQ(sv.minor, 9);
             }
             if (b) CFG_freeBlock(b);
             free(sk);
             free(fk);
             return r;
         }},
        {"20,38 join: take part",
         req(20, 38, "[\"byte\",\"u16\",\"string\",\"sockaddr\",\"version\"]",
             fmt("[2,8,\"t3\",%s,[13,8,9,223]]", LOCAL).c_str()) + "," +
             reply(20, 38, 200, "[[\"byte\",1],[\"string\",\"share\"],[\"block\",\"s\",[]],[\"u16\",1],[\"string\",\"\"],[\"version\",[1,2,3,4]]]"),
         1, LXPM_PM_NOT_SUSPENDED,
         [&](LXPMConnection *c, int *st) {
             // The reply has the layout of 20,19, but its first byte tells whether the user takes
             // part. Status 200 is a refusal, and still all six fields are read, because leaving
             // them in the stream would shift the next reply.
             int part = -1;
             char *sk, *fk;
             CfgBlock *b;
             uint16_t port;
             VER sv;
             int r = LXPMShareProxy(c, 8, "t3", &cv, st, &part, &sk, &b, &port, &fk, &sv);
             if (r) {
                 EXPECT_EQ(part, 1);
             }
             if (b) CFG_freeBlock(b);
             free(sk);
             free(fk);
             return r;
         }},
        {"20,2 reset: every key flagged",
         req(20, 2, "[]", "[]") + "," +
             reply(20, 2, 1, "[[\"block\",\"s\",[[\"A\",\"1\"],[\"B\",\"2\"]]]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             CfgBlock *b;
             int r = LXPMResetProxy(c, st, &b);
             if (r) {
                 // After a reset the two keys count as changed, although they came from the
                 // server. The sections read with 25,5 behave differently and arrive with no
                 // change marked.
                 EXPECT_EQ(CFG_countChangedKeys(b), 2);
             }
             if (b) CFG_freeBlock(b);
             return r;
         }},
        {"20,3 terminate a joined user: node, display, id",
         req(20, 3, "[\"string\",\"u16\",\"u32\"]", "[\"node1\",7,42]") + "," + reply(20, 3, 161, "[]"),
         1, LXPM_PM_NO_SUCH_USER,
         [&](LXPMConnection *c, int *st) { return LXPMTerminateProxy(c, 7, "node1", 42, st); }},
        {"20,65 run an Xrunspec, no such session",
         req(20, 65, "[\"u16\",\"string\",\"userfile\",\"sockaddr\"]", fmt("[7,\"tok\",%s,%s]", XR, LOCAL).c_str()) +
             "," + reply(20, 65, 160, "[]"),
         1, LXPM_PM_NO_SUCH_SESSION,
         [&](LXPMConnection *c, int *st) { return LXPMStartXrunspec(c, 7, "tok", xr, st); }},
        {"20,34 get share list",
         req(20, 34, "[\"string\",\"u16\"]", "[\"node1\",7]") + "," +
             reply(20, 34, 1, "[[\"acl\",[[\"ann\",\"v\"],[\"bob\",\"p\"]]]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             // The caller makes the list and the call fills it, keeping the order of the reply:
             // ann with 'v' comes first, bob with 'p' second. The list has to be freed even if the
             // request fails.
             PeACL *acl = LXPMNewPeACL();
             int r = LXPMGetSharingACL(c, "node1", 7, st, acl);
             EXPECT_EQ(acl->count, 2u);
             if (acl->count == 2) {
                 EXPECT_STREQ(acl->entries[1].user, "bob");
                 EXPECT_EQ(acl->entries[0].flag, 'v');
             }
             LXPMFreePeACL(acl);
             return r;
         }},
        {"20,35 save share list",
         req(20, 35, "[\"string\",\"u16\",\"acl\"]", "[\"node1\",7,[[\"ann\",\"v\"]]]") + "," + reply(20, 35, 131, "[]"),
         1, LXPM_PM_NO_PERMISSION,
         [&](LXPMConnection *c, int *st) {
             PeACL *acl = LXPMNewPeACL();
             // The flag is a single character, on the wire the byte right after the name;
             // AccessListElement below checks the exact bytes.
             LXPMAddPeACLElement(acl, "ann", 'v');
             int r = LXPMSaveSharingACL(c, "node1", 7, acl, st);
             LXPMFreePeACL(acl);
             return r;
         }},
        {"20,36 sharing on",
         req(20, 36, "[\"string\",\"u16\",\"byte\"]", "[\"node1\",7,1]") + "," + reply(20, 36, 1, "[]"), 1, 1,
         [&](LXPMConnection *c, int *st) { return LXPMSetSharingState(c, "node1", 7, 1, st); }},
        {"20,39 deny a join request",
         req(20, 39, "[\"string\",\"byte\"]", "[\"jtok\",2]") + "," + reply(20, 39, 1, "[]"), 1, 1,
         [&](LXPMConnection *c, int *st) { return LXPMAllowShareRequest(c, "jtok", 2, st); }},
        {"20,40 joined users",
         req(20, 40, "[\"string\",\"u16\"]", "[\"node1\",7]") + "," +
             reply(20, 40, 1, "[[\"generic_list\",[[5,0,\"carol\"]]]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             PLIST l = nullptr;
             int r = LXPMGetJoinedList(c, "node1", 7, st, &l);
             // Guarded for an empty list, so that a failed request shows as a failed check and not
             // as a crash.
             GenericListElement *e = l ? (GenericListElement *)l->data : nullptr;
             EXPECT_TRUE(e && e->u == 5 && strcmp(e->s, "carol") == 0);
             LXPMFreeGenericList(l);
             return r;
         }},
        {"20,4 plug-in launch proxy",
         req(20, 4, "[\"byte\",\"string\",\"sockaddr\",\"version\",\"file_list\",\"string\",\"string\"]",
             fmt("[0,\"tok\",%s,[13,8,9,223],[[\"a.txt\",\"HASH\"]],\"x\",\"y\"]", LOCAL).c_str()) + "," +
             reply(20, 4, 1, "[[\"u16\",6001],[\"block\",\"s\",[]],[\"u16\",5503],[\"version\",[13,9,0,0]],[\"string\",\"k\"],[\"file_list\",[[\"b\",\"h2\"]]]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             PLIST files = nullptr, got = nullptr;
             // The path given is /tmp/a.txt, but the server has to see a.txt: only the last part
             // of a path leaves the machine, with the hash beside it.
             FILELISTaddFileToList(&files, "/tmp/a.txt", "HASH", 0, 0);
             uint16_t d, port;
             CfgBlock *b;
             VER sv;
             char *key;
             int r = LXPMPluginLaunchProxy(c, "tok", &cv, files, "x", "y", st, &d, &b, &port, &sv, &key, &got);
             if (r) {
                 EXPECT_EQ(d, 6001);
                 // The list in the reply is a separate one, returned in got, so both lists are
                 // freed below.
                 EXPECT_TRUE(got && strcmp(FLE_GetHash((const FLE *)got->data), "h2") == 0);
             }
             if (b) CFG_freeBlock(b);
             free(key);
             FILELISTfree(files);
             FILELISTfree(got);
             return r;
         }},
        {"20,52 upload one local file",
         req(20, 52, "[\"byte\",\"u32\",\"string\",\"hexstring\"]", "[0,1,\"up.txt\",\"6869\"]") + "," +
             reply(20, 52, 1, "[]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             // The directory is removed when the lambda returns, so the upload has to be finished
             // inside the call. The request carries the number of files, the bare name and the
             // contents: "hi" is 6869 in hex.
             harness::TempDir d;
             harness::write_file(d.file("up.txt"), "hi");
             PLIST files = nullptr;
             FILELISTaddFileToList(&files, d.file("up.txt").c_str(), "", 0, 0);
             int r = LXPMPluginSyncProxyFiles(c, files, st);
             FILELISTfree(files);
             return r;
         }},
        {"20,5 reply with another head fails",
         req(20, 5, "[\"byte\",\"userfile\",\"userfile\",\"string\",\"sockaddr\",\"version\"]",
             fmt("[2,%s,%s,\"\",%s,[13,8,9,223]]", XD, XR, LOCAL).c_str()) + "," +
             reply(20, 6, 1, "[[\"u16\",6003]]"),
         0, 0,
         [&](LXPMConnection *c, int *st) {
             uint16_t d, port;
             CfgBlock *b;
             VER sv;
             char *key;
             // The answer has the head 20,6 instead of 20,5. It cannot belong to this request, so
             // nothing of it is taken; b and key must still come back in a state that the two
             // lines below can free.
             int r = LXPMLaunchProxy(c, xd, xr, "", &cv, st, &d, &b, &port, &sv, &key);
             if (b) CFG_freeBlock(b);
             free(key);
             return r;
         }},
        {"20,19 closed inside the config block",
         req(20, 19, "[\"byte\",\"u16\",\"string\",\"sockaddr\",\"version\"]",
             fmt("[2,7,\"t2\",%s,[13,8,9,223]]", LOCAL).c_str()) + "," +
             reply(20, 19, 1, "[[\"byte\",2],[\"string\",\"skey\"],[\"block\",\"s\",[[\"A\",\"1\"]]]]", 12) +
             ",{\"op\":\"close\"}",
         0, 0,
         [&](LXPMConnection *c, int *st) {
             int tracing, sharing;
             char *sk, *fk;
             CfgBlock *b;
             uint16_t port;
             VER sv;
             // The cut of 12 bytes is 3 for the head, 1 for the flags, 5 for "skey" with its
             // length, and 3 inside the block: its name "s" with length, and its key count. The
             // key that the count announces never comes, and the whole call fails although the
             // first fields had been read.
             int r = LXPMResume(c, 7, "t2", &cv, st, &tracing, &sharing, &sk, &b, &port, &fk, &sv);
             if (b) CFG_freeBlock(b);
             free(sk);
             free(fk);
             return r;
         }},
    };
    runRows(rows);
    // Freed only now because the lambdas in the rows hold these pointers by reference while
    // runRows works.
    ufFree(xd);
    ufFree(xr);
}

TEST(LxpmRequests, AccessListElement) {
    // An empty list is the single size byte; one entry ann/'v' is 01 03 61 6E 6E 76.
    LXPMRequest *r = newRequest();
    startNewRequest(r, 20, 35);
    PeACL *acl = LXPMNewPeACL();
    ASSERT_TRUE(writePEACL(r, acl));
    LXPMAddPeACLElement(acl, "ann", 'v');
    ASSERT_TRUE(writePEACL(r, acl));
    // Both writes append to the same request. The first 0x00 comes from the empty list, and the
    // other six bytes are a count of 1, a name length of 3, the three letters and the flag.
    const uint8_t want[] = {0x00, 0x01, 0x03, 0x61, 0x6E, 0x6E, 0x76};
    // The request already holds 7 bytes of its own after startNewRequest, so the position has to
    // be 7 + 7 = 14.
    ASSERT_EQ(r->position, 7u + sizeof want);
    EXPECT_EQ(memcmp(r->data + 7, want, sizeof want), 0);
    // A null name is stored as an empty text, so a reader of the entries never meets a null. With
    // the entry for ann the count becomes 1 + 70 = 71, and the last index is 70.
    for (int i = 0; i < 70; i++) LXPMAddPeACLElement(acl, nullptr, 'p');  // grows past 64
    EXPECT_EQ(acl->count, 71u);
    EXPECT_STREQ(acl->entries[70].user, "");
    // a server's list of 10^5 users: the entries grow by doubling, so n are copied O(n)
    int growths = 0;
    for (int i = 0; i < 100000; i++) {
        int32_t cap = acl->capacity;
        LXPMAddPeACLElement(acl, "u", 'v');
        // Counts the changes of capacity. From 128 places, ten doublings lead to 131072, the first
        // power of two that holds 100071 entries; the limit of 12 lets that pass, while growth by
        // a fixed step of 64 would need more than 1500 changes.
        growths += acl->capacity != cap;
    }
    EXPECT_EQ(acl->count, 100071u);
    EXPECT_STREQ(acl->entries[100070].user, "u");
    EXPECT_LE(growths, 12);
    LXPMFreePeACL(acl);
    freeRequest(r);
}

// ---- Lists -------------------------------------------------------------------------------

const char *LIST_REQ = "[\"string\",\"byte\"]";

template <typename T>
T *first(PLIST l) {
    // The element type is not checked: the caller has to name the record type that the list call
    // produced. An empty list gives null, which the rows test before they read a field.
    return l ? (T *)l->data : nullptr;
}

// A list reply is a row of generic elements, each with two numbers and a text. The client calls
// turn these into typed records whose fields come from the two numbers and from the
// comma-separated parts of the text. Which number means what depends on the request, so the rows
// use different values for the two.
TEST(LxpmRequests, Lists) {
    std::vector<Row> rows = {
        {"20,16 running and suspended sessions",
         req(20, 16, LIST_REQ, "[\"\",0]") + "," +
             reply(20, 16, 1, "[[\"generic_list\",[[1700000000,3,\"x.cfg,host9,node1,00000000000000000000FFFF0A000105,5502,RS,a,b,c,my desc\"],[1,4,\"y.cfg,,,,,,,,,\"]]]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             PLIST l = nullptr;
             int r = LXPMGetSuspendedProxyList(c, st, &l);
             SuspendedProxy *p = first<SuspendedProxy>(l);
             EXPECT_TRUE(p && l->next);
             if (p && l->next) {
                 // The two numbers of the element become time and display. The text gives the rest
                 // by position: the second part is suspendedFrom, the third node, the fourth the
                 // address, the fifth the port, the sixth the state and the tenth the description.
                 EXPECT_EQ(p->time, 1700000000);
                 EXPECT_EQ(p->display, 3);
                 EXPECT_STREQ(p->suspendedFrom, "host9");
                 EXPECT_STREQ(p->node, "node1");
                 // Only the last eight hex digits count here, and the value is kept in network
                 // byte order, hence the htonl.
                 EXPECT_EQ(p->address, htonl(0x0A000105));
                 EXPECT_EQ(p->port, 5502);
                 EXPECT_EQ(p->running, 1);
                 EXPECT_EQ(p->suspended, 1);
                 EXPECT_STREQ(p->description, "my desc");
                 SuspendedProxy *q = (SuspendedProxy *)l->next->data;
                 // The second element has nothing but commas after the file name. Empty parts
                 // become 0 or an empty text and never a null, so callers can print them directly.
                 EXPECT_EQ(q->running, 0);
                 EXPECT_EQ(q->suspended, 0);
                 EXPECT_EQ(q->address, 0u);  // missing field
                 EXPECT_STREQ(q->description, "");
             }
             freeSuspendedProxyList(l);
             return r;
         }},
        {"20,20 running sessions, state R alone",
         req(20, 20, LIST_REQ, "[\"\",0]") + "," +
             reply(20, 20, 1, "[[\"generic_list\",[[0,5,\"x.cfg,h,,0000000000000000000000000A00010,1,R,,,,d\"]]]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             PLIST l = nullptr;
             int r = LXPMGetRunningProxyList(c, st, &l);
             SuspendedProxy *p = first<SuspendedProxy>(l);
             // The address text of this row is not in the full form of 32 digits. It gives
             // 0xFFFFFFFF, unlike the empty part in the row above, which leaves 0. The state R
             // sets running and nothing else.
             EXPECT_TRUE(p && p->running == 1 && p->suspended == 0 && p->address == 0xFFFFFFFFu);
             freeSuspendedProxyList(l);
             return r;
         }},
        {"20,32 sessions to join",
         req(20, 32, LIST_REQ, "[\"\",0]") + "," +
             reply(20, 32, 1, "[[\"generic_list\",[[3,7,\"host1,alice,v,00000000000000000000FFFF0A000105,0\"]]]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             PLIST l = nullptr;
             int r = LXPMGetShareableProxyList(c, st, &l);
             // Here the first number is the count of participants and the second the display; the
             // permission is the single letter in the third part of the text.
             ShareableProxy *p = first<ShareableProxy>(l);
             EXPECT_TRUE(p && p->participants == 3 && p->display == 7 && !strcmp(p->node, "host1") &&
                         !strcmp(p->owner, "alice") && p->permission == 'v' &&
                         p->address == htonl(0x0A000105) && p->number == 0);
             freeShareableProxyList(l);
             return r;
         }},
        {"20,48 proxy files: name NUL time",
         req(20, 48, LIST_REQ, "[\"\",0]") + "," +
             reply(20, 48, 1, "[[\"generic_list\",[[100,108,\"trace.log\\u000042\"]]]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             PLIST l = nullptr;
             int r = LXPMGetProxyTempFileList(c, st, &l);
             ServerFile *f = first<ServerFile>(l);
             // The element text holds a zero byte between the name and the time, so the conversion
             // must go by the element's length and not stop where strlen would. The second number,
             // 108, is the character 'l' and becomes the kind.
             EXPECT_TRUE(f && !strcmp(f->name, "trace.log") && f->time == 42 && f->size == 100 && f->kind == 'l');
             freeServerFileList(l);
             return r;
         }},
        {"20,64 own running sessions",
         req(20, 64, LIST_REQ, "[\"\",0]") + "," + reply(20, 64, 1, "[[\"generic_list\",[[0,4,\"x.cfg,\"]]]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             PLIST l = nullptr;
             int r = LXPMGetLocalProxyList(c, st, &l);
             LocalProxy *p = first<LocalProxy>(l);
             // The text ends with the comma after the file name, so the node part is there but
             // empty.
             EXPECT_TRUE(p && p->display == 4 && !strcmp(p->xdeskset, "x.cfg") && !strcmp(p->node, ""));
             freeLocalProxyList(l);
             return r;
         }},
        {"21,1 spool files without a time",
         req(21, 1, LIST_REQ, "[\"\",0]") + "," + reply(21, 1, 1, "[[\"generic_list\",[[5,112,\"report.ps\"]]]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             PLIST l = nullptr;
             int r = LXPMGetSpoolFileList(c, st, &l);
             ServerFile *f = first<ServerFile>(l);
             // No zero byte follows the name, which means that the server sent no time, and the
             // field stays 0. The number 112 is the character 'p'.
             EXPECT_TRUE(f && !strcmp(f->name, "report.ps") && f->time == 0 && f->kind == 'p');
             freeServerFileList(l);
             return r;
         }},
        {"22,1 users (NULL pattern), names compared exactly",
         req(22, 1, LIST_REQ, "[\"\",0]") + "," + reply(22, 1, 1, "[[\"generic_list\",[[1,0,\"alice\"]]]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             PLIST l = nullptr;
             int r = LXPMGetUsersList(c, st, &l);
             EXPECT_EQ(isUserInUsersList(l, "alice"), 1);
             // User names keep their case, unlike the key names of a configuration block: "Alice"
             // is another user than "alice".
             EXPECT_EQ(isUserInUsersList(l, "Alice"), 0);
             freeUsersList(l);
             return r;
         }},
        {"22,64 cluster nodes",
         req(22, 64, LIST_REQ, "[\"\",0]") + "," + reply(22, 64, 1, "[[\"generic_list\",[[0,0,\"n1,5500\"],[0,0,\"n2\"]]]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             PLIST l = nullptr;
             int r = LXPMGetNodeList(c, st, &l);
             ClusterNode *n = first<ClusterNode>(l);
             EXPECT_TRUE(n && !strcmp(n->name, "n1") && n->port == 5500);
             // The second node comes as "n2" without a comma. A missing port gives 0, which leaves
             // the choice of a port to the caller.
             EXPECT_TRUE(n && l->next && ((ClusterNode *)l->next->data)->port == 0);
             freeNodeList(l);
             return r;
         }},
        {"25,1 user files with extra information",
         req(25, 1, LIST_REQ, "[\",p,*.cfg,,\",2]") + "," +
             reply(25, 1, 1, "[[\"generic_list\",[[0,1,\"-,p,Default.cfg,,\"],[0,2,\",x,Mine.cfg,,\"]]]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             UserFile *pat = uf(nullptr, 'p', "*.cfg");
             PLIST l = nullptr;
             // The argument 1, which asks for the extra information, goes out as the byte 2. The
             // pattern travels as a complete file record with the wildcard in its name field.
             int r = LXPMGetUserFileList(c, pat, 1, st, &l);
             UserFileListEntry *e = first<UserFileListEntry>(l);
             EXPECT_TRUE(e && e->flag == 1 && e->file->shared == 1 && !strcmp(e->file->name, "Default.cfg"));
             // The second element has the type letter x. An unknown letter is read as 'p', so
             // later code finds a type it can handle.
             EXPECT_TRUE(e && l->next && ((UserFileListEntry *)l->next->data)->file->type == 'p');
             freeUserFileList(l);
             ufFree(pat);
             return r;
         }},
        {"19,16 system fonts, no permission",
         req(19, 16, LIST_REQ, "[\"\",0]") + "," + reply(19, 16, 131, "[[\"generic_list\",[]]]"),
         1, LXPM_UF_NO_PERMISSION,
         [&](LXPMConnection *c, int *st) {
             PLIST l = nullptr;
             int r = LXPMGetSystemFonts(c, st, &l);
             // A refused request brings an empty list, and that is a null pointer, so there is
             // nothing to free.
             EXPECT_EQ(l, nullptr);
             return r;
         }},
        {"20,16 closed after one of two elements: nothing converted",
         req(20, 16, LIST_REQ, "[\"\",0]") + "," +
             reply(20, 16, 1, "[[\"generic_list\",[[1,2,\"a,b,c\"],[3,4,\"d,e,f\"]]]]", 18) + ",{\"op\":\"close\"}",
         0, 0,
         [&](LXPMConnection *c, int *st) {
             PLIST l = nullptr;
             // The cut of 18 bytes is 3 for the head, 1 for the count, and 14 for the first
             // element: two numbers of 4 bytes and "a,b,c" with its length byte. One element is
             // therefore complete, and still the caller gets no list, so it cannot mistake half an
             // answer for the whole one.
             int r = LXPMGetSuspendedProxyList(c, st, &l);
             EXPECT_EQ(l, nullptr);
             return r;
         }},
    };
    runRows(rows);
}

TEST(LxpmRequests, RecordConversions) {
    struct {
        const char *text;
        uint32_t address;
    } addrs[] = {
        {"00000000000000000000FFFF0A000105", htonl(0x0A000105)},
        {"00000000000000000000FFFF0A00010", 0xFFFFFFFFu},
        {"", 0xFFFFFFFFu},
        {"00000000000000000000ffffc0a80001", htonl(0xC0A80001)},
    };
    // An address is 32 hex digits in upper or lower case, and the result is in network byte order.
    // One digit too few, or an empty text, gives 0xFFFFFFFF.
    for (auto &a : addrs) EXPECT_EQ(ipFromString(a.text), a.address) << a.text;
    struct {
        const char *state;
        int running, suspended;
    } states[] = {{"R", 1, 0}, {"RS", 1, 1}, {"", 0, 0}, {"xS", 0, 1}};
    for (auto &k : states) {
        std::string s = std::string("x,h,n,,1,") + k.state + ",,,,d";
        // The length is passed separately because an element's text may contain zero bytes, as the
        // file lists with a time do.
        GenericListElement *e = genericNewElement(0, 0, s.c_str(), (uint32_t)s.size());
        SuspendedProxy *p = suspendedProxyFromElement(e);
        EXPECT_EQ(p->running, k.running) << k.state;
        EXPECT_EQ(p->suspended, k.suspended) << k.state;
        // The free functions take whole lists, so the record and the element each go into a list
        // of one. l is set back to null in between because the first list no longer exists.
        PLIST l = nullptr;
        PLIST_AddToEnd(&l, p);
        freeSuspendedProxyList(l);
        l = nullptr;
        PLIST_AddToEnd(&l, e);
        freeGenericGetList(l);
    }
}

// ---- User files --------------------------------------------------------------------------

TEST(LxpmRequests, UserFileRecords) {
    // The text in csv is built from the parts when the record is made. A null owner gives an empty
    // first field and a file that is not shared.
    UserFile *a = ufFromComponents(nullptr, 's', "test", nullptr);
    EXPECT_STREQ(a->csv, ",s,test,,");
    EXPECT_EQ(a->shared, 0);
    // The owner "-" makes the record a shared file. The empty extra field gives the same ending,
    // two commas, as the null one above.
    UserFile *b = ufFromComponents("-", 'p', "Default.cfg", "");
    EXPECT_STREQ(b->csv, "-,p,Default.cfg,,");
    EXPECT_EQ(b->shared, 1);
    // The type letter x is read as 'p', but csv keeps the text as it came, so a request that sends
    // this record back names the same file the server named.
    UserFile *c = ufFromCSV("grp,x,n,e,");
    EXPECT_EQ(c->type, 'p');
    EXPECT_STREQ(c->csv, "grp,x,n,e,");
    // A comma after a backslash does not end the field. Here the owner is a\,b, the type is s, and
    // the two fields that are missing become empty texts.
    UserFile *d = ufFromCSV("a\\,b,s");
    EXPECT_STREQ(d->owner, "a\\,b");  // no unescaping: texts go back as they came
    EXPECT_STREQ(d->name, "");
    EXPECT_STREQ(d->extra, "");
    // A null text still gives a record, with type 0 and no csv, so this result can be read and
    // freed like the others.
    UserFile *e = ufFromCSV(nullptr);
    EXPECT_EQ(e->type, 0);
    EXPECT_EQ(e->csv, nullptr);
    for (UserFile *f : {a, b, c, d, e}) ufFree(f);
}

TEST(LxpmRequests, UserFiles) {
    UserFile *f = uf(nullptr, 'p', "My.cfg");
    UserFile *g = uf(nullptr, 'p', "Other.cfg");
    // In the requests that take a file as "userfile" the server decodes a record, while others
    // send the same text as a plain string. The JSON text is the same in both cases, so F and G
    // serve for both.
    const char *F = "\",p,My.cfg,,\"", *G = "\",p,Other.cfg,,\"";
    std::vector<Row> rows = {
        {"25,2 delete, bad name", req(25, 2, "[\"userfile\"]", fmt("[%s]", F).c_str()) + "," + reply(25, 2, 132, "[]"),
         1, LXPM_UF_INVALID_FILENAME, [&](LXPMConnection *c, int *st) { return LXPMDeleteUserFile(c, f, st); }},
        {"25,3 rename onto an existing file",
         req(25, 3, "[\"userfile\",\"userfile\"]", fmt("[%s,%s]", F, G).c_str()) + "," + reply(25, 3, 162, "[]"), 1,
         LXPM_UF_FILE_EXISTS, [&](LXPMConnection *c, int *st) { return LXPMRenameUserFile(c, f, g, st); }},
        {"25,4 copy, no such user",
         req(25, 4, "[\"userfile\",\"userfile\"]", fmt("[%s,%s]", G, F).c_str()) + "," + reply(25, 4, 161, "[]"), 1,
         LXPM_UF_NO_SUCH_USER, [&](LXPMConnection *c, int *st) { return LXPMCopyUserFile(c, g, f, st); }},
        {"25,5 get two sections, one arrives",
         req(25, 5, "[\"string\",\"size\",\"string\",\"string\"]", fmt("[%s,2,\"Screen\",\"Font\"]", F).c_str()) + "," +
             reply(25, 5, 1, "[[\"size\",1],[\"block\",\"Screen\",[[\"Width\",\"1024\"]]]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             CfgFile *cf = CFG_newFile();
             // The empty sections are the question: their names go out in the request. After the
             // call the object holds the answer instead, so its count falls from 2 to 1 because
             // the server sent only Screen.
             CFG_addEmptySectionToFile(cf, "Screen");
             CFG_addEmptySectionToFile(cf, "Font");
             int r = LXPMGetUserFileIniSections(c, f, cf, st);
             EXPECT_EQ(cf->count, 1);
             char v[CFG_VALUE_SIZE];
             CFG_getKey(CFG_getSection(cf, "screen"), "width", v, nullptr);
             EXPECT_STREQ(v, "1024");
             // What was just read counts as unchanged. Otherwise the next save would send back
             // every key the user never touched.
             EXPECT_EQ(CFG_countChangedSections(cf), 0);
             CFG_freeFile(cf);
             return r;
         }},
        {"25,5 count 0 leaves the file empty",
         req(25, 5, "[\"string\",\"size\",\"string\"]", fmt("[%s,1,\"Screen\"]", F).c_str()) + "," +
             reply(25, 5, 1, "[[\"size\",0]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             CfgFile *cf = CFG_newFile();
             CFG_addEmptySectionToFile(cf, "Screen");
             int r = LXPMGetUserFileIniSections(c, f, cf, st);
             // The section named in the question is gone as well, so a caller cannot take it for
             // one that exists on the server without keys.
             EXPECT_EQ(cf->count, 0);
             CFG_freeFile(cf);
             return r;
         }},
        {"25,5 failed request leaves the file empty",
         req(25, 5, "[\"string\",\"size\",\"string\"]", fmt("[%s,1,\"Screen\"]", F).c_str()) + "," +
             reply(25, 5, 1, "[[\"size\",1],[\"block\",\"Screen\",[[\"Width\",\"1024\"]]]]", 8) + ",{\"op\":\"close\"}",
         0, 0,
         [&](LXPMConnection *c, int *st) {
             CfgFile *cf = CFG_newFile();
             CFG_addEmptySectionToFile(cf, "Screen");
             // The cut of 8 bytes is 3 for the head, 1 for the count and 4 inside the first block.
             // The file object was not empty before the call, so the failure path has to clear it.
             int r = LXPMGetUserFileIniSections(c, f, cf, st);
             EXPECT_EQ(cf->count, 0);
             CFG_freeFile(cf);
             return r;
         }},
        // head 3, count 1, then "Screen" with Width=1024 in 19 bytes: the cut falls after block 1
        {"25,5 reply cut after its first block keeps none of it",
         req(25, 5, "[\"string\",\"size\",\"string\",\"string\"]", fmt("[%s,2,\"Screen\",\"Font\"]", F).c_str()) + "," +
             reply(25, 5, 1, "[[\"size\",2],[\"block\",\"Screen\",[[\"Width\",\"1024\"]]],[\"block\",\"Font\",[[\"Size\",\"10\"]]]]", 23) +
             ",{\"op\":\"close\"}",
         0, 0,
         [&](LXPMConnection *c, int *st) {
             CfgFile *cf = CFG_newFile();
             CFG_addEmptySectionToFile(cf, "Screen");
             CFG_addEmptySectionToFile(cf, "Font");
             // One complete block had been read by then. Keeping it would show the user a file
             // with a section missing, and a later save would start from that, so the object stays
             // empty.
             int r = LXPMGetUserFileIniSections(c, f, cf, st);
             EXPECT_EQ(cf->count, 0);
             CFG_freeFile(cf);
             return r;
         }},
        {"25,6 save: changed blocks and keys only",
         req(25, 6, "[\"string\",\"size\",\"block\"]", fmt("[%s,1,[\"Screen\",[[\"Width\",\"800\"]]]]", F).c_str()) +
             "," + reply(25, 6, 1, "[]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             CfgFile *cf = CFG_newFile();
             CfgBlock *s1 = CFG_getSection(cf, "Screen");
             CFG_setKey(s1, "Width", "1024");
             CFG_setKey(s1, "Height", "768");
             CFG_setKey(CFG_getSection(cf, "Font"), "Size", "10");
             // Clearing the marks makes the values above the state that the server is taken to
             // have. After that only Width is set again, so one block with one key goes out:
             // Height and the Font section stay behind.
             CFG_clearChangedFlagFile(cf);
             CFG_setKey(CFG_getSection(cf, "Screen"), "Width", "800");
             int r = LXPMSaveUserFileIniSections(c, f, cf, st);
             CFG_freeFile(cf);
             return r;
         }},
        {"25,6 save without changes sends the file and 0",
         req(25, 6, "[\"string\",\"size\"]", fmt("[%s,0]", F).c_str()) + "," + reply(25, 6, 131, "[]"), 1,
         LXPM_UF_NO_PERMISSION,
         [&](LXPMConnection *c, int *st) {
             CfgFile *cf = CFG_newFile();
             // An empty section alone is no change. The request is sent with a count of 0 all the
             // same, so the caller still gets a true status from the server, here the missing
             // permission.
             CFG_addEmptySectionToFile(cf, "Screen");
             int r = LXPMSaveUserFileIniSections(c, f, cf, st);
             CFG_freeFile(cf);
             return r;
         }},
        {"25,7 get file with binary bytes",
         req(25, 7, "[\"string\"]", fmt("[%s]", F).c_str()) + "," + reply(25, 7, 1, "[[\"hexstring\",\"00ff41\"]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             uint32_t n = 0;
             uint8_t *b = nullptr;
             int r = LXPMGetUserFile(c, f, st, &n, &b);
             EXPECT_EQ(n, 3u);
             // The first byte is zero, so the length has to come from n; the buffer must not be
             // treated as a text.
             EXPECT_TRUE(b && b[0] == 0 && b[1] == 0xFF && b[2] == 0x41);
             free(b);
             return r;
         }},
        {"25,7 get file of size 0",
         req(25, 7, "[\"string\"]", fmt("[%s]", F).c_str()) + "," + reply(25, 7, 130, "[[\"size\",0]]"), 1,
         LXPM_UF_NO_SUCH,
         [&](LXPMConnection *c, int *st) {
             uint32_t n = 9;
             uint8_t *b = nullptr;
             int r = LXPMGetUserFile(c, f, st, &n, &b);
             EXPECT_EQ(n, 0u);
             // An empty file gives a buffer that is not null and a length of 0, so a null pointer
             // can only mean a failed request. n starts at 9 to show that the call writes it.
             EXPECT_NE(b, nullptr);
             free(b);
             return r;
         }},
        {"25,7 announced size above the limit fails before allocating",
         req(25, 7, "[\"string\"]", fmt("[%s]", F).c_str()) + "," + reply(25, 7, 1, "[[\"raw\",\"80ffffffff\"]]"), 0,
         0,
         [&](LXPMConnection *c, int *st) {
             uint32_t n;
             uint8_t *b = nullptr;
             // The size arrives in the long form: the byte 80 and then four bytes, here
             // 4294967295. It has to be refused from the number alone, before memory is asked for,
             // and b stays null.
             int r = LXPMGetUserFile(c, f, st, &n, &b);
             EXPECT_EQ(b, nullptr);
             return r;
         }},
        {"25,8 save file with overwrite",
         req(25, 8, "[\"byte\",\"string\",\"hexstring\"]", fmt("[1,%s,\"616263\"]", F).c_str()) + "," +
             reply(25, 8, 162, "[]"),
         1, LXPM_UF_FILE_EXISTS, [&](LXPMConnection *c, int *st) { return LXPMSaveUserFile(c, f, 1, 3, "abc", st); }},
    };
    runRows(rows);
    ufFree(f);
    ufFree(g);
}

// ---- Spool requests ----------------------------------------------------------------------

TEST(LxpmRequests, SpoolRequests) {
    // Used with a count of 2 for 21,4 and of 1 for 20,51: the count decides how many names go out.
    // In the row where 20,50 is answered with the head 21,2 the expected status is -1, because a
    // foreign head must not deliver its status either.
    const char *names[] = {"a.ps", "b.ps"};
    std::vector<Row> rows = {
        {"21,2 delete spool file, cannot delete",
         req(21, 2, "[\"string\"]", "[\"a.ps\"]") + "," + reply(21, 2, 200, "[]"), 1, LXPM_CANNOT_DELETE,
         [&](LXPMConnection *c, int *st) { return LXPMDeleteSpoolFile(c, "a.ps", st); }},
        {"20,50 delete proxy file", req(20, 50, "[\"string\"]", "[\"t.log\"]") + "," + reply(20, 50, 130, "[]"), 1,
         LXPM_SPOOL_NO_SUCH, [&](LXPMConnection *c, int *st) { return LXPMDeleteProxyTempFile(c, "t.log", st); }},
        {"20,50 delete proxy file answered with 21,2 fails",
         req(20, 50, "[\"string\"]", "[\"t.log\"]") + "," + reply(21, 2, 1, "[]"), 0, -1,
         [&](LXPMConnection *c, int *st) { return LXPMDeleteProxyTempFile(c, "t.log", st); }},
        {"21,4 send spool files",
         req(21, 4, "[\"byte\",\"size\",\"string\",\"string\"]", "[0,2,\"a.ps\",\"b.ps\"]") + "," +
             reply(21, 4, 1, "[[\"byte\",0],[\"string\",\"AUTH\"]]"),
         1, 1,
         [&](LXPMConnection *c, int *st) {
             uint8_t comp = 9;
             char *auth = nullptr;
             // comp starts at 9 so that the 0 checked below must come from the reply. The auth
             // text is a heap string for the caller; a later stream connection shows it in its
             // 23,1 request.
             int r = LXPMGetSpoolFiles(c, 0, 2, names, st, &comp, &auth);
             EXPECT_TRUE(auth && !strcmp(auth, "AUTH") && comp == 0);
             free(auth);
             return r;
         }},
        {"20,51 send proxy files, no permission",
         req(20, 51, "[\"byte\",\"size\",\"string\"]", "[0,1,\"a.ps\"]") + "," +
             reply(20, 51, 131, "[[\"byte\",0],[\"string\",\"\"]]"),
         1, LXPM_SPOOL_NO_PERMISSION,
         [&](LXPMConnection *c, int *st) {
             uint8_t comp;
             // Set to null first and freed after the call in any case, because a refused request
             // brings an empty text along.
             char *auth = nullptr;
             int r = LXPMGetProxyTempFiles(c, 0, 1, names, st, &comp, &auth);
             free(auth);
             return r;
         }},
        {"23,1 open the file stream: no reply head", req(23, 1, "[\"string\"]", "[\"AUTH\"]"), 1, -1,
         [&](LXPMConnection *c, int *) { return LXPMSubSocketGetFiles(c, "AUTH"); }},
    };
    runRows(rows);
}

// A reply that does not come in time ends the connection, so that it is never read as the next
// request's when it comes late; a request sent while a keep-alive ping waits for its reply
// reads that reply first. The peer's late replies are sent after a stall; the next request on
// the connection then fails at once instead of taking them.
TEST(LxpmRequests, ALateReplyIsNeverTheNextOnes) {
    auto ping = [] { return req(16, 1, "[]", "[]"); };
    auto pong = [] { return reply(16, 1, 1, "[]"); };
    // The script answers the first ping after 1.5 seconds, while the clients below wait only 400
    // ms, and then expects the connection to be closed. A second request on the wire would not
    // match that last step, so the server side also notices if the client goes on.
    std::string late = ping() + ",{\"op\":\"stall\",\"seconds\":1.5}," + pong() +
                       ",{\"op\":\"expect_close\",\"timeout\":10}";
    std::vector<Row> rows = {
        {"a request timed out", late, 0, -1,
         [](LXPMConnection *c, int *st) {
             // The ping gives up after 0.4 seconds. With the pause of 1.6 seconds the second ping
             // comes at about 2.0, when the answer sent at 1.5 is waiting in the socket. An
             // unbroken connection would read it and return 1.
             LXPMSetIOTimeout(c, 400);
             int r = LXPMPing(c, st);
             usleep(1600 * 1000);  // the late reply has come
             EXPECT_EQ(LXPMPing(c, st), 0) << "the late reply was taken for the next request's";
             return r;
         }},
        {"a ping's reply missed", late, 0, -1,
         [](LXPMConnection *c, int *st) {
             EXPECT_EQ(LXPMPingSend(c, 400), 1);
             gint64 end = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
             int r = 0;
             // A poll result of 0 means that no reply is there yet. The loop ends when the 400 ms
             // given to LXPMPingSend have run out; the limit of 3 seconds only stops the test from
             // hanging if that time never ran out.
             while ((r = LXPMPingPoll(c, st)) == 0 && LXPMPingTimeLeft(c) && g_get_monotonic_time() < end)
                 usleep(10000);
             EXPECT_EQ(r, 0);
             // This call finds the time used up and gives the ping up, which breaks the
             // connection. The ping after the pause then fails without reading what has come in
             // meanwhile.
             EXPECT_EQ(LXPMPingReceive(c, st), 0);
             usleep(1600 * 1000);
             EXPECT_EQ(LXPMPing(c, st), 0) << "the late reply was taken for the next request's";
             return 0;
         }},
        {"a request behind a pending ping", ping() + "," + pong() + "," + ping() + "," + reply(16, 1, 7, "[]"), 1, 7,
         [](LXPMConnection *c, int *st) {
             // The ping's answer is still outstanding when the next request starts. It has to be
             // read and dropped first; the two answers differ only in their status, 1 and 7, so
             // the returned status tells which one was taken.
             EXPECT_EQ(LXPMPingSend(c, 5000), 1);
             return LXPMPing(c, st);  // its own reply, status 7, not the ping's 1
         }},
    };
    runRows(rows);
}

// ---- Downloads ---------------------------------------------------------------------------

struct Download {
    // One test's settings and everything its callbacks observed. The fields before the run steer
    // the callbacks, the counters and lists are filled while the main loop runs, and the test
    // reads them after runDownload has returned.
    int streamPort = 0;
    int overwrite = 0;
    int completions = 0;
    int progressCalls = 0;
    int cancelAfterProgress = 0;
    int killWith = 0;  // a signal that ends the process at the first chunk
    int tls = 0;       // the stream is a TLS proxy-manager connection
    // Kept in microseconds. A tick that blocks would also block the user interface, which shares
    // its main loop, and this is the value that shows it.
    gint64 longestTickUs = 0;
    std::vector<std::string> messages;
    std::vector<TransferredFile> files;  // copies
    GMainLoop *loop = nullptr;
};
// Several host callbacks have no user-data argument, so they reach the current test through this
// pointer. It has to be set before a transfer is started, and the object has to live until the
// host is removed or another test takes over.
Download *dl;

// One variable is enough because the download code refuses a second transfer while one is running.
int (*tickFn)(void *);
gboolean timedTick(gpointer data) {
    gint64 t0 = g_get_monotonic_time();
    // The result goes back to GLib unchanged: it decides whether the timer fires again or is
    // removed. Changing it would either stop the transfer or call a tick after its end.
    int go = tickFn(data);
    dl->longestTickUs = std::max(dl->longestTickUs, g_get_monotonic_time() - t0);
    return go;
}
unsigned int hostTimerAdd(unsigned int ms, int (*fn)(void *), void *data) {
    tickFn = fn;
    return g_timeout_add(ms, timedTick, data);
}
void hostTimerRemove(unsigned int id) { g_source_remove(id); }
int hostGetFiles(int, uint32_t, const char *const *, char **auth) {
    *auth = strdup("AUTH");
    // This host answers without asking a manager. The fixed text is the one the stream scripts
    // expect in the 23,1 request, so the path from here through hostMakeSocket is checked by the
    // server.
    return LXPM_OK;
}
LXPMConnection *hostMakeSocket(const char *auth) {
    int error;
    // The second connection of a download. Its 23,1 request is sent here and has no reply head:
    // the file records follow at once. On success the connection goes to the caller; if the
    // request cannot be sent, it is freed here.
    LXPMConnection *c = LXPMConnectToHost("127.0.0.1", dl->streamPort, dl->tls ? LXPM_PROXY_MANAGER : LXPM_NONE,
                                          dl->tls, nullptr, &error);
    if (c && !LXPMSubSocketGetFiles(c, auth)) {
        LXPMFree(c);
        return nullptr;
    }
    return c;
}
void hostMessage(void *, const char *text) { dl->messages.push_back(text); }
int hostOverwrite(void *, const char *) { return dl->overwrite; }

gboolean cancelNow(gpointer) {
    // Runs from an idle source and not inside the progress callback, so the transfer is not
    // cancelled from within its own tick. The loop is ended here because a cancelled transfer
    // makes no completion call that would do it.
    SPOOLCancelTransfer();
    g_main_loop_quit(dl->loop);
    return FALSE;
}
void onProgress(const char *, uint32_t, uint32_t, void *) {
    dl->progressCalls++;
    // The signal is raised inside the callback, while the record is only partly received. Nothing
    // after this line runs in that process.
    if (dl->killWith) raise(dl->killWith);
    // Only the first call asks for the cancel, so further progress calls do not queue it again.
    if (dl->cancelAfterProgress && dl->progressCalls == 1) g_idle_add(cancelNow, nullptr);
}
void onComplete(const TransferredFile *files, int count, void *) {
    dl->completions++;
    for (int i = 0; i < count; i++)
        dl->files.push_back({strdup(files[i].name), strdup(files[i].path), files[i].kind, files[i].error});
    g_main_loop_quit(dl->loop);
}
gboolean giveUp(gpointer) {
    // The watchdog of a run. It ends the loop without a completion, so a transfer that hangs shows
    // up as a wrong count instead of a test that never returns.
    g_main_loop_quit(dl->loop);
    return FALSE;
}

std::string hexOf(const std::string &bytes) {
    static const char *d = "0123456789abcdef";
    std::string h;
    // Read as unsigned, because a negative char shifted right would give a negative index into the
    // digits.
    for (unsigned char c : bytes) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

std::string sendHex(const std::string &hex) { return "{\"op\":\"send_hex\",\"hex\":\"" + hex + "\"}"; }
std::string stall(double s) { return "{\"op\":\"stall\",\"seconds\":" + std::to_string(s) + "}"; }
// Follows the last record in the scripts that end normally. Scripts without it end in a close or a
// stall, or are refused earlier.
const char *END = "000000";

struct DownloadRow {
    const char *name;
    std::string steps;  // after the 23,1 request
    // How line ends are treated: 0 keeps the bytes, 1 turns CR LF into LF, and 2 decides by the
    // kind letter of the record, where 'l' is converted while 'b' and 'p' are not.
    int mode;
    // A local name that replaces the record's own name. A file that already has this name is
    // replaced without a question.
    const char *targetName;
    int cancel;
    int completions;
    const char *message;  // NULL for none
    std::vector<std::pair<std::string, std::string>> entries;  // (record name, local file content or "<none>")
};

struct SpoolHostGuard {
    SpoolHostGuard() {
        SpoolHost h = {hostTimerAdd, hostTimerRemove, hostGetFiles, hostMakeSocket, hostMessage, hostOverwrite};
        SPOOLSetHost(&h);
    }
    // The destructor also runs when an ASSERT ends the test, so the next test does not inherit
    // these callbacks.
    ~SpoolHostGuard() { SPOOLSetHost(nullptr); }
};

void runDownload(const harness::TempDir &tmp, const harness::TempDir &target, const DownloadRow &row, Download &d,
                 harness::Relay *relay = nullptr, long relayBps = 0) {
    // The script is the start of the connection, the 23,1 request with the auth text, and then the
    // row's records. With d.tls the start is the manager handshake and hostMakeSocket switches TLS
    // on; both look at the same field, so that they cannot disagree.
    Peer peer(tmp, "stream", "[" + std::string(d.tls ? tlsSteps() : "{\"op\":\"accept\"}") + "," +
                                 req(23, 1, "[\"string\"]", "[\"AUTH\"]") + "," + row.steps + "]");
    ASSERT_GT(peer.port, 0);
    // With a relay the client connects to the relay's front port, and the bytes reach the server
    // at the rate set below.
    d.streamPort = relay ? relay->front("127.0.0.1", peer.port) : peer.port;
    ASSERT_GT(d.streamPort, 0);
    if (relay) {
        ASSERT_TRUE(relay->set(0, harness::LinkSettings::rate(relayBps)));
    }
    d.cancelAfterProgress = row.cancel;
    d.loop = g_main_loop_new(nullptr, FALSE);
    const char *names[] = {"x"};
    // The call returns at once; the work is done by timer ticks while the loop below runs. This is
    // why the loop object has to exist before the start.
    ASSERT_EQ(SPOOLStartFilesTransfer(1, names, 1, row.targetName, target.path().c_str(), row.mode, onProgress,
                                      nullptr, onComplete, nullptr, nullptr),
              1);
    EXPECT_EQ(SPOOLStartFilesTransfer(1, names, 1, nullptr, target.path().c_str(), 0, nullptr, nullptr, nullptr,
                                      nullptr, nullptr),
              0);  // one download at a time
    // 20 seconds are enough for the slowest row, and the source is removed after the loop so that
    // it cannot hit a later test.
    guint guard = g_timeout_add(20000, giveUp, nullptr);
    g_main_loop_run(d.loop);
    g_source_remove(guard);
    // let a cancelled or finished transfer's timer go; no further completion may come
    for (int i = 0; i < 3; i++) {
        GMainContext *ctx = g_main_context_default();
        // Three pauses of 120 ms, each followed by the sources that have become due. A second
        // completion from a leftover timer would raise the counter that the caller checks.
        g_usleep(120000);
        while (g_main_context_iteration(ctx, FALSE)) {
        }
    }
    g_main_loop_unref(d.loop);
    EXPECT_FALSE(SPOOLIsRunning());
    // The result is not checked: a cancelled or failed download leaves scripted steps undone, and
    // the server then rightly reports a failure.
    peer.finish();
}

TEST(LxpmDownloads, Streams) {
    harness::TempDir tmp;
    SpoolHostGuard host;
    std::string big(10 * 1024 * 1024, '\0');
    // The fixed seed gives the same bytes in each run, so a failure can be repeated. Random bytes
    // include zeros and line-end characters, which a wrong text conversion would damage.
    srand(7);
    for (auto &ch : big) ch = (char)(rand() & 0xFF);
    harness::write_file(tmp.file("big.bin"), big);
    char bigHead[64];
    // A record head is the kind, the name with its length and the size. The name big.bin has 7
    // letters, hence 07; the size needs the long form, 80 and then eight hex digits, here 00a00000
    // for 10485760 bytes.
    snprintf(bigHead, sizeof bigHead, "6207%s80%08x", hexOf("big.bin").c_str(), (unsigned)big.size());
    // 256 is one more than a single byte can hold, so the row has to write the name length in the
    // long form, 80 and 00000100.
    std::string longName(256, 'n');

    std::vector<DownloadRow> rows = {
        {"automatic mode converts a text record", sendHex("6c05612e6c6f6703780d0a000000"), 2, nullptr, 0, 1, nullptr,
         {{"a.log", "x\n"}}},
        {"10 MB binary arrives whole",
         sendHex(bigHead) + ",{\"op\":\"send_file\",\"path\":\"" + tmp.file("big.bin") + "\"}," + sendHex(END), 2,
         nullptr, 0, 1, nullptr, {{"big.bin", big}}},
        {"256-byte name in the long form",
         sendHex("6280" + std::string("00000100") + hexOf(longName) + "0141" + END), 0, nullptr, 0, 1, nullptr,
         {{longName, "<none>"}}},  // longer than a file name may be: received, not written
        {"'M' record has no body", sendHex("4d03616263057401" + hexOf("z") + "0141" + END), 0, nullptr, 0, 1, nullptr,
         {{"z", "A"}}},
        {"close mid-body", sendHex("6201660a414243") + ",{\"op\":\"close\"}", 0, nullptr, 0, 1,
         "Error receiving files from server: file body", {}},
        {"hostile names stay inside the target",
         sendHex("6204" + hexOf("../x") + "0141" + "620b" + hexOf("/tmp/../y.t") + "0142" + "6202" + hexOf("..") +
                 "0143" + END),
         0, nullptr, 0, 1, nullptr, {{"../x", "A"}, {"/tmp/../y.t", "B"}, {"..", "<none>"}}},
        {"name length 0xFFFFFFFF refused", sendHex("6280ffffffff41"), 0, nullptr, 0, 1,
         "Error receiving files from server: lxpm header", {}},
        {"CR then x across a pause kept", sendHex("7401630341" + std::string("0d")) + "," + stall(0.4) + "," +
                                              sendHex(std::string("78") + END),
         1, nullptr, 0, 1, nullptr, {{"c", "A\rx"}}},
        {"CR LF across a pause is one LF", sendHex("74016403410d") + "," + stall(0.4) + "," + sendHex(std::string("0a") + END),
         1, nullptr, 0, 1, nullptr, {{"d", "A\n"}}},
        {"mode 0 keeps CR LF", sendHex("7401650341" + std::string("0d0a") + END), 0, nullptr, 0, 1, nullptr,
         {{"e", "A\r\n"}}},
        {"target name overwrites unasked", sendHex("7401660141" + std::string(END)), 0, "given.txt", 0, 1, nullptr,
         {{"f", "A"}}},
    };
    for (const DownloadRow &row : rows) {
        SCOPED_TRACE(row.name);
        harness::TempDir target;
        // The old contents make sure that there is something to overwrite. d.overwrite is 0, so a
        // question would be answered with no and the old text would remain.
        if (row.targetName) harness::write_file(target.file(row.targetName), "old contents");
        Download d;
        dl = &d;
        runDownload(tmp, target, row, d);
        EXPECT_EQ(d.completions, row.completions);
        if (row.message) {
            // Exactly one message: an error must neither go unreported nor be reported twice. The
            // completion call still comes once, as the counter above shows.
            ASSERT_EQ(d.messages.size(), 1u);
            EXPECT_EQ(d.messages[0], row.message);
        } else {
            EXPECT_TRUE(d.messages.empty());
        }
        // An ASSERT, because the loop below uses the same index for both lists.
        ASSERT_EQ(d.files.size(), row.entries.size());
        for (size_t i = 0; i < d.files.size(); i++) {
            EXPECT_EQ(d.files[i].name, row.entries[i].first);
            if (row.entries[i].second == "<none>") {
                EXPECT_STREQ(d.files[i].path, "");
            } else {
                std::string want = row.targetName ? target.file(row.targetName) : "";
                if (!row.targetName) {
                    // Repeats the rule of the program for local names: what follows the last
                    // slash. From /tmp/../y.t remains y.t and from ../x remains x, both inside the
                    // target directory.
                    const char *slash = strrchr(row.entries[i].first.c_str(), '/');
                    want = target.file(slash ? slash + 1 : row.entries[i].first);
                }
                EXPECT_EQ(d.files[i].path, want);
                // Compared inside EXPECT_TRUE, which prints only the path on failure; EXPECT_EQ
                // would print 10 MB of random bytes.
                EXPECT_TRUE(harness::read_file(d.files[i].path) == row.entries[i].second) << d.files[i].path;
            }
            free(d.files[i].name);
            free(d.files[i].path);
        }
    }
    // nothing was written next to the target directories
    struct stat st;
    EXPECT_NE(stat(tmp.file("x").c_str(), &st), 0);
    EXPECT_NE(stat("/tmp/y.t", &st), 0);
}

TEST(LxpmDownloads, FailuresAndCancel) {
    harness::TempDir tmp;
    SpoolHostGuard host;
    {
        SCOPED_TRACE("cancel mid-file: partial file removed, no completion");
        harness::TempDir target;
        Download d;
        dl = &d;
        // The record announces 10 bytes and the script sends 2 before it stalls, so the cancel
        // surely falls into the middle of a file. The entry of 1 for cancel makes onProgress ask
        // for it, and no completion is expected.
        DownloadRow row = {"cancel", sendHex("6201670a4142") + "," + stall(3), 0, nullptr, 1, 0, nullptr, {}};
        runDownload(tmp, target, row, d);
        EXPECT_EQ(d.completions, 0);
        struct stat st;
        EXPECT_NE(stat(target.file("g").c_str(), &st), 0);
    }
    {
        SCOPED_TRACE("a stalled stream ends the download");
        harness::TempDir target;
        Download d;
        dl = &d;
        // Half a second is well below the scripted pause of 3 seconds, so the limit runs out
        // first. The setting is global, and the old value returned here is put back after the run.
        uint32_t old = SPOOLSetStallTimeout(500);
        DownloadRow row = {"stall", sendHex("6201680a4142") + "," + stall(3), 0, nullptr, 0, 1, nullptr, {}};
        runDownload(tmp, target, row, d);
        SPOOLSetStallTimeout(old);
        EXPECT_EQ(d.completions, 1);
        ASSERT_EQ(d.messages.size(), 1u);
        EXPECT_EQ(d.messages[0], "Error receiving files from server: file body");
        // A record that was cut off does not appear in the list at all, unlike one that was
        // received completely but not written, which has an entry with an empty path.
        EXPECT_TRUE(d.files.empty());
        // A receive error leaves nothing of the cut record: not under its name, not beside it.
        EXPECT_EQ(harness::tree_snapshot(target.path()).size(), 0u);
    }
    {
        SCOPED_TRACE("an existing file and a refused overwrite: nothing written, entry kept");
        harness::TempDir target;
        harness::write_file(target.file("k"), "keep");
        Download d;
        dl = &d;
        d.overwrite = 0;
        DownloadRow row = {"refuse", sendHex("74016b0141" + std::string(END)), 0, nullptr, 0, 1, nullptr, {}};
        runDownload(tmp, target, row, d);
        // The refused file still has its entry, and the empty path says that nothing was stored.
        // The rest of the stream is read on, since its bytes have to be taken off the connection
        // in either case.
        ASSERT_EQ(d.files.size(), 1u);
        EXPECT_STREQ(d.files[0].path, "");
        EXPECT_EQ(harness::read_file(target.file("k")), "keep");
        free(d.files[0].name);
        free(d.files[0].path);
    }
    {
        SCOPED_TRACE("a symbolic link in the target is not followed");
        harness::TempDir target;
        // The link points to a file that does not exist. Opening it for writing in the usual way
        // would create that file outside the target directory, which is what the stat below looks
        // for.
        ASSERT_EQ(symlink(tmp.file("outside").c_str(), target.file("s").c_str()), 0);
        Download d;
        dl = &d;
        // The overwrite question is answered with yes, so a link left alone cannot be explained by
        // a refusal.
        d.overwrite = 1;
        DownloadRow row = {"link", sendHex("7401730141" + std::string(END)), 0, nullptr, 0, 1, nullptr, {}};
        runDownload(tmp, target, row, d);
        struct stat st;
        EXPECT_NE(stat(tmp.file("outside").c_str(), &st), 0);
        for (auto &f : d.files) {
            free(f.name);
            free(f.path);
        }
    }
    harness::TempDir target;
    // No names and a target directory that does not exist: the start itself returns 0, so neither
    // a server nor a main loop is needed here.
    EXPECT_EQ(SPOOLStartFilesTransfer(1, nullptr, 0, nullptr, tmp.file("missing").c_str(), 0, nullptr, nullptr,
                                      nullptr, nullptr, nullptr),
              0);
}

// A tick reads only what is there: over a slow link each TLS record of the stream takes two
// seconds to arrive whole, and a tick that met its first bytes ends at once instead of waiting
// for the rest; the file still arrives whole.
TEST(LxpmDownloads, TickNeverWaitsForARecord) {
    harness::TempDir tmp, target;
    SpoolHostGuard host;
    // 48 KiB make three TLS records of 16 KiB, so several ticks meet a record that has only begun
    // to arrive. The repeating alphabet would show a lost or doubled piece in the comparison
    // below.
    std::string body(48 * 1024, '\0');
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)('a' + i % 26);
    harness::write_file(tmp.file("body.bin"), body);
    char head[64];
    snprintf(head, sizeof head, "6201%s80%08x", hexOf("w").c_str(), (unsigned)body.size());
    harness::Relay relay(tmp);
    ASSERT_TRUE(relay.running());
    DownloadRow row = {"slow records", sendHex(head) + ",{\"op\":\"send_file\",\"path\":\"" + tmp.file("body.bin") +
                                           "\"}," + sendHex(END),
                       0, nullptr, 0, 1, nullptr, {{"w", ""}}};
    Download d;
    d.tls = 1;
    dl = &d;
    // The rate is in bits per second: 16384 * 8 / 64000 is about 2 seconds for a record and 6 for
    // the whole file, which leaves room before the watchdog at 20.
    runDownload(tmp, target, row, d, &relay, 64000);  // 16 KiB records: 2 s each
    EXPECT_EQ(d.completions, 1);
    EXPECT_TRUE(d.messages.empty()) << d.messages[0];
    ASSERT_EQ(d.files.size(), 1u);
    EXPECT_TRUE(harness::read_file(d.files[0].path) == body);
    // A tick that waited for the rest of a record would take up to 2 seconds. The limit of 400 ms
    // is far below that and still leaves space for a busy machine.
    EXPECT_LT(d.longestTickUs, 400 * 1000) << "a tick waited " << d.longestTickUs / 1000 << " ms";
    free(d.files[0].name);
    free(d.files[0].path);
}

// A download ended by a signal in the middle of a record (SIGTERM ends the program at once, as
// SIGKILL does): nothing stands under the record's name, neither for a new file nor over an
// old one.
TEST(LxpmDownloads, KilledDownloadLeavesNothingUnderItsName) {
    harness::TempDir tmp;
    for (int sig : {SIGTERM, SIGKILL}) {
        for (bool old : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (old ? ", over an old file" : ", a new file"));
            harness::TempDir target;
            if (old) harness::write_file(target.file("g"), "old contents");
            // The signal ends the process that raises it, so the download runs in a child and the
            // parent looks at the files afterwards. The callbacks and the dl pointer are set
            // inside the child and do not affect this process.
            std::string got = harness::run_in_child({}, [&] {
                SpoolHostGuard host;
                Download d;
                dl = &d;
                d.killWith = sig;
                // Allows the transfer to go on in the round with an old file; a refusal would
                // leave that file intact for the wrong reason.
                d.overwrite = 1;
                DownloadRow row = {"killed", sendHex("6201670a4142") + "," + stall(0.2), 0, nullptr, 0, 0, nullptr, {}};
                runDownload(tmp, target, row, d);
                // Only reached if the signal did not end the child. The text then comes back in
                // place of the mark that the parent searches for, and the test fails.
                return std::string("not killed");
            });
            EXPECT_NE(got.find("(child died)"), std::string::npos) << got;
            EXPECT_EQ(harness::read_file(target.file("g")), old ? "old contents" : "");
            struct stat st;
            // A missing file and an empty one both read as an empty text above, so the stat is
            // needed to tell that nothing was created in the round without an old file.
            EXPECT_EQ(stat(target.file("g").c_str(), &st) == 0, old);
        }
    }
}

TEST(LxpmDownloads, SafeNames) {
    struct {
        const char *in;
        const char *out;
    } cases[] = {{"a.log", "a.log"}, {"../../.bashrc", ".bashrc"}, {"/etc/passwd", "passwd"}, {"..", nullptr},
                 {".", nullptr},      {"", nullptr},                {"dir/", nullptr},        {"a\nb", nullptr},
                 {"x/..", nullptr}};
    for (auto &k : cases) {
        // The result is the part after the last slash, as a heap string, or null if that part
        // cannot name a file: empty, "." or "..", or with a line break inside. For "dir/" the part
        // is empty, and for "x/.." it is the parent directory, so both are refused.
        char *n = SPOOLSafeName(k.in);
        if (k.out)
            EXPECT_STREQ(n, k.out) << k.in;
        else
            EXPECT_EQ(n, nullptr) << k.in;
        free(n);
    }
}

// ---- Kerberos login against a real KDC ---------------------------------------------------

const char kAcceptor[] = R"(#include <gssapi/gssapi.h>
#include <stdio.h>
int main(int argc, char **argv) {
  FILE *f = fopen(argv[1], "rb"); static char tok[65536]; size_t n = fread(tok, 1, sizeof tok, f); fclose(f);
  gss_buffer_desc in = {n, tok}, out = {0, 0}, shown = {0, 0};
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT; gss_name_t src; OM_uint32 minor;
  if (gss_accept_sec_context(&minor, &ctx, GSS_C_NO_CREDENTIAL, &in, GSS_C_NO_CHANNEL_BINDINGS, &src, NULL,
                             &out, NULL, NULL, NULL) != GSS_S_COMPLETE) return 1;
  gss_display_name(&minor, src, &shown, NULL);
  printf("%.*s\n", (int)shown.length, (char *)shown.value);
  return 0;
}
)";

// True only when the command ends with 0. Its output is thrown away, so a tool that is not
// installed appears simply as false.
bool sh(const std::string &cmd) { return harness::run_command({"sh", "-c", cmd + " >/dev/null 2>&1"}) == 0; }

std::string unhex(const std::string &h) {
    std::string out;
    // Takes two digits at a time; a single digit left at the end is dropped.
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += (char)strtol(h.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

TEST(LxpmKerberos, LoginWithATicketFromARealKdc) {
    harness::TempDir dir;
    // The whole realm lives in this directory: configuration, database, ticket cache and service
    // keys. Nothing of the machine's own Kerberos setup is read or changed.
    const std::string d = dir.path();
    harness::write_file(d + "/kadm5.acl", "");
    // Name lookups are switched off, so the test needs no DNS and the host name in the ticket
    // stays exactly as written. The port has to match the one in kdc.conf below.
    harness::write_file(d + "/krb5.conf",
                        "[libdefaults]\n default_realm = TEST.LOCAL\n dns_lookup_kdc = false\n"
                        " dns_canonicalize_hostname = false\n rdns = false\n[realms]\n"
                        " TEST.LOCAL = {\n  kdc = 127.0.0.1:18889\n }\n[domain_realm]\n .test.local = TEST.LOCAL\n");
    harness::write_file(d + "/kdc.conf", "[kdcdefaults]\n kdc_listen = 127.0.0.1:18889\n kdc_tcp_listen = 127.0.0.1:18889\n"
                                         "[realms]\n TEST.LOCAL = {\n  database_name = " + d + "/principal\n"
                                         "  key_stash_file = " + d + "/stash\n  acl_file = " + d + "/kadm5.acl\n }\n");
    // Set before the first tool runs, because the tools, the KDC, the acceptor and the library in
    // this process find their files through these variables. They are removed again at the end so
    // that later tests do not see this realm.
    setenv("KRB5_CONFIG", (d + "/krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", (d + "/kdc.conf").c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + d + "/cc").c_str(), 1);
    setenv("KRB5_KTNAME", (d + "/srv.keytab").c_str(), 1);
    // The order matters: the database must exist before principals are added, and the service
    // principal before its key can be written to the keytab. The acceptor later uses that keytab
    // to open the token.
    ASSERT_TRUE(sh("kdb5_util create -s -r TEST.LOCAL -P masterpw") &&
                sh("kadmin.local -q 'addprinc -pw alicepw alice'") &&
                sh("kadmin.local -q 'addprinc -randkey tolvar/srv.test.local'") &&
                sh("kadmin.local -q 'ktadd -k " + d + "/srv.keytab tolvar/srv.test.local'"));
    harness::write_file(d + "/acceptor.c", kAcceptor);
    // The acceptor is compiled here and uses the system's GSSAPI library alone, so the token is
    // judged by code that shares nothing with the client under test.
    ASSERT_TRUE(sh("cc -o " + d + "/acceptor " + d + "/acceptor.c -lgssapi_krb5"));
    pid_t kdc = fork();
    if (kdc == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        // With -n the KDC stays in the foreground, so the process id from fork is the one to stop
        // later. If the program cannot be started, _exit leaves the child without running the
        // parent's cleanup a second time.
        execlp("krb5kdc", "krb5kdc", "-n", (char *)nullptr);
        _exit(127);
    }
    bool ticket = false;
    // The KDC needs a moment before it answers. kinit is repeated up to 100 times with pauses of
    // 0.1 seconds, and the first success also puts alice's ticket into the cache.
    for (int i = 0; i < 100 && !(ticket = sh("echo alicepw | kinit alice")); i++) usleep(100000);
    ASSERT_TRUE(ticket);

    SetKerberosConfig("", nullptr, nullptr);
    // The host part of the service principal made above. The login below passes "ignored" as its
    // service name, which has no principal in this realm, so the token can be made only if the
    // name set here is used.
    SetKerberosHostName("srv.test.local");
    VER cv = clientVersion();
    Peer peer(dir, "krb",
              "[{\"op\":\"accept\"}," +
                  req(17, 1, AUTH_TYPES, fmt("[%s,%s,9,\"alice\",\"\",null,3]", CLIENT_VER, LOCAL).c_str()) + "," +
                  reply(17, 1, 1, "[[\"version\",[13,9,0,0]],[\"byte\",2],[\"byte\",0],[\"string\",\"alice\"],[\"string\",\"\"]]") +
                  "]");
    LXPMConnection *c = peer.connect();
    ASSERT_NE(c, nullptr);
    // This debug bit writes the trace that names the ticket to standard error. The capture begins
    // after the mask is set and ends before it is put back, so only this login is in the text.
    unsigned int oldMask = debugSetMask(DEBUG_LXPM_REPLY);
    harness::CaptureFd err;
    int st = 0, prompt;
    VER sv;
    char *user = nullptr, *extra = nullptr;
    LXPMPermissions p;
    memset(&p, 0, sizeof p);
    // The password is null, which asks for the Kerberos login as the empty one does.
    int r = LXPMAuthenticateUser(c, &cv, "alice", nullptr, 0, &st, &sv, &user, &p, &prompt, &extra, "ignored");
    std::string trace = err.finish();
    debugSetMask(oldMask);
    // Closes the connection so that the server can end; finish() waits for that, and the log is
    // read only afterwards.
    LXPMFree(c);
    EXPECT_TRUE(peer.finish()) << harness::read_file(peer.log);
    EXPECT_EQ(r, 1);
    // The permission byte is 2, the bit for a Kerberos login.
    EXPECT_EQ(p.kerberosLogin, 1);
    EXPECT_NE(trace.find("kerberos ticket"), std::string::npos) << trace;
    free(user);
    free(extra);

    // The token the simulated server received is accepted for alice.
    std::string log = harness::read_file(peer.log);
    // The log shows the decoded fields one after the other. The token is the text after the user
    // name and the empty password, so the search is for these two with the quote that opens the
    // next.
    size_t at = log.find("\"alice\", \"\", \"");
    ASSERT_NE(at, std::string::npos) << log;
    at += strlen("\"alice\", \"\", \"");
    std::string hex = log.substr(at, log.find('"', at) - at);
    // An empty or very short value would mean that no token was sent; 100 hex digits are 50 bytes.
    ASSERT_GT(hex.size(), 100u);
    harness::write_file(d + "/token", unhex(hex));
    std::string out;
    // The acceptor returns 0 only when the token completes a security context with the key from
    // the keytab. It then prints the client name it found, which has to be alice in this realm.
    EXPECT_EQ(harness::run_command({d + "/acceptor", d + "/token"}, &out), 0);
    EXPECT_EQ(out, "alice@TEST.LOCAL\n");

    kill(kdc, SIGTERM);
    // Waits for the KDC to end, so that neither a zombie nor the occupied port remains.
    waitpid(kdc, nullptr, 0);
    unsetenv("KRB5_CONFIG");
    unsetenv("KRB5_KDC_PROFILE");
    unsetenv("KRB5CCNAME");
    unsetenv("KRB5_KTNAME");
}

// ---- Against the stateful simulated server ---------------------------------------------

std::string jsonText(const char *t) {
    std::string o = "\"";
    // Puts a backslash before quotes and backslashes, which an enciphered password may contain.
    // Control characters are passed through, so the text must not hold line breaks.
    for (const char *p = t; *p; p++) {
        if (*p == '"' || *p == '\\') o += '\\';
        o += *p;
    }
    return o + "\"";
}

TEST(LxpmStateful, LoginFilesAndSessions) {
    harness::TempDir tmp;
    // The two methods have their own keys, and both must be set before the first PWD_Encrypt. They
    // are cleared at the end of the test.
    ASSERT_TRUE(PWD_SetKey(PWD_AES, "0123456789abcdefghijkl"));
    ASSERT_TRUE(PWD_SetKey(PWD_OLDSTYLE, "0123456789abcdefghijklmnopqrstuvwx"));
    VER cv = clientVersion();
    // method 3 when the handshake offers AES, else 0: the server knows the wire texts only
    for (int method : {PWD_AES, PWD_OLDSTYLE}) {
        SCOPED_TRACE(method);
        // Enciphered once and used on both sides: in the server's state and in the client's
        // request. The server only compares the texts and never needs the key.
        char *pw = PWD_Encrypt("secret", method);
        char *answer = PWD_Encrypt("1234", method);
        ASSERT_TRUE(pw && answer && *pw);
        // The password, the permission byte 20, the challenge with its answer, and one injected
        // status: the server answers 25,4 with 131 whatever its files are.
        std::string state = "{\"users\":{\"alice\":{\"password\":" + jsonText(pw) +
                            ",\"perms\":20,\"challenge\":{\"type\":2,\"prompt\":\"Code:\",\"answer\":" +
                            jsonText(answer) + "}}},\"version\":[13,8,6,0],\"inject\":{\"25,4\":131}}";
        Peer peer(tmp, "state" + std::to_string(method),
                  "[" + tlsSteps() + ",{\"op\":\"serve\",\"count\":21,\"state\":" + state + "}]");
        // The count of 21 in the script is the number of requests made below, from the login to
        // the last list of running sessions. Adding or removing a request here means changing it
        // as well, or the server's verdict at the end is wrong.
        LXPMConnection *c = peer.connectTls();
        ASSERT_NE(c, nullptr);
        int st = 0, prompt = 0;
        VER sv;
        char *user = nullptr, *extra = nullptr;
        LXPMPermissions p;
        memset(&p, 0, sizeof p);
        ASSERT_TRUE(LXPMAuthenticateUser(c, &cv, "alice", pw, 0, &st, &sv, &user, &p, &prompt, &extra, nullptr));
        EXPECT_EQ(st, LXPM_AUTH_CHALLENGE);
        EXPECT_STREQ(extra, "Code:");
        // The next call stores new strings in the same variables, so the old ones have to be freed
        // first.
        free(user);
        free(extra);
        ASSERT_TRUE(LXPMAuthenticateResponse(c, prompt, answer, &st, &user, &p, &prompt, &extra));
        EXPECT_EQ(st, LXPM_OK);
        EXPECT_EQ(p.canEditXdesksets, 1);
        free(user);
        free(extra);

        UserFile *my = uf(nullptr, 'p', "My.cfg"), *nw = uf(nullptr, 'p', "New.cfg");
        const char *text = "[Screen]\nWidth=1024\n\n";
        ASSERT_TRUE(LXPMSaveUserFile(c, my, 0, (uint32_t)strlen(text), text, &st));
        EXPECT_EQ(st, 1);
        // The third argument 0 forbids overwriting. The call itself succeeds and the status tells
        // of the refusal; the sections read next still show the first contents.
        ASSERT_TRUE(LXPMSaveUserFile(c, my, 0, 1, "x", &st));
        EXPECT_EQ(st, LXPM_UF_FILE_EXISTS);

        CfgFile *cf = CFG_newFile();
        // Asked for in lower case and found again below as "Screen": section names ignore case on
        // the way to the server and in the local object.
        CFG_addEmptySectionToFile(cf, "screen");
        ASSERT_TRUE(LXPMGetUserFileIniSections(c, my, cf, &st));
        char v[CFG_VALUE_SIZE];
        CFG_getKey(CFG_getSection(cf, "Screen"), "Width", v, nullptr);
        EXPECT_STREQ(v, "1024");
        CFG_setKey(CFG_getSection(cf, "Screen"), "Width", "800");
        // A section that did not exist before counts as changed like a changed key, so both go out
        // in one request. The whole file read afterwards shows that the server merged them.
        CFG_setKey(CFG_getSection(cf, "Font"), "Size", "10");
        ASSERT_TRUE(LXPMSaveUserFileIniSections(c, my, cf, &st));
        EXPECT_EQ(st, 1);
        CFG_freeFile(cf);

        uint32_t n;
        uint8_t *bytes = nullptr;
        ASSERT_TRUE(LXPMGetUserFile(c, my, &st, &n, &bytes));
        std::string got((const char *)bytes, n);
        free(bytes);
        EXPECT_NE(got.find("Width=800"), std::string::npos) << got;
        EXPECT_NE(got.find("[Font]\nSize=10"), std::string::npos) << got;

        UserFile *pat = uf(nullptr, 'p', "*.cfg");
        PLIST l = nullptr;
        ASSERT_TRUE(LXPMGetUserFileList(c, pat, 0, &st, &l));
        ASSERT_NE(l, nullptr);
        EXPECT_STREQ(((UserFileListEntry *)l->data)->file->name, "My.cfg");
        freeUserFileList(l);
        // From here on My.cfg is gone and New.cfg stands in its place. Deleting the old name must
        // therefore fail with "no such", and the launch further down uses the new one.
        ASSERT_TRUE(LXPMRenameUserFile(c, my, nw, &st));
        EXPECT_EQ(st, 1);
        ASSERT_TRUE(LXPMDeleteUserFile(c, my, &st));
        EXPECT_EQ(st, LXPM_UF_NO_SUCH);
        ASSERT_TRUE(LXPMCopyUserFile(c, nw, my, &st));
        EXPECT_EQ(st, LXPM_UF_NO_PERMISSION);  // injected

        // Running an Xrunspec in the current session (display 0): only a file that exists.
        UserFile *xr = uf(nullptr, 's', "app.xr"), *none = uf(nullptr, 's', "none.xr");
        // 11 is the length of the text with its line break. The file has to be on the server
        // before the start request, because that request names it and does not send it.
        ASSERT_TRUE(LXPMSaveUserFile(c, xr, 0, 11, "[Xrunspec]\n", &st));
        ASSERT_TRUE(LXPMStartXrunspec(c, 0, "", xr, &st));
        EXPECT_EQ(st, 1);
        ASSERT_TRUE(LXPMStartXrunspec(c, 0, "", none, &st));
        EXPECT_EQ(st, 130);
        ufFree(xr);
        ufFree(none);

        uint16_t display = 0;
        char *pm = nullptr, *tok = nullptr;
        UserFile *prof = nullptr;
        // The second file is null, a launch without an Xrunspec. The server chooses the display,
        // and the number returned here is used for the requests that follow.
        ASSERT_TRUE(LXPMCMLaunch(c, 0, 0, nw, nullptr, "", "", &st, &display, &pm, &prof, &tok));
        EXPECT_EQ(st, 1);
        free(pm);
        free(tok);
        ufFree(prof);
        ASSERT_TRUE(LXPMCMSuspend(c, display, "", "lunch", &st));
        EXPECT_EQ(st, 1);
        l = nullptr;
        ASSERT_TRUE(LXPMGetSuspendedProxyList(c, &st, &l));
        SuspendedProxy *sp = l ? (SuspendedProxy *)l->data : nullptr;
        // Suspended and not running: the state has an S without an R. The description is the text
        // given to the suspend request, and the address is the loopback address in network byte
        // order.
        EXPECT_TRUE(sp && sp->display == display && sp->suspended && !sp->running &&
                    !strcmp(sp->description, "lunch") && sp->address == htonl(0x7F000001));
        freeSuspendedProxyList(l);
        ASSERT_TRUE(LXPMCMResume(c, display, "", &st, &pm, &tok));
        EXPECT_EQ(st, 1);
        free(pm);
        free(tok);
        // The same request a second time: the session runs again, so it cannot be resumed. The
        // strings were freed in between because this call writes new ones.
        ASSERT_TRUE(LXPMCMResume(c, display, "", &st, &pm, &tok));
        EXPECT_EQ(st, LXPM_CM_NOT_SUSPENDED);
        free(pm);
        free(tok);
        ASSERT_TRUE(LXPMTerminateProxy(c, display, "", 0, &st));
        EXPECT_EQ(st, 1);
        l = nullptr;
        ASSERT_TRUE(LXPMGetRunningProxyList(c, &st, &l));
        // The only session was terminated just before, so the list is empty, and an empty list is
        // a null pointer.
        EXPECT_EQ(l, nullptr);
        LXPMFree(c);
        EXPECT_TRUE(peer.finish()) << harness::read_file(peer.log);
        for (UserFile *f : {my, nw, pat}) ufFree(f);
        PWD_Free(pw);
        PWD_Free(answer);
    }
    PWD_ClearKeys();
}

// The host callback below gets no connection argument, so the manager connection is kept here
// while the test runs.
LXPMConnection *pmConnection;
int hostGetFilesFromPm(int spool, uint32_t count, const char *const *names, char **auth) {
    int st = 0;
    uint8_t comp;
    int ok = spool ? LXPMGetSpoolFiles(pmConnection, 0, count, names, &st, &comp, auth)
                   : LXPMGetProxyTempFiles(pmConnection, 0, count, names, &st, &comp, auth);
    // The download code sees one number: the server's status when a reply came, or the code for a
    // lost connection when none did. A status other than success keeps the stream from being
    // opened.
    return ok ? st : LXPM_CONNECTION_LOST;
}

TEST(LxpmStateful, SpoolListAndDownload) {
    harness::TempDir tmp, target;
    SpoolHost h = {hostTimerAdd, hostTimerRemove, hostGetFilesFromPm, hostMakeSocket, hostMessage, hostOverwrite};
    SPOOLSetHost(&h);
    // Two servers as in real use: one answers the list and the send requests, the other delivers
    // the files. The count of 3 covers the list, the refused request and the accepted one.
    Peer pm(tmp, "pm", "[{\"op\":\"accept\"},{\"op\":\"serve\",\"count\":3,\"state\":{\"spool\":{\"report.ps\":\"%!PS\\r\\n\"}}}]");
    Peer stream(tmp, "stream", "[{\"op\":\"accept\"},{\"op\":\"serve_stream\",\"auth\":\"AUTH\",\"files\":[[\"p\",\"report.ps\",\"%!PS\\r\\n\"],[\"M\",\"skip\",\"zz\"]]}]");
    pmConnection = pm.connect();
    ASSERT_NE(pmConnection, nullptr);
    int st;
    PLIST l = nullptr;
    ASSERT_TRUE(LXPMGetSpoolFileList(pmConnection, &st, &l));
    ServerFile *f = l ? (ServerFile *)l->data : nullptr;
    // Four characters, CR and LF make 6 bytes.
    ASSERT_TRUE(f && !strcmp(f->name, "report.ps") && f->size == 6);
    freeServerFileList(l);
    const char *missing[] = {"nope.ps"};
    // The name is not in the spool, so the manager refuses and the start returns 0. No stream
    // connection may be made, or the stream server's script would be used up before the real
    // download.
    EXPECT_EQ(SPOOLStartFilesTransfer(1, missing, 1, nullptr, target.path().c_str(), 2, nullptr, nullptr, onComplete,
                                      nullptr, nullptr),
              0);  // refused send request: nothing started
    Download d;
    dl = &d;
    d.streamPort = stream.port;
    d.loop = g_main_loop_new(nullptr, FALSE);
    const char *names[] = {"report.ps"};
    ASSERT_EQ(SPOOLStartFilesTransfer(1, names, 1, nullptr, target.path().c_str(), 2, onProgress, nullptr,
                                      onComplete, nullptr, nullptr),
              1);
    guint guard = g_timeout_add(20000, giveUp, nullptr);
    g_main_loop_run(d.loop);
    g_source_remove(guard);
    g_main_loop_unref(d.loop);
    EXPECT_EQ(d.completions, 1);
    // The stream also carries an 'M' record, which makes no entry in the list, so one file
    // remains.
    ASSERT_EQ(d.files.size(), 1u);
    EXPECT_EQ(d.files[0].kind, 'p');
    EXPECT_EQ(harness::read_file(target.file("report.ps")), "%!PS\r\n");  // 'p' is not converted
    for (auto &t : d.files) {
        free(t.name);
        free(t.path);
    }
    // Freed before the two finish() calls, and the pointer is cleared so that no callback can use
    // a freed connection.
    LXPMFree(pmConnection);
    pmConnection = nullptr;
    EXPECT_TRUE(pm.finish()) << harness::read_file(pm.log);
    EXPECT_TRUE(stream.finish()) << harness::read_file(stream.log);
    SPOOLSetHost(nullptr);
}

// The bytes of every hex dump in a debug text, joined: a secret split over two dump lines
// is still found.
std::string dumpedBytes(const std::string &text) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Only what stands before the first bar is read as hex; the readable column behind it is
        // ignored. Lines without a bar are no dump lines.
        size_t bar = line.find('|');
        if (bar == std::string::npos) continue;
        std::istringstream cells(line.substr(0, bar));
        std::string cell;
        std::string bytes;
        bool dump = true;
        while (cells >> cell) {
            // A single cell that is not two hex digits rules out the whole line, and the bytes
            // collected from it so far are dropped. Thus "41 42 | AB" gives AB, while "size 42 |
            // x" gives nothing.
            if (cell.size() != 2 || !isxdigit((unsigned char)cell[0]) || !isxdigit((unsigned char)cell[1])) {
                dump = false;
                break;
            }
            bytes += (char)strtol(cell.c_str(), nullptr, 16);
        }
        // Lines are joined without a separator. If one line ends with the bytes of "ZQ" and the
        // next begins with "X", the result contains "ZQX" in one piece.
        if (dump) out += bytes;
    }
    return out;
}

// Every request family at every debug bit, with secrets planted in what the client sends
// (password, prompt answer, auth tokens, download auth data) and in what it reads (session
// key, proxy, suspend and forwarding keys, the cluster manager's tokens, auth data): none
// reaches standard error, the trace file or the event log, neither as text nor in a dump.
TEST(LxpmRequests, TracesCarryNoSecrets) {
    // Each planted text is different, so a failure names the value that leaked and with it the
    // request it came from.
    const char *PW = "ZQXpassword1", *ANSWER = "ZQXanswer2", *TOK = "ZQXauthtoken3", *SKEY = "ZQXsessionkey4",
               *PKEY = "ZQXproxykey5", *SUSP = "ZQXsuspendkey6", *FWD = "ZQXforwardkey7", *CMTOK = "ZQXcmtoken8",
               *AUTHDATA = "ZQXauthdata9";
    const char *secrets[] = {PW, ANSWER, TOK, SKEY, PKEY, SUSP, FWD, CMTOK, AUTHDATA};
    // Gives the configuration and the event log a home of their own, so that the log searched
    // below holds only what this test caused.
    harness::TempHome home;
    harness::TempDir tmp;
    CONFIGtempRoot = tmp.path().c_str();
    ASSERT_EQ(CONFIGinit("/usr/bin/tvmxc"), 1);
    LOGstartLog();
    int loaded = 0;
    // Connects the library's messages to the event log; with the quiet callbacks that the other
    // tests use, the log would be empty and the check would prove nothing.
    LXPMInit("libssl.so.3", "libcrypto.so.3", &loaded, LOGlogInfo, LOGlogWarning, acceptAny, 1);
    VER cv = clientVersion();
    UserFile *xd = uf(nullptr, 'p', "Default.cfg"), *xr = uf(nullptr, 's', "run.cfg");
    PeACL *acl = LXPMNewPeACL();
    LXPMAddPeACLElement(acl, "ann", 'v');
    // The secret stands beside a harmless key in the same block, so the trace has to tell them
    // apart by the key's name.
    const std::string block = std::string("[\"block\",\"s\",[[\"SessionKey\",\"") + SKEY + "\"],[\"Width\",\"800\"]]]";
    // Serves for both 20,19 and 20,38, whose replies have the same layout; it carries three
    // secrets: the suspend key, the session key in the block, and the forwarding key.
    const std::string keyed = "[[\"byte\",2],[\"string\",\"" + std::string(SUSP) + "\"]," + block +
                              ",[\"u16\",5502],[\"string\",\"" + FWD + "\"],[\"version\",[13,9,0,2]]]";
    const std::string cmReply = "[[\"byte\",0],[\"string\",\"pm:1\"],[\"string\",\"" + std::string(CMTOK) + "\"]]";
    const std::string bigReply = "[[\"byte\",0],[\"string\",\"" + std::string(AUTHDATA) + "\"]]";
    const std::string emptyList = "[[\"generic_list\",[]]]";
    const char *RESUME = "[\"byte\",\"u16\",\"string\",\"sockaddr\",\"version\"]";
    // The server checks that each planted secret really went out.
    auto sent = [](const char *types, const std::string &expect) { return std::make_pair(std::string(types), expect); };
    const std::string tok = std::string("\"") + TOK + "\"";
    struct Call {
        int cat, code;
        // Where this is filled, the server compares the fields, with null for those of no
        // interest. A secret that never left the client could not leak, and the test would pass
        // without having tested anything.
        std::pair<std::string, std::string> request;  // element types and expected values; empty: not decoded
        std::string reply;                            // "": none
        std::function<int(LXPMConnection *, int *)> run;
    };
    // Results that the calls write and nobody reads; only their appearance in a trace matters
    // here.
    int st = 0;
    uint16_t d = 0, port = 0;
    uint8_t comp = 0;
    int i1 = 0, i2 = 0;
    VER sv;
    const char *names[] = {"report.ps"};
    auto text = [](char *t) { free(t); };
    const std::vector<Call> calls = {
        {17, 1, sent(AUTH_TYPES, "[null,null,8,\"alice\",\"" + std::string(PW) + "\",\"\",null]"),
         "[[\"version\",[13,9,0,0]],[\"byte\",0],[\"byte\",2],[\"string\",\"alice\"],[\"string\",\"Code:\"]]",
         [&](LXPMConnection *c, int *s) {
             char *u, *e;
             LXPMPermissions p;
             int prompt;
             int r = LXPMAuthenticateUser(c, &cv, "alice", PW, 0, s, &sv, &u, &p, &prompt, &e, nullptr);
             text(u), text(e);
             return r;
         }},
        {17, 3, sent("[\"byte\",\"string\"]", "[2,\"" + std::string(ANSWER) + "\"]"),
         "[[\"byte\",0],[\"byte\",0],[\"string\",\"alice\"],[\"string\",\"\"]]",
         [&](LXPMConnection *c, int *s) {
             char *u, *e;
             LXPMPermissions p;
             int prompt;
             int r = LXPMAuthenticateResponse(c, 2, ANSWER, s, &u, &p, &prompt, &e);
             text(u), text(e);
             return r;
         }},
        {24, 1, {}, "[[\"byte\",0],[\"u16\",6003],[\"string\",\":5501\"],[\"userfile\",\"-,p,P.cfg,,\"],[\"string\",\"" +
                        std::string(CMTOK) + "\"]]",
         [&](LXPMConnection *c, int *s) {
             char *pm, *t;
             UserFile *prof;
             int r = LXPMCMLaunch(c, 1, 1, xd, xr, "", "", s, &d, &pm, &prof, &t);
             text(pm), text(t), ufFree(prof);
             return r;
         }},
        {24, 2, {}, cmReply, [&](LXPMConnection *c, int *s) {
             char *pm, *t;
             int r = LXPMCMResume(c, 7, "node", s, &pm, &t);
             text(pm), text(t);
             return r;
         }},
        {24, 3, {}, cmReply, [&](LXPMConnection *c, int *s) {
             char *pm, *t;
             int r = LXPMCMShare(c, 7, "node", s, &pm, &t);
             text(pm), text(t);
             return r;
         }},
        {24, 4, {}, cmReply, [&](LXPMConnection *c, int *s) {
             char *pm, *t;
             int r = LXPMCMPluginLaunch(c, 1, "", s, &pm, &t);
             text(pm), text(t);
             return r;
         }},
        {24, 5, {}, "[[\"byte\",0]]", [&](LXPMConnection *c, int *s) { return LXPMCMSuspend(c, 7, "node", "d", s); }},
        {20, 5, sent("[\"byte\",\"userfile\",\"userfile\",\"string\",\"sockaddr\",\"version\"]",
                     "[2,null,null," + tok + ",null,null]"),
         "[[\"u16\",6003]," + block + ",[\"u16\",5501],[\"version\",[13,9,0,2]],[\"string\",\"" + PKEY + "\"]]",
         [&](LXPMConnection *c, int *s) {
             CfgBlock *b;
             char *k;
             int r = LXPMLaunchProxy(c, xd, xr, TOK, &cv, s, &d, &b, &port, &sv, &k);
             if (b) CFG_freeBlock(b);
             text(k);
             return r;
         }},
        {20, 19, sent(RESUME, "[2,7," + tok + ",null,null]"), keyed, [&](LXPMConnection *c, int *s) {
             CfgBlock *b;
             char *sk, *fk;
             int r = LXPMResume(c, 7, TOK, &cv, s, &i1, &i2, &sk, &b, &port, &fk, &sv);
             if (b) CFG_freeBlock(b);
             text(sk), text(fk);
             return r;
         }},
        {20, 38, sent(RESUME, "[2,7," + tok + ",null,null]"), keyed, [&](LXPMConnection *c, int *s) {
             CfgBlock *b;
             char *sk, *fk;
             int r = LXPMShareProxy(c, 7, TOK, &cv, s, &i1, &sk, &b, &port, &fk, &sv);
             if (b) CFG_freeBlock(b);
             text(sk), text(fk);
             return r;
         }},
        {20, 2, {}, "[" + block + "]", [&](LXPMConnection *c, int *s) {
             CfgBlock *b;
             int r = LXPMResetProxy(c, s, &b);
             if (b) CFG_freeBlock(b);
             return r;
         }},
        {20, 3, {}, "[]", [&](LXPMConnection *c, int *s) { return LXPMTerminateProxy(c, 7, "node", 0, s); }},
        {20, 65, sent("[\"u16\",\"string\",\"userfile\",\"sockaddr\"]", "[7," + tok + ",null,null]"), "[]",
         [&](LXPMConnection *c, int *s) { return LXPMStartXrunspec(c, 7, TOK, xr, s); }},
        {20, 66, sent("[\"u16\",\"string\",\"string\",\"sockaddr\"]", "[7," + tok + ",\"xterm\\n\",null]"), "[]",
         [&](LXPMConnection *c, int *s) {
             std::string path = tmp.file("fwd.xr");
             harness::write_file(path, "xterm\n");
             UserFile local;
             memset(&local, 0, sizeof local);
             // For a forwarded Xrunspec the csv field holds the path of a local file, and the
             // file's contents go out as the second string. The record lives on the stack and
             // borrows the path, so it must not go to ufFree.
             local.csv = (char *)path.c_str();
             return LXPMStartForwardedXrunspec(c, 7, TOK, &local, s);
         }},
        {20, 34, {}, "[[\"acl\",[[\"ann\",\"v\"]]]]", [&](LXPMConnection *c, int *s) {
             PeACL *l = LXPMNewPeACL();
             int r = LXPMGetSharingACL(c, "node", 7, s, l);
             LXPMFreePeACL(l);
             return r;
         }},
        {20, 35, {}, "[]", [&](LXPMConnection *c, int *s) { return LXPMSaveSharingACL(c, "node", 7, acl, s); }},
        {20, 36, {}, "[]", [&](LXPMConnection *c, int *s) { return LXPMSetSharingState(c, "node", 7, 1, s); }},
        {20, 39, {}, "[]", [&](LXPMConnection *c, int *s) { return LXPMAllowShareRequest(c, "join-request", 1, s); }},
        {20, 40, {}, "[[\"generic_list\",[[5,0,\"carol\"]]]]", [&](LXPMConnection *c, int *s) {
             PLIST l = nullptr;
             int r = LXPMGetJoinedList(c, "node", 7, s, &l);
             LXPMFreeGenericList(l);
             return r;
         }},
        {20, 4, sent("[\"byte\",\"string\",\"sockaddr\",\"version\",\"file_list\",\"string\",\"string\"]",
                     "[0," + tok + ",null,null,[],\"a\",\"b\"]"),
         "[[\"u16\",6001]," + block + ",[\"u16\",5503],[\"version\",[13,9,0,0]],[\"string\",\"" + PKEY +
             "\"],[\"file_list\",[]]]",
         [&](LXPMConnection *c, int *s) {
             CfgBlock *b;
             char *k;
             PLIST out = nullptr;
             int r = LXPMPluginLaunchProxy(c, TOK, &cv, nullptr, "a", "b", s, &d, &b, &port, &sv, &k, &out);
             if (b) CFG_freeBlock(b);
             text(k);
             FILELISTfree(out);
             return r;
         }},
        {20, 52, {}, "[]", [&](LXPMConnection *c, int *s) { return LXPMPluginSyncProxyFiles(c, nullptr, s); }},
        {20, 16, {}, emptyList, [&](LXPMConnection *c, int *s) {
             PLIST l = nullptr;
             int r = LXPMGetSuspendedProxyList(c, s, &l);
             freeSuspendedProxyList(l);
             return r;
         }},
        {20, 20, {}, emptyList, [&](LXPMConnection *c, int *s) {
             PLIST l = nullptr;
             int r = LXPMGetRunningProxyList(c, s, &l);
             freeSuspendedProxyList(l);
             return r;
         }},
        {20, 32, {}, emptyList, [&](LXPMConnection *c, int *s) {
             PLIST l = nullptr;
             int r = LXPMGetShareableProxyList(c, s, &l);
             freeShareableProxyList(l);
             return r;
         }},
        {20, 48, {}, emptyList, [&](LXPMConnection *c, int *s) {
             PLIST l = nullptr;
             int r = LXPMGetProxyTempFileList(c, s, &l);
             freeServerFileList(l);
             return r;
         }},
        {20, 64, {}, emptyList, [&](LXPMConnection *c, int *s) {
             PLIST l = nullptr;
             int r = LXPMGetLocalProxyList(c, s, &l);
             freeLocalProxyList(l);
             return r;
         }},
        {22, 1, {}, emptyList, [&](LXPMConnection *c, int *s) {
             PLIST l = nullptr;
             int r = LXPMGetUsersList(c, s, &l);
             freeUsersList(l);
             return r;
         }},
        {22, 64, {}, emptyList, [&](LXPMConnection *c, int *s) {
             PLIST l = nullptr;
             int r = LXPMGetNodeList(c, s, &l);
             freeNodeList(l);
             return r;
         }},
        {19, 16, {}, emptyList, [&](LXPMConnection *c, int *s) {
             PLIST l = nullptr;
             int r = LXPMGetSystemFonts(c, s, &l);
             LXPMFreeGenericList(l);
             return r;
         }},
        {25, 1, {}, emptyList, [&](LXPMConnection *c, int *s) {
             PLIST l = nullptr;
             int r = LXPMGetUserFileList(c, xd, 1, s, &l);
             freeUserFileList(l);
             return r;
         }},
        {25, 2, {}, "[]", [&](LXPMConnection *c, int *s) { return LXPMDeleteUserFile(c, xd, s); }},
        {25, 3, {}, "[]", [&](LXPMConnection *c, int *s) { return LXPMRenameUserFile(c, xd, xr, s); }},
        {25, 4, {}, "[]", [&](LXPMConnection *c, int *s) { return LXPMCopyUserFile(c, xd, xr, s); }},
        {25, 5, {}, "[[\"size\",1]," + block + "]", [&](LXPMConnection *c, int *s) {
             CfgFile *cf = CFG_newFile();
             CFG_addEmptySectionToFile(cf, "s");
             int r = LXPMGetUserFileIniSections(c, xd, cf, s);
             CFG_freeFile(cf);
             return r;
         }},
        {25, 6, {}, "[]", [&](LXPMConnection *c, int *s) {
             CfgFile *cf = CFG_newFile();
             CFG_setKey(CFG_getSection(cf, "Screen"), "Width", "800");
             // A password can also leave the client inside a file. Here it goes out as a changed
             // key of a section, and the 25,8 call below sends it within the bytes of a whole
             // file.
             CFG_setKey(CFG_getSection(cf, "Xrunspec"), "Password", PW);  // an enciphered password
             int r = LXPMSaveUserFileIniSections(c, xd, cf, s);
             CFG_freeFile(cf);
             return r;
         }},
        {25, 7, {}, "[[\"hexstring\",\"00ff\"]]", [&](LXPMConnection *c, int *s) {
             uint32_t n;
             uint8_t *bytes;
             int r = LXPMGetUserFile(c, xd, s, &n, &bytes);
             free(bytes);
             return r;
         }},
        {25, 8, {}, "[]", [&](LXPMConnection *c, int *s) {
             const std::string xrunspec = std::string("[Xrunspec]\nPassword=") + PW + "\n";  // an imported file
             return LXPMSaveUserFile(c, xr, 1, (uint32_t)xrunspec.size(), xrunspec.data(), s);
         }},
        {21, 1, {}, emptyList, [&](LXPMConnection *c, int *s) {
             PLIST l = nullptr;
             int r = LXPMGetSpoolFileList(c, s, &l);
             freeServerFileList(l);
             return r;
         }},
        {21, 2, {}, "[]", [&](LXPMConnection *c, int *s) { return LXPMDeleteSpoolFile(c, "report.ps", s); }},
        {20, 50, {}, "[]", [&](LXPMConnection *c, int *s) { return LXPMDeleteProxyTempFile(c, "t.log", s); }},
        {21, 4, {}, bigReply, [&](LXPMConnection *c, int *s) {
             char *auth;
             int r = LXPMGetSpoolFiles(c, 0, 1, names, s, &comp, &auth);
             text(auth);
             return r;
         }},
        {20, 51, {}, bigReply, [&](LXPMConnection *c, int *s) {
             char *auth;
             int r = LXPMGetProxyTempFiles(c, 0, 1, names, s, &comp, &auth);
             text(auth);
             return r;
         }},
        {16, 1, {}, "[]", [&](LXPMConnection *c, int *s) { return LXPMPing(c, s); }},
        // The stream request has no reply: it ends the conversation.
        {23, 1, sent("[\"string\"]", "[\"" + std::string(AUTHDATA) + "\"]"), "",
         [&](LXPMConnection *c, int *) { return LXPMSubSocketGetFiles(c, AUTHDATA); }},
    };
    // The script is built from the table in the same order in which the calls run later, so the
    // two cannot drift apart. Calls without expected fields are checked for category and code
    // only.
    std::string conversation;
    for (const Call &k : calls) {
        conversation += ",{\"op\":\"expect_request\",\"cat\":" + std::to_string(k.cat) + ",\"code\":" + std::to_string(k.code);
        if (!k.request.first.empty())
            conversation += ",\"elements\":" + k.request.first + ",\"expect\":" + k.request.second;
        conversation += "}";
        if (!k.reply.empty()) conversation += "," + reply(k.cat, k.code, 1, k.reply.c_str());
    }
    std::vector<unsigned int> masks;
    // Every debug bit alone and then all 32 together, 33 masks in all. A bit on its own shows
    // which output leaks; all together shows outputs that need more than one bit.
    for (int bit = 0; bit < 32; bit++) masks.push_back(1u << bit);
    masks.push_back(0xFFFFFFFFu);
    // One server, one connection per mask.
    std::string steps = "[{\"op\":\"accept\"}" + conversation;
    // The conversation is repeated for each further mask over a new connection. One is needed each
    // time because the last call opens the file stream, after which no request can follow.
    for (size_t i = 1; i < masks.size(); i++) steps += ",{\"op\":\"next_connection\"}" + conversation;
    Peer peer(tmp, "secrets", steps + "]");
    ASSERT_GT(peer.port, 0);
    const std::string tracePath = tmp.file("trace.bin");
    for (unsigned int mask : masks) {
        SCOPED_TRACE(mask);
        LXPMConnection *c = peer.connect();
        ASSERT_NE(c, nullptr);
        // The trace file and its level are set anew for each mask and switched off before the
        // checks, so that reading the results is not traced itself.
        _debugSink(tracePath.c_str());
        __trace__ = TRACE_ALL;
        unsigned int old = debugSetMask(mask & ~DEBUG_BAD_OBJECT);
        harness::CaptureFd err;
        // A call that failed halfway would print less than usual, so each has to succeed for the
        // search below to mean something.
        for (const Call &k : calls) EXPECT_EQ(k.run(c, &st), 1) << k.cat << "," << k.code;
        std::string trace = err.finish();
        debugSetMask(old);
        __trace__ = 0;
        _debugSink(nullptr);
        LXPMFree(c);
        if (mask & DEBUG_LXPM_SEND) {
            EXPECT_NE(trace.find("Sending Request"), std::string::npos);
            // A counter-check for dumpedBytes: a harmless name that was sent has to be found. If
            // the form of the dumps changed and the function read none of them, the search for
            // secrets would pass on empty text.
            EXPECT_NE(dumpedBytes(trace).find("Default.cfg"), std::string::npos) << "the dumps are read";
        }
        if (mask & DEBUG_LXPM_REPLY) {
            // The key is still shown, with as many asterisks as the value has characters, here 14.
            // This proves that the block was printed and the value hidden, rather than the line
            // being left out.
            EXPECT_NE(trace.find("\tSessionKey = " + std::string(strlen(SKEY), '*') + " "), std::string::npos) << trace;
        }
        // The same capture is searched twice: as text, and as the bytes its hex dumps stand for,
        // where a plain search would find nothing.
        const std::string places[][2] = {{"standard error", trace},
                                         {"dumps", dumpedBytes(trace)},
                                         {"trace file", harness::read_file(tracePath)},
                                         {"event log", harness::read_file(LOGgetLogFile())}};
        for (const auto &place : places)
            for (const char *secret : secrets)
                EXPECT_EQ(place[1].find(secret), std::string::npos) << secret << " in the " << place[0];
    }
    EXPECT_TRUE(peer.finish()) << harness::read_file(peer.err) << harness::read_file(peer.log);
    LOGendLog();
    // tlsSteps() calls LXPMInit only once, so the quiet callbacks have to be put back here;
    // otherwise later tests would write to the log that was just ended.
    LXPMInit("libssl.so.3", "libcrypto.so.3", &loaded, quietLog, quietLog, acceptAny, 1);
    LXPMFreePeACL(acl);
    ufFree(xd);
    ufFree(xr);
    // The directory it pointed to is removed when the test returns.
    CONFIGtempRoot = "/tmp";
}

// Without a connection a call has to return 0 and leave the caller's variables alone. The rows
// cover the different kinds of request: with a status only, with strings, with a list, with a file
// object, and the stream request without a reply.
TEST(LxpmRequests, BadHandlesSendNothing) {
    // 77 is used by none of the requests in this test, so an unchanged value proves that the
    // status was not written.
    int st = 77;
    PLIST l = nullptr;
    char *a = nullptr, *b = nullptr;
    uint8_t comp;
    CfgFile *cf = CFG_newFile();
    const std::vector<std::pair<const char *, std::function<int()>>> calls = {
        {"24,5", [&] { return LXPMCMSuspend(nullptr, 1, "", "", &st); }},
        {"24,2", [&] { return LXPMCMResume(nullptr, 1, "", &st, &a, &b); }},
        {"20,3", [&] { return LXPMTerminateProxy(nullptr, 1, "", 0, &st); }},
        {"20,16", [&] { return LXPMGetSuspendedProxyList(nullptr, &st, &l); }},
        {"22,1", [&] { return LXPMGetUsersList(nullptr, &st, &l); }},
        {"25,2", [&] { return LXPMDeleteUserFile(nullptr, nullptr, &st); }},
        {"25,6", [&] { return LXPMSaveUserFileIniSections(nullptr, nullptr, cf, &st); }},
        {"21,4", [&] { return LXPMGetSpoolFiles(nullptr, 0, 0, nullptr, &st, &comp, &a); }},
        {"23,1", [&] { return LXPMSubSocketGetFiles(nullptr, "x"); }},
    };
    for (auto &k : calls) {
        EXPECT_EQ(k.second(), 0) << k.first;
        // Checked after each call and not once at the end, so the trace names the request that
        // wrote to it.
        EXPECT_EQ(st, 77) << k.first;
        EXPECT_EQ(l, nullptr) << k.first;
    }
    CFG_freeFile(cf);
}

}  // namespace
