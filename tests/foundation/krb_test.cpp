// Kerberos client against a throw-away realm served by a real MIT KDC on
// loopback. The acceptor is a small separate program built against MIT's
// GSS-API (so that this process never has the library linked in), which
// reports the client's name, the returned flags and any delegated credential.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/debug.h"
#include "foundation/krb.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

namespace {

// A realm and its service key are built once, alice gets tickets into one file cache, the client
// module turns a ticket into a token, and the acceptor's single output line for that token becomes
// an Accepted. Cases that need a hidden library directory, another hosts file, a file-size limit
// or a fresh renewal timer run in a forked child and report by exit code. Environment variables,
// ticket cache, service name and library choice are shared across the process, so tests prepare
// their own tickets and several restore what they change.
const char kAcceptor[] = R"(#include <gssapi/gssapi.h>
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char **argv) {
  FILE *f = fopen(argv[1], "rb"); static char tok[65536]; size_t n = fread(tok, 1, sizeof tok, f); fclose(f);
  gss_buffer_desc in = {n, tok}, out = {0, 0}, shown = {0, 0};
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT; gss_name_t src; gss_cred_id_t deleg = GSS_C_NO_CREDENTIAL;
  OM_uint32 minor, flags = 0;
  OM_uint32 major = gss_accept_sec_context(&minor, &ctx, GSS_C_NO_CREDENTIAL, &in, GSS_C_NO_CHANNEL_BINDINGS,
                                           &src, NULL, &out, &flags, NULL, &deleg);
  if (major != GSS_S_COMPLETE) { printf("refused %u\n", major); return 1; }
  gss_display_name(&minor, src, &shown, NULL);
  printf("%.*s %u %d\n", (int)shown.length, (char *)shown.value, flags, deleg != GSS_C_NO_CREDENTIAL);
  return 0;
}
)";

// Declares the few GSS types it needs itself, so it compiles without Kerberos headers. Its init
// call ignores target and credentials and returns as many 'T' bytes as SHIM_TOKEN_SIZE says, which
// lets a test ask for an exact length such as 16385. For length 0 it still allocates one byte, so
// the length alone marks the token as empty.
const char kShim[] = R"(#include <stdlib.h>
#include <string.h>
typedef struct { unsigned length; void *elements; } oid;
typedef struct { size_t length; void *value; } buffer;
static oid hostbased = {10, "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04"};
oid *vassym_GSS_C_NT_HOSTBASED_SERVICE = &hostbased;
unsigned vassym_gss_import_name(unsigned *m, buffer *b, oid *t, void **out) { *out = malloc(1); return 0; }
unsigned vassym_gss_release_name(unsigned *m, void **n) { free(*n); *n = 0; return 0; }
unsigned vassym_gss_init_sec_context(unsigned *m, void *cred, void **ctx, void *target, oid *mech,
    unsigned flags, unsigned t, void *cb, buffer *in, oid **am, buffer *out, unsigned *rf, unsigned *tr) {
  size_t n = (size_t)atol(getenv("SHIM_TOKEN_SIZE"));
  out->length = n; out->value = malloc(n ? n : 1); memset(out->value, 'T', n); return 0; }
unsigned vassym_gss_release_buffer(unsigned *m, buffer *b) { free(b->value); b->value = 0; b->length = 0; return 0; }
unsigned vassym_gss_delete_sec_context(unsigned *m, void **c, buffer *o) { return 0; }
)";

// The defaults stand for a refusal, so check ok before reading the other fields.
struct Accepted {
    bool ok = false;
    std::string name;
    unsigned flags = 0;
    bool delegated = false;
};

class Realm {
public:
    // The steps build on each other: the configuration files and environment variables come first
    // because the tools and the KDC find the realm through them, then the database, the principals
    // and the keytab. The && chain stops at the first tool that fails and leaves ok_ false.
    Realm()
    {
        d_ = dir_.path();
        harness::write_file(d_ + "/kadm5.acl", "");
        harness::write_file(d_ + "/krb5.conf",
                            "[libdefaults]\n default_realm = TEST.LOCAL\n dns_lookup_kdc = false\n"
                            " dns_canonicalize_hostname = false\n rdns = false\n[realms]\n"
                            " TEST.LOCAL = {\n  kdc = 127.0.0.1:18889\n }\n[domain_realm]\n"
                            " .test.local = TEST.LOCAL\n");
        harness::write_file(d_ + "/kdc.conf",
                            "[kdcdefaults]\n kdc_listen = 127.0.0.1:18889\n kdc_tcp_listen = 127.0.0.1:18889\n"
                            "[realms]\n TEST.LOCAL = {\n  database_name = " + d_ + "/principal\n"
                            "  key_stash_file = " + d_ + "/stash\n  acl_file = " + d_ + "/kadm5.acl\n"
                            "  max_renewable_life = 7d\n }\n");
        // These settings hold for this process as well as its later children, so a Kerberos
        // library loaded here uses the same cache and keytab as kinit, klist and the acceptor.
        setenv("KRB5_CONFIG", (d_ + "/krb5.conf").c_str(), 1);
        setenv("KRB5_KDC_PROFILE", (d_ + "/kdc.conf").c_str(), 1);
        setenv("KRB5CCNAME", ("FILE:" + d_ + "/cc").c_str(), 1);
        setenv("KRB5_KTNAME", (d_ + "/srv.keytab").c_str(), 1);
        // The stash written by -s lets krb5kdc open the database without asking for the master
        // password.
        ok_ = sh("kdb5_util create -s -r TEST.LOCAL -P masterpw") && admin("addprinc -pw alicepw alice") &&
              admin("addprinc -randkey tolvar/srv.test.local") &&
              admin("ktadd -k " + d_ + "/srv.keytab tolvar/srv.test.local");
        harness::write_file(d_ + "/acceptor.c", kAcceptor);
        ok_ = ok_ && sh("cc -o " + d_ + "/acceptor " + d_ + "/acceptor.c -lgssapi_krb5");
        kdc_ = fork();
        if (kdc_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            // With -n krb5kdc stays in the foreground, so kdc_ is the pid of the daemon itself and
            // the destructor can signal and reap it. execlp returns only on failure, and _exit
            // then ends the child without running the test program's exit handlers.
            execlp("krb5kdc", "krb5kdc", "-n", (char *)nullptr);
            _exit(127);
        }
        // The KDC needs a moment before it answers, so kinit is tried up to 100 times with 0.1 s
        // between, about ten seconds plus the time of the calls. The try that succeeds leaves a
        // ticket in the shared cache. With ok_ false no try is made.
        for (int i = 0; i < 100 && ok_ && !kinit(""); i++)
            usleep(100000);
    }
    ~Realm()
    {
        // A failed fork leaves -1 here, and kill(-1, ...) would signal every process this user may
        // signal. Members are destroyed after this body, so the KDC has ended before dir_ goes.
        if (kdc_ > 0) {
            kill(kdc_, SIGTERM);
            waitpid(kdc_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }
    bool sh(const std::string &cmd)
    {
        // In a pipeline the redirection applies to the last command, which is also the one whose
        // exit status is tested.
        return harness::run_command({"sh", "-c", cmd + " >/dev/null 2>&1"}) == 0;
    }
    // q is placed inside single quotes for the shell, so it must not contain one.
    bool admin(const std::string &q) { return sh("kadmin.local -q '" + q + "'"); }
    // opts is inserted unquoted on purpose of splitting: "-l 1h -r 1d" reaches kinit as four
    // arguments.
    bool kinit(const char *opts) { return sh(std::string("echo alicepw | kinit ") + opts + " alice"); }
    bool kdestroy() { return sh("kdestroy"); }

    Accepted accept(const std::string &token)
    {
        Accepted a;
        std::string path = d_ + "/token";
        harness::write_file(path, token);
        std::string out;
        if (harness::run_command({d_ + "/acceptor", path}, &out) != 0)
            return a;
        char name[256];
        int deleg = 0;
        // The width 255 leaves room for the terminating zero in name.
        if (sscanf(out.c_str(), "%255s %u %d", name, &a.flags, &deleg) == 3) {
            a.ok = true;
            a.name = name;
            a.delegated = deleg != 0;
        }
        return a;
    }
    const std::string &dir() const { return d_; }

private:
    harness::TempDir dir_;
    std::string d_;
    pid_t kdc_ = -1;
    bool ok_ = false;
};

// The host reaches the module through SetKerberosHostName, which must come before the establish
// call. The string is built from the reported length because a token is binary and may contain
// zero bytes; a reported length of 0 gives an empty string.
std::string token_for(const char *host, int *result = nullptr)
{
    SetKerberosHostName(host);
    std::vector<char> buf(KRB_TOKEN_BUFFER_SIZE);
    int len = 0;
    int r = Kerberos_client_establish_context("ignored", buf.data(), &len);
    if (result)
        *result = r;
    return std::string(buf.data(), (size_t)len);
}

// Runs fn in a child with a private mount namespace; its exit status.
template <typename F>
int in_private_mounts(F fn)
{
    // fn works on a copy of this process, so nothing it sets or loads reaches the parent, and
    // neither would a failed EXPECT; callers return a code instead. An exit status keeps eight
    // bits, so codes must stay within 0 to 255. 100 means the namespace could not be set up, 101
    // that the child did not exit normally.
    pid_t pid = fork();
    if (pid == 0) {
        // A new namespace can still propagate mounts to its parent. Making / private recursively
        // keeps the tmpfs and bind mounts inside the child.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(100);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// The Quest library's stand-in built in dir; its path, "" when it cannot be built.
std::string buildShim(const harness::TempDir &dir)
{
    std::string so = dir.file("libvas.so");
    return harness::write_file(dir.file("shim.c"), kShim) &&
                   harness::run_command({"cc", "-shared", "-fPIC", "-w", "-o", so, dir.file("shim.c")}) == 0
               ? so
               : "";
}

// Runs first, before this process has loaded any Kerberos library.
TEST(Kerberos, NoLibraryGivesNoTokenAndTheDebugLine)
{
    harness::TempDir dir;
    std::string log = dir.file("stderr");
    int rc = in_private_mounts([&] {
        // An empty tmpfs hides the directory's libraries from later loads, while those already
        // mapped into the process keep working.
        if (mount("none", "/usr/lib/x86_64-linux-gnu", "tmpfs", 0, nullptr) != 0)
            return 102;
        // The log file outlives the child, so the parent can search it for the debug line.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        debugSetMask(DEBUG_KERBEROS);
        SetKerberosHostName("srv.test.local");
        if (IsKerberosLoginAvailable() != 0)
            return 1;
        char buf[16];
        int len = 0;
        if (Kerberos_client_establish_context("", buf, &len) != 0 || len != 0)
            return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(harness::read_file(log).find("GSS Library not found"), std::string::npos)
        << harness::read_file(log);
}

// The Quest library is looked for at the start of every operation, as long as it is not in
// use; its two parts come from one file, so a GSS part found nowhere ends that search (two
// opens, not four). MIT Kerberos, once loaded, stays loaded and is not searched again.
TEST(Kerberos, QuestSearchedAtEveryOperationOncePerFile)
{
    int rc = in_private_mounts([&] {
        SetVasLibrary("");
        SetKerberosConfig(nullptr, "", "");
        SetKerberosHostName("srv.test.local");
        IsKerberosLoginAvailable();  // loads MIT Kerberos
        for (int i = 0; i < 3; i++) {
            // Taking the difference leaves out the opens of the earlier call that loaded MIT
            // Kerberos. A wrong count is returned plus 10, so exit code 14 would mean four opens.
            int before = krbLibraryOpens();
            IsKerberosLoginAvailable();
            if (krbLibraryOpens() - before != 2)
                return 10 + krbLibraryOpens() - before;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Kerberos, TokenCopyIsBoundedByTheBuffer)
{
    harness::TempDir dir;
    std::string shim = buildShim(dir);
    ASSERT_FALSE(shim.empty());
    SetVasLibrary(shim.c_str());
    SetKerberosHostName("srv.test.local");
    EXPECT_EQ(IsVassupported(), 1);
    struct Row {
        const char *size;
        int len, result;
    } rows[] = {{"100", 100, 0}, {"16384", 16384, 0}, {"16385", 0, -1}, {"20000", 0, -1}, {"0", 0, -1}};
    // 16384 bytes is the longest token accepted; one byte more, or an empty token, gives -1 and
    // length 0. The buffer is prefilled with 'x' and has 64 spare bytes, so a copy that runs over
    // shows up. In the refused rows r.len is 0, so the check of buf[r.len] proves that the first
    // byte was left untouched.
    for (auto &r : rows) {
        setenv("SHIM_TOKEN_SIZE", r.size, 1);
        std::vector<char> buf(KRB_TOKEN_BUFFER_SIZE + 64, 'x');
        int len = 0;
        EXPECT_EQ(Kerberos_client_establish_context("", buf.data(), &len), r.result) << r.size;
        EXPECT_EQ(len, r.len) << r.size;
        EXPECT_EQ(buf[(size_t)r.len], 'x') << r.size << ": nothing past the token";
        if (r.len) {
            EXPECT_EQ(buf[0], 'T');
        }
        EXPECT_EQ(IsKerberosLoginAvailable(), r.len) << r.size;
    }
    // The shim is released and its path cleared so that later tests in this process work with MIT
    // Kerberos again.
    vas_FreeKerberosLibrary();
    SetVasLibrary("");
    EXPECT_EQ(IsVassupported(), 0);
}

class KerberosRealm : public ::testing::Test {
protected:
    // One realm serves the whole suite because creating it is slow, so principals and the ticket
    // cache carry over from test to test.
    static void SetUpTestSuite() { realm_ = new Realm; }
    static void TearDownTestSuite()
    {
        delete realm_;
        realm_ = nullptr;
    }
    // A realm that could not be built fails each test here, before its body runs.
    void SetUp() override { ASSERT_TRUE(realm_->ok()); }
    static Realm *realm_;
};
Realm *KerberosRealm::realm_;

TEST_F(KerberosRealm, TokenIsAcceptedAsTheUser)
{
    ASSERT_TRUE(realm_->kinit(""));
    // An empty service name ends up as the default "tolvar", which is checked below; a null
    // argument would leave the earlier value in place.
    SetKerberosConfig("", nullptr, nullptr);
    int result = 1;
    std::string token = token_for("srv.test.local", &result);
    EXPECT_EQ(result, 0);
    ASSERT_GT(token.size(), 0u);
    Accepted a = realm_->accept(token);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.name, "alice@TEST.LOCAL");
    EXPECT_TRUE(a.flags & 2) << "mutual";
    EXPECT_FALSE(a.delegated);
    EXPECT_STREQ(KerberosPrincipalName, "tolvar");
    EXPECT_GT(IsKerberosLoginAvailable(), 0);

    // The module's own accepting half says the same (of a fresh token: the
    // acceptors keep a replay cache).
    token = token_for("srv.test.local");
    char *user = nullptr;
    char cc[64] = "";
    EXPECT_EQ(kerberos_auth("srv.test.local", "alice", &user, token.data(), (int)token.size(), cc, 0), 1);
    EXPECT_STREQ(user, "alice");
    free(user);
    EXPECT_EQ(isServerSupportKerberos("srv.test.local"), 1);
}

TEST_F(KerberosRealm, NoTokenWithoutTicketOrService)
{
    ASSERT_TRUE(realm_->kinit(""));
    int result = 0;
    EXPECT_EQ(token_for("nosuch.test.local", &result), "");
    EXPECT_EQ(result, -1);
    SetKerberosConfig("other", nullptr, nullptr);
    EXPECT_EQ(token_for("srv.test.local"), "");
    // The right service name is restored first, so the missing ticket is the one remaining reason
    // for the next failure.
    SetKerberosConfig("tolvar", nullptr, nullptr);
    ASSERT_TRUE(realm_->kdestroy());
    EXPECT_EQ(token_for("srv.test.local", &result), "");
    EXPECT_EQ(result, -1);
    SetKerberosHostName("srv.test.local");
    EXPECT_EQ(IsKerberosLoginAvailable(), 0);
}

TEST_F(KerberosRealm, DelegatesOnlyToOkAsDelegateServices)
{
    // From no ticket at all (kdestroy fails when there is none) to one forwardable ticket.
    realm_->kdestroy();
    ASSERT_FALSE(realm_->sh("klist -s")) << "a ticket is left";
    ASSERT_TRUE(realm_->kinit("-f"));
    ASSERT_TRUE(realm_->sh("klist -f | grep -q 'Flags: F'")) << "the ticket is not forwardable";
    Accepted a = realm_->accept(token_for("srv.test.local"));
    ASSERT_TRUE(a.ok);
    EXPECT_FALSE(a.delegated) << "forwardable ticket, service not marked";

    ASSERT_TRUE(realm_->admin("modprinc +ok_as_delegate tolvar/srv.test.local"));
    // The KDC puts the ok-as-delegate mark into the service ticket when it issues it. The ticket
    // cached before modprinc lacks the mark and would be reused, so the cache is emptied and a new
    // ticket fetched.
    realm_->kdestroy();
    ASSERT_TRUE(realm_->kinit("-f"));
    a = realm_->accept(token_for("srv.test.local"));
    ASSERT_TRUE(a.ok);
    EXPECT_TRUE(a.delegated);
    EXPECT_TRUE(a.flags & 1) << "GSS_C_DELEG_FLAG";
    // The mark is taken off again because the realm is shared with later tests.
    ASSERT_TRUE(realm_->admin("modprinc -ok_as_delegate tolvar/srv.test.local"));
    realm_->kdestroy();
}

TEST_F(KerberosRealm, ShortHostRetriesWithTheFullName)
{
    ASSERT_TRUE(realm_->kinit(""));
    std::string hosts = realm_->dir() + "/hosts", out = realm_->dir() + "/fq.token";
    // The full name stands first on its line and so is the canonical name for "srv". The realm has
    // a key for tolvar/srv.test.local but none for the short name, and krb5.conf turns off the
    // library's own canonicalization, so a token for "srv" depends on the module's retry.
    harness::write_file(hosts, "127.0.0.1 localhost\n127.0.0.2 srv.test.local srv\n");
    int rc = in_private_mounts([&] {
        if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            return 102;
        std::string token = token_for("srv");
        SetKerberosHostName("srv");
        if (IsKerberosLoginAvailable() <= 0)
            return 3;
        // The child's memory is lost when it exits, so the token travels to the parent in a file.
        return harness::write_file(out, token) && !token.empty() ? 0 : 4;
    });
    ASSERT_EQ(rc, 0);
    Accepted a = realm_->accept(harness::read_file(out));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.name, "alice@TEST.LOCAL");
}

TEST_F(KerberosRealm, ServerHalfByBackEndName)
{
    ASSERT_TRUE(realm_->kinit(""));
    SetVasLibrary("");
    SetKerberosConfig("tolvar", nullptr, nullptr);
    EXPECT_EQ(krb5_isServerSupportKerberos("srv.test.local"), 1);
    std::string token = token_for("srv.test.local");
    ASSERT_FALSE(token.empty());
    char *user = nullptr;
    char cc[64] = "x";
    // The name passed in is "bob", yet the call succeeds and returns "alice": the user comes from
    // the ticket, not from the argument.
    EXPECT_EQ(krb5_kerberos_auth("srv.test.local", "bob", &user, token.data(), (int)token.size(), cc, 0), 1);
    EXPECT_STREQ(user, "alice");
    free(user);
    // A token that is not one is refused and the cache path emptied.
    user = nullptr;
    strcpy(cc, "FILE:/tmp/x");
    EXPECT_EQ(krb5_kerberos_auth("srv.test.local", "alice", &user, "junk", 4, cc, 0), 0);
    EXPECT_EQ(user, nullptr);
    EXPECT_STREQ(cc, "");
    // Without the Quest library its named half finds nothing.
    EXPECT_EQ(vas_isServerSupportKerberos("srv.test.local"), 0);
    EXPECT_EQ(vas_kerberos_auth("srv.test.local", "alice", &user, token.data(), (int)token.size(), cc, 0), 0);
}

// Each case in a child of its own: the check is made at most once every 30 seconds per process.
TEST_F(KerberosRealm, DelegatedTicketRenewedWhenItEndsSoon)
{
    std::string cc = std::string("FILE:") + realm_->dir() + "/cc";
    // Cuts the text before "krbtgt/" out of its klist line, which holds the ticket's start and
    // expiry times. Comparing two such texts shows whether the ticket was replaced; an empty text
    // means there is no ticket.
    auto starts = [&] {
        std::string out;
        harness::run_command({"klist"}, &out);
        size_t at = out.find("krbtgt/");
        return at == std::string::npos ? std::string() : out.substr(out.rfind('\n', at) + 1, at - out.rfind('\n', at) - 1);
    };
    struct Row {
        const char *what, *kinit;
        int minutes, renewed;
    } rows[] = {
        {"renewable, ends within the minutes", "-l 1h -r 1d", 120, 1},
        {"renewable, ends later", "-l 1h -r 1d", 10, 0},
        {"not renewable", "-l 1h", 120, 0},
    };
    // The tickets last 60 minutes. With a window of 120 the renewable one ends inside it and is
    // renewed; with 10 it ends later and stays.
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        realm_->kdestroy();
        ASSERT_TRUE(realm_->kinit(r.kinit));
        std::string before = starts();
        ASSERT_FALSE(before.empty());
        sleep(1);  // a renewed ticket starts at a later second
        int rc = in_private_mounts([&] {
            int first = CheckAndRenewalKerberosDelegatedTicket(cc.c_str(), r.minutes);
            int second = CheckAndRenewalKerberosDelegatedTicket(cc.c_str(), r.minutes);
            // Packs both results into one exit code: 10 means renewed and then left alone, 0
            // neither, and 11 would mean that the second check renewed again.
            return first * 10 + second;
        });
        EXPECT_EQ(rc, r.renewed * 10) << "the second check within 30 s does nothing";
        std::string after = starts();
        EXPECT_FALSE(after.empty()) << "the ticket is still there";
        EXPECT_EQ(after != before, r.renewed == 1) << before << " / " << after;
    }
    EXPECT_EQ(in_private_mounts([] { return CheckAndRenewalKerberosDelegatedTicket("FILE:/nonexistent/cc", 60); }), 0);
    realm_->kdestroy();
}

// A renewal whose store fails midway (a file-size limit stands for a full disk) leaves the
// old ticket in the cache, not an emptied cache.
TEST_F(KerberosRealm, RenewalThatCannotBeStoredKeepsTheOldTicket)
{
    std::string cc = std::string("FILE:") + realm_->dir() + "/cc";
    realm_->kdestroy();
    ASSERT_TRUE(realm_->kinit("-l 1h -r 1d"));
    std::string before = harness::read_file(realm_->dir() + "/cc");
    // The cache must be well above the 100-byte limit set below, or the store would not fail
    // midway.
    ASSERT_GT(before.size(), 200u);
    sleep(1);  // a renewed ticket starts at a later second
    int rc = in_private_mounts([&] {
        struct rlimit small = {100, 100};
        // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that
        // the module can handle.
        signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &small) != 0)
            return 103;
        return CheckAndRenewalKerberosDelegatedTicket(cc.c_str(), 120);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(harness::read_file(realm_->dir() + "/cc"), before);
    // Without the limit the same renewal goes through.
    rc = in_private_mounts([&] {
        return CheckAndRenewalKerberosDelegatedTicket(cc.c_str(), 120);
    });
    EXPECT_EQ(rc, 1);
    EXPECT_NE(harness::read_file(realm_->dir() + "/cc"), before);
    realm_->kdestroy();
}

TEST(KerberosConfig, FieldsAreCutAt255)
{
    std::string longText(300, 'p');
    SetKerberosConfig(longText.c_str(), nullptr, nullptr);
    EXPECT_EQ(strlen(KerberosPrincipalName), 255u);
    SetKerberosConfig(nullptr, nullptr, nullptr);
    EXPECT_EQ(strlen(KerberosPrincipalName), 255u) << "NULL leaves the value";
    // Puts the usual service name back in place of the 255 characters.
    SetKerberosConfig("tolvar", nullptr, nullptr);
}

}  // namespace
