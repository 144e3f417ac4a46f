// TLS layer against the machine's OpenSSL, loaded at run time, with a real
// TLS server thread on loopback (test-only use of the library's own API) and
// the openssl tool as the reference for the certificate queries.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/strutil.h"
#include "foundation/tls.h"
#include "foundation/tlsload.h"
#include "harness/capture.h"
#include "harness/child.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

#include <csignal>

// The program ignores SIGPIPE at start; so must a test that writes to peers that hang up.
static const bool sigpipe_ignored = (signal(SIGPIPE, SIG_IGN), true);

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One certificate as plain values. An empty issuer means the subject is used for both names;
// serialHex is hex digits, and the times are ASN.1 text ending in Z.
struct CertFixture {
    const char *name;
    Fields subject, issuer;
    const char *serialHex, *notBefore, *notAfter;
};

// A certificate and its key as PEM files dir/<name>.pem and dir/<name>.key.
bool make_cert(const std::string &dir, const CertFixture &fx)
{
    // A new key for each certificate, so two with the same subject still differ in key and
    // signature.
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *x = X509_new();
    if (!key || !x)
        return false;
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(x, 2);
    BIGNUM *bn = nullptr;
    // BN_hex2bn allocates the number because bn starts null. The next call copies it into the
    // certificate's own serial field, so bn is freed here and the certificate keeps its value.
    BN_hex2bn(&bn, fx.serialHex);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    // The length of the text picks the type: "500101000000Z" becomes a UTCTime, "20240229120000Z"
    // a GeneralizedTime. In a UTCTime the years 50 to 99 mean 19xx and 00 to 49 mean 20xx.
    ASN1_TIME_set_string(X509_getm_notBefore(x), fx.notBefore);
    ASN1_TIME_set_string(X509_getm_notAfter(x), fx.notAfter);
    // The first -1 takes the length from the NUL; the second, with the closing 0, appends each
    // field as an entry of its own. The certificate thus keeps the fixture's order, which the
    // repeated fields of "twice" depend on.
    for (auto &f : fx.subject)
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), f.first.c_str(), MBSTRING_UTF8,
                                   (const unsigned char *)f.second.c_str(), -1, -1, 0);
    const Fields &iss = fx.issuer.empty() ? fx.subject : fx.issuer;
    for (auto &f : iss)
        X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), f.first.c_str(), MBSTRING_UTF8,
                                   (const unsigned char *)f.second.c_str(), -1, -1, 0);
    X509_set_pubkey(x, key);
    // Signing comes last because the signature covers all fields set above. The certificate's own
    // key signs it even when the issuer has another name, so such a fixture has no real issuer
    // behind it.
    bool ok = X509_sign(x, key, EVP_sha256()) > 0;
    FILE *fc = fopen((dir + "/" + fx.name + ".pem").c_str(), "w");
    FILE *fk = fopen((dir + "/" + fx.name + ".key").c_str(), "w");
    // The && chain keeps a null stream from reaching the PEM writers; the closes below test each
    // stream for the same reason.
    ok = ok && fc && fk && PEM_write_X509(fc, x) && PEM_write_PrivateKey(fk, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (fc)
        fclose(fc);
    if (fk)
        fclose(fk);
    X509_free(x);
    EVP_PKEY_free(key);
    return ok;
}

// The dates of "host" sit at both ends of the UTCTime range, 1950 and 2049, and its names have no
// OU, so the unit queries have an absent field to report.
const CertFixture kCerts[] = {
    {"host", {{"C", "DE"}, {"O", "Example"}, {"CN", "host"}}, {}, "010A", "500101000000Z",
     "491231235959Z"},
    // Same subject, another key and signature; a GeneralizedTime and an issuer of its own.
    {"other", {{"C", "DE"}, {"O", "Example"}, {"CN", "host"}},
     {{"C", "DE"}, {"O", "Issuer Org"}, {"OU", "Ops"}, {"CN", "Issuing CA"}}, "7F",
     "20240229120000Z", "20510101120000Z"},
    // The one-line text of this name shows "/CN=bank.example" before the real CN.
    {"trap", {{"C", "DE"}, {"O", "Evil/CN=bank.example"}, {"CN", "attacker.example"}}, {}, "01",
     "240101000000Z", "340101000000Z"},
    // Two of each field: the first one names the certificate.
    {"twice",
     {{"CN", "first.example"}, {"O", "First Org"}, {"OU", "First Unit"}, {"CN", "second.example"},
      {"O", "Second Org"}, {"OU", "Second Unit"}},
     {{"OU", "Issuer Unit 1"}, {"CN", "Issuer 1"}, {"O", "Issuer Org 1"}, {"CN", "Issuer 2"},
      {"OU", "Issuer Unit 2"}, {"O", "Issuer Org 2"}},
     "02", "240101000000Z", "340101000000Z"},
};

// Holds the PEM files of the fixtures in one temporary folder. Tests must check ok() before they
// use a path, since a failure while making the files shows only there.
class CertDir {
public:
    CertDir()
    {
        // After a first failure ok_ stays false and the && skips the remaining certificates.
        for (auto &c : kCerts)
            ok_ = ok_ && make_cert(dir_.path(), c);
    }
    bool ok() const { return ok_; }
    std::string pem(const char *name) const { return dir_.file(std::string(name) + ".pem"); }
    std::string key(const char *name) const { return dir_.file(std::string(name) + ".key"); }
    const std::string &path() const { return dir_.path(); }

private:
    harness::TempDir dir_;
    bool ok_ = true;
};

CertDir &certs()
{
    // Made on the first call, so the RSA keys are generated once and shared, and a test that needs
    // no certificate does not pay for them. The object is not deleted, so its folder's destructor
    // does not run at exit.
    static CertDir *d = new CertDir;  // kept for the whole program
    return *d;
}

struct ServerOptions {
    std::string cert, key;  // empty: no certificate
    // Zero versions and null ciphers leave the library's defaults in force, because serve sets
    // only what is given.
    int minVersion = 0, maxVersion = 0;
    const char *ciphers = nullptr;
    bool accept = true;  // false: listen only, never answer
};

// One-connection echo server over the library's own API.
class TlsServer {
public:
    explicit TlsServer(const ServerOptions &o) : opt_(o)
    {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so the kernel picks a free one and getsockname reads it back; tests
        // then do not collide over a fixed number.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd_, (sockaddr *)&a, sizeof a);
        listen(lfd_, 4);
        socklen_t len = sizeof a;
        getsockname(lfd_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        // The thread starts last, when the socket already listens and the members it reads are
        // set. A client may connect at once, even before the thread reaches accept.
        if (opt_.accept)
            th_ = std::thread([this] { serve(); });
    }
    ~TlsServer()
    {
        // The join waits for serve to return, which needs a client that has connected and gone
        // away again. Tests therefore declare the server before the client: the client is
        // destroyed first and its closed socket ends the echo loop. An accepting server that
        // nobody connects to would block here.
        if (th_.joinable())
            th_.join();
        close(lfd_);
    }
    int port() const { return port_; }
    bool handshook() const { return handshook_; }

private:
    void serve()
    {
        // One connection is served; a further client would sit in the listen queue unanswered.
        int fd = accept(lfd_, nullptr, nullptr);
        if (fd < 0)
            return;
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (!opt_.cert.empty()) {
            SSL_CTX_use_certificate_file(ctx, opt_.cert.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx, opt_.key.c_str(), SSL_FILETYPE_PEM);
        }
        if (opt_.minVersion)
            SSL_CTX_set_min_proto_version(ctx, opt_.minVersion);
        if (opt_.maxVersion)
            SSL_CTX_set_max_proto_version(ctx, opt_.maxVersion);
        if (opt_.ciphers)
            SSL_CTX_set_cipher_list(ctx, opt_.ciphers);
        // Supplies Diffie-Hellman parameters, which the DH cipher suites need on the server side,
        // the anonymous ones of the aNULL row included.
        SSL_CTX_set_dh_auto(ctx, 1);
        SSL *s = SSL_new(ctx);
        SSL_set_fd(s, fd);
        if (SSL_accept(s) == 1) {
            handshook_ = true;
            char buf[16384];
            int n;
            // Sends back the bytes of each read until the client's close notice, a closed socket
            // or an error makes SSL_read return 0 or less. The shutdown after it sends the
            // server's own close notice, which a client still reading sees as the end.
            while ((n = SSL_read(s, buf, sizeof buf)) > 0)
                SSL_write(s, buf, n);
            SSL_shutdown(s);
        }
        SSL_free(s);
        SSL_CTX_free(ctx);
        ERR_clear_error();
        // SSL_set_fd leaves the socket with the caller, so SSL_free has not closed it.
        close(fd);
    }

    ServerOptions opt_;
    int lfd_ = -1, port_ = 0;
    std::thread th_;
    bool handshook_ = false;
};

int connect_to(int port, int recvTimeoutMs = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (recvTimeoutMs) {
        // Splits milliseconds into seconds and microseconds: 700 becomes 0 s and 700000 us. With 0
        // the block is skipped and reads wait without limit.
        timeval tv{recvTimeoutMs / 1000, (recvTimeoutMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void init_layer()
{
    // An ASSERT ends only the function it stands in, so after a failure here the calling test
    // still runs on.
    ASSERT_EQ(VXW_Init("libssl.so.3", "libcrypto.so.3", VXW_CTX_CLIENT, nullptr, nullptr, nullptr), 0);
}

std::string take(char *text)
{
    // Null becomes "(null)", the same text field() gives for a missing key, so a field absent on
    // both sides compares equal. The text goes back through the layer's own release function and
    // not through free.
    std::string s = text ? text : "(null)";
    VXW_get_name_buf_free(text);
    return s;
}

std::string take(unsigned char *bytes, int n)
{
    std::string s;
    char hex[4];
    // Two digits and a colon for each byte, the last colon removed below: 32 bytes give 64 digits
    // and 31 colons, 95 characters. hex has room for the three characters and the NUL. Null bytes
    // give an empty string.
    for (int i = 0; bytes && i < n; i++) {
        snprintf(hex, sizeof hex, "%02X:", bytes[i]);
        s += hex;
    }
    if (!s.empty())
        s.pop_back();
    VXW_get_name_buf_free(bytes);
    return s;
}

// A connected, handshaken client; the server echoes until shutdown.
struct Client {
    int fd = -1;
    VxwConn *c = nullptr;
    int rc = 0;
    explicit Client(int port, int recvTimeoutMs = 0)
    {
        fd = connect_to(port, recvTimeoutMs);
        c = VXW_SSL_new(fd);
        // Without a connection object the handshake is not tried and rc is -99, so a test that
        // expects rc above 0 fails there and does not go on with a null connection.
        rc = c ? VXW_SSL_connect(c) : -99;
    }
    ~Client()
    {
        // The connection is released before the socket it works on is closed.
        VXW_SSL_free(c);
        if (fd >= 0)
            close(fd);
    }
    bool echo(const std::string &msg)
    {
        // A single write must take the whole message, so this suits texts up to the 8192 bytes one
        // call accepts; a longer one makes echo return false.
        if (VXW_SSL_write(c, msg.data(), (int)msg.size()) != (int)msg.size())
            return false;
        std::string got;
        char buf[4096];
        // The reply may come in several pieces, so reads go on until as many bytes are back as
        // were sent.
        while (got.size() < msg.size()) {
            int n = VXW_SSL_read(c, buf, sizeof buf);
            if (n <= 0)
                return false;
            got.append(buf, (size_t)n);
        }
        return got == msg;
    }
};

// ---- Loader -------------------------------------------------------------------

TEST(TlsLoader, LoadsMachineLibraryThroughReplacements)
{
    harness::CaptureFd err;
    // The names asked for are older than the library the test expects. The layer must find
    // libssl.so.3 by itself, report that as loaded, and still keep the requested name in
    // save_lib_ssl.
    EXPECT_EQ(VXW_Init("libssl.so.1.0.0", "libcrypto.so.1.0.0", VXW_CTX_CLIENT, nullptr, nullptr,
                       nullptr),
              0);
    err.finish();
    char ssl[TLS_LIBNAME_SIZE], crypto[TLS_LIBNAME_SIZE];
    VXW_SSL_Get_Loaded_Libraries(ssl, crypto);
    EXPECT_STREQ(ssl, "libssl.so.3");
    EXPECT_STREQ(crypto, "libcrypto.so.3");
    EXPECT_STREQ(save_lib_ssl, "libssl.so.1.0.0");

    // resolved says whether the table entry has a function behind it, replacement whether a
    // function of another name stands in. SSL_get_peer_certificate is such a case: OpenSSL 3
    // exports it as SSL_get1_peer_certificate.
    struct Row {
        int id;
        int resolved, replacement;
    } rows[] = {
        {TLSF_SSL_library_init, 1, 1},       {TLSF_SSL_load_error_strings, 1, 1},
        {TLSF_SSLv23_client_method, 1, 1},   {TLSF_SSL_get_peer_certificate, 1, 1},
        {TLSF_SSLv3_client_method, 0, 0},    {TLSF_ERR_free_strings, 0, 0},
        {TLSF_FIPS_mode_set, 0, 0},          {TLSF_SSL_CTX_set_verify, 1, 0},
        {TLSF_X509_get0_signature, 1, 0},    {TLSF_EVP_default_properties_enable_fips, 1, 0},
    };
    for (auto &r : rows) {
        const char *name;
        tlsFunctionInfo(r.id, &name, nullptr, nullptr);
        // Starts at -1, a value no row expects, so an output left unwritten fails the check.
        int alt = -1;
        EXPECT_EQ(tlsFunctionResolved(r.id, &alt), r.resolved) << name;
        EXPECT_EQ(alt, r.replacement) << name;
    }
    EXPECT_EQ(VXW_SSL_is_FIPS_Enable(), 0);
    VXW_Exit();
    EXPECT_EQ(tlsFunctionResolved(TLSF_SSL_new, nullptr), 0) << "table cleared on unload";
    // With the table empty the wrappers must still be callable: they answer with fixed values and
    // do not go through a cleared pointer.
    EXPECT_EQ(wSSL_get_verify_result(nullptr), 7);
    EXPECT_STREQ(wERR_error_string(0, nullptr), "Unknown");
}

// Stand-in libraries built by the test: every name of the table but one.
std::string build_stub(const std::string &path, const std::vector<std::string> &omit, bool empty,
                       const std::string &marker = "", const std::string &extra = "")
{
    // Writes a C file beside the wanted library and compiles it with the system's cc. The result
    // is the path, or an empty string if the compiler fails, which callers test before they go on.
    std::string src = path + ".c";
    // extra comes before the generated functions. If it defines a name of the table in a library
    // that is not empty, that name must also be in omit, or the file would define it twice.
    std::string code = "#include <fcntl.h>\n#include <unistd.h>\n" + extra;
    // A constructor function runs as soon as the library is loaded, before any symbol is looked
    // up, so the marker file shows even a load that is given up at once.
    if (!marker.empty())
        code += "__attribute__((constructor)) static void mark(void) { close(creat(\"" + marker +
                "\", 0600)); }\n";
    for (int i = 0; !empty; i++) {
        const char *name;
        if (!tlsFunctionInfo(i, &name, nullptr, nullptr))
            break;
        bool skip = false;
        for (auto &o : omit)
            skip = skip || o == name;
        if (!skip)
            code += std::string("long ") + name + "(void) { return 0; }\n";
    }
    harness::write_file(src, code);
    return harness::run_command({"cc", "-shared", "-fPIC", "-o", path, src}) == 0 ? path : "";
}

TEST(TlsLoader, StandInLibraries)
{
    harness::TempDir dir;
    struct Row {
        const char *what;
        std::vector<std::string> omit;
        bool empty;
        int result;
        const char *message;
    } rows[] = {
        {"0.9.8 names", {}, true, -3, "Couldn't load \"SSL_new\""},
        {"no SSL_CTX_set_verify", {"SSL_CTX_set_verify"}, false, -1, nullptr},
        {"no peer certificate getter", {"SSL_get_peer_certificate"}, false, -3,
         "Couldn't load \"SSL_get_peer_certificate\""},
    };
    int n = 0;
    for (auto &r : rows) {
        // Each row has a folder of its own, so a library loaded for one row cannot answer for the
        // next under the same path.
        std::string sub = dir.file(std::to_string(n++));
        mkdir(sub.c_str(), 0700);
        ASSERT_FALSE(build_stub(sub + "/libssl.so.0.9.8", r.omit, r.empty).empty());
        ASSERT_FALSE(build_stub(sub + "/libcrypto.so.0.9.8", {}, true).empty());
        harness::CaptureFd err;
        // Only the 0.9.8 files exist in the folder, so the layer has to try another version beside
        // the path it was given. A result of -3 goes with a message that names the function not
        // found.
        int got = VXW_Init((sub + "/libssl.so.1.0.0").c_str(), (sub + "/libcrypto.so.1.0.0").c_str(),
                           VXW_CTX_CLIENT, nullptr, nullptr, nullptr);
        std::string text = err.finish();
        EXPECT_EQ(got, r.result) << r.what;
        char ssl[TLS_LIBNAME_SIZE], crypto[TLS_LIBNAME_SIZE];
        VXW_SSL_Get_Loaded_Libraries(ssl, crypto);
        // The names found stay readable after a failed start, so a caller can report which files
        // were tried.
        EXPECT_EQ(ssl, sub + "/libssl.so.0.9.8") << r.what;
        EXPECT_EQ(crypto, sub + "/libcrypto.so.0.9.8") << r.what;
        if (r.message) {
            EXPECT_NE(text.find(r.message), std::string::npos) << r.what << ": " << text;
        }
        EXPECT_EQ(VXW_SSL_new(-1), nullptr) << r.what;
        // Called after the failed start as well, so that the next row begins with nothing loaded.
        VXW_Exit();
    }
}

// The seeding runs beside the caller and hands RAND_seed its 512 bytes once; unloading the
// libraries first ends it without the call.
TEST(TlsLoader, SeedingBesideTheStart)
{
    harness::TempDir dir;
    std::string seeded = dir.file("seeded");
    std::string extra = "void RAND_seed(const void *b, int n) { int f = open(\"" + seeded +
                        "\", O_WRONLY | O_CREAT | O_APPEND, 0600); write(f, b, n); close(f); }\n";
    ASSERT_FALSE(build_stub(dir.file("libssl.so.0.9.8"), {"RAND_seed"}, false).empty());
    ASSERT_FALSE(build_stub(dir.file("libcrypto.so.0.9.8"), {}, true, "", extra).empty());
    std::string ssl = dir.file("libssl.so.0.9.8"), crypto = dir.file("libcrypto.so.0.9.8");
    for (bool wait : {true, false}) {
        // Removes the file of the first round, whose 512 bytes would otherwise count in the
        // second.
        unlink(seeded.c_str());
        harness::CaptureFd err;
        // The result is not checked: the generated functions all return 0, and only the seeding
        // matters here.
        VXW_Init(ssl.c_str(), crypto.c_str(), VXW_CTX_CLIENT, nullptr, nullptr, nullptr);
        err.finish();
        EXPECT_NE(access(seeded.c_str(), F_OK), 0) << "the call returned before the rounds ended";
        if (wait)
            seedPRNGWait();
        // In the second round this comes with the seeding still under way. It must end without
        // calling RAND_seed, whose code is about to be unloaded, so the file stays absent and
        // reads as empty.
        VXW_Exit();
        EXPECT_EQ(harness::read_file(seeded).size(), wait ? 512u : 0u) << (wait ? "waited" : "unloaded first");
    }
}

TEST(TlsLoader, NeverOpensWorkingDirectoryLibraries)
{
    harness::TempDir dir;
    std::string marker = dir.file("opened");
    for (const char *name : {"libssl.so.1.0.0", "libcrypto.so.1.0.0", "libssl.so.0.9.8",
                             "libcrypto.so.0.9.8", "libssl.so", "libcrypto.so"})
        ASSERT_FALSE(build_stub(dir.file(name), {}, true, marker).empty());
    // The working directory belongs to the whole process; it is kept here and set back below, or
    // later tests would run inside the temporary folder.
    char old[4096];
    ASSERT_TRUE(getcwd(old, sizeof old));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // Three spellings that could lead to the working directory: an explicit ./, a bare name, and a
    // relative path with .. in it. Each start must still succeed, with the machine's own library.
    const char *given[][2] = {{"./libssl.so.1.0.0", "./libcrypto.so.1.0.0"},
                              {"libssl.so.1.0.0", "libcrypto.so.1.0.0"},
                              {"libs/../libssl.so", "libs/../libcrypto.so"}};
    for (auto &g : given) {
        harness::CaptureFd err;
        EXPECT_EQ(VXW_Init(g[0], g[1], VXW_CTX_CLIENT, nullptr, nullptr, nullptr), 0) << g[0];
        err.finish();
        char ssl[TLS_LIBNAME_SIZE];
        VXW_SSL_Get_Loaded_Libraries(ssl, nullptr);
        EXPECT_STREQ(ssl, "libssl.so.3") << g[0];
        VXW_Exit();
    }
    EXPECT_EQ(chdir(old), 0);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a working-directory library was opened";

    // Without the fixed list the given names fail with the loader's message.
    VXW_Disable_TryWellknownLocation();
    harness::CaptureFd err;
    // A library that cannot be opened gives -2, apart from the -3 for a library that opens but
    // lacks a function.
    EXPECT_EQ(VXW_Init("libssl.so.9", "libcrypto.so.9", VXW_CTX_CLIENT, nullptr, nullptr, nullptr), -2);
    EXPECT_NE(err.finish().find("Failed to load SSL Library : libssl.so.9, libcrypto.so.9."),
              std::string::npos);
    // The switch is a process-wide variable, so it is set back for later tests that count on the
    // fixed list.
    vxw_tryWellknownLocations = 1;
}

// ---- Connections ----------------------------------------------------------------

// Each row in a child: the layer is process-wide.
TEST(TlsLoader, ServerSideStartRecordsWhetherItStarted)
{
    ASSERT_TRUE(certs().ok());
    harness::TempDir withFiles, without;
    // The server side looks for these two file names in certDir; the folder without them serves
    // the "no certificate files" row.
    ASSERT_TRUE(harness::write_file(withFiles.file("twebcert.pem"), harness::read_file(certs().pem("host"))));
    ASSERT_TRUE(harness::write_file(withFiles.file("twebpriv.pem"), harness::read_file(certs().key("host"))));
    // The settings hold bare pointers into the strings of the two TempDir objects, so those must
    // live until the last row has run.
    ServerSSLSettings on = {1, "libssl.so.3", "libcrypto.so.3", withFiles.path().c_str(), nullptr};
    ServerSSLSettings off = on, noFiles = on, noLibs = on;
    off.enabled = 0;
    noFiles.certDir = without.path().c_str();
    noLibs.sslLib = "libssl.so.9";
    noLibs.cryptoLib = "libcrypto.so.9";
    struct Row {
        const char *what;
        const ServerSSLSettings *settings;
        // Two answers are needed because a start that was not asked for or not enabled also
        // returns 1; only the second number tells it from a start that took place.
        int result, started;
    } rows[] = {{"not asked", nullptr, 1, 0},
                {"not enabled", &off, 1, 0},
                {"certificate and key", &on, 1, 1},
                {"no certificate files", &noFiles, 0, 0},
                {"libraries missing", &noLibs, 0, 0}};
    for (auto &r : rows) {
        // The child hands both numbers back as one text, such as "1 0". What it switches off ends
        // with it, so nothing has to be restored here.
        std::string got = harness::run_in_child({}, [&] {
            VXW_Disable_TryWellknownLocation();  // the given names only
            int result = ServerUtilitiesInitSSL(r.settings);
            return std::to_string(result) + " " + std::to_string(ServerUtilitiesSSLStarted());
        });
        EXPECT_EQ(got, std::to_string(r.result) + " " + std::to_string(r.started)) << r.what;
    }
}

TEST(TlsConnection, EchoPendingWriteLimitAndShutdown)
{
    ASSERT_TRUE(certs().ok());
    init_layer();
    VXW_Set_No_Anonymous_Cypher(1);
    TlsServer server({certs().pem("host"), certs().key("host")});
    {
        // The inner block destroys the client before the count of live connections is checked
        // again, while the server outside the block waits for its thread at the end of the test.
        Client cl(server.port());
        ASSERT_GT(cl.rc, 0);
        EXPECT_EQ(VXW_SSL_live_connections(), 1);
        std::string version = VXW_SSL_get_version(cl.c);
        EXPECT_TRUE(version == "TLSv1.3" || version == "TLSv1.2") << version;
        EXPECT_NE(VXW_SSL_get_peer_certificate(cl.c), nullptr);
        char *name = nullptr;
        VXW_SSL_get_current_name(cl.c, &name);
        EXPECT_NE(take(name).find("TLS"), std::string::npos);

        EXPECT_TRUE(cl.echo("hello over TLS"));
        std::string hundred(100, 'p');
        ASSERT_EQ(VXW_SSL_write(cl.c, hundred.data(), 100), 100);
        char buf[8192];
        // Takes 10 bytes of the 100. The other 90 are already decrypted inside the library, where
        // a wait on the socket would not show them, so callers have to ask VXW_SSL_pending.
        ASSERT_EQ(VXW_SSL_read(cl.c, buf, 10), 10);
        EXPECT_EQ(VXW_SSL_pending(cl.c), 90);
        ASSERT_EQ(VXW_SSL_read(cl.c, buf, sizeof buf), 90);

        std::string big(20000, 'w');
        // One call accepts at most 8192 bytes; a caller has to send the remaining 11808 itself.
        // The loop below reads back just the accepted part.
        EXPECT_EQ(VXW_SSL_write(cl.c, big.data(), (int)big.size()), 8192);
        int got = 0;
        while (got < 8192) {
            int n = VXW_SSL_read(cl.c, buf, sizeof buf);
            ASSERT_GT(n, 0);
            got += n;
        }
        EXPECT_EQ(got, 8192);

        // Sends the close notice, which ends the server's echo loop. The server answers with its
        // own, and the next read returns 0 for an orderly end.
        EXPECT_GE(VXW_SSL_shutdown(cl.c), 0);
        int r = VXW_SSL_read(cl.c, buf, sizeof buf);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(VXW_SSL_get_error(cl.c, r), 6);
    }
    EXPECT_EQ(VXW_SSL_live_connections(), 0);
}

// A failure another call left on the thread's error queue is not taken for a read's or a
// write's: a read with nothing to read yet only waits (a slow link was taken for a lost one).
TEST(TlsConnection, EarlierFailureOnTheQueueIsNotThisCallsError)
{
    ASSERT_TRUE(certs().ok());
    init_layer();
    VXW_Set_No_Anonymous_Cypher(1);
    TlsServer server({certs().pem("host"), certs().key("host")});
    Client cl(server.port());
    ASSERT_GT(cl.rc, 0);
    int flags = fcntl(cl.fd, F_GETFL);
    // Without blocking, a read that finds nothing returns at once, and the reason it gives can be
    // checked.
    fcntl(cl.fd, F_SETFL, flags | O_NONBLOCK);
    auto leaveAFailure = [] {
        // The header and footer are right but the body is not base64, so the parse fails and
        // leaves its error on this thread's queue.
        char garbage[] = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
        FILE *f = fmemopen(garbage, strlen(garbage), "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(VXW_PEM_read_X509(f), nullptr);
        fclose(f);
    };
    char buf[64];
    for (int round = 0; round < 2; round++) {  // the second after the session tickets came
        leaveAFailure();
        int r = VXW_SSL_read(cl.c, buf, sizeof buf);
        ASSERT_LT(r, 0);
        // SSL_get_error looks at the error queue before anything else, so an old entry would turn
        // this wait into a failed connection.
        EXPECT_EQ(VXW_SSL_get_error(cl.c, r), TLSC_ERROR_WANT_READ) << round;
    }
    // echo takes a read of 0 or less as the end, so the socket must block again before it is used.
    fcntl(cl.fd, F_SETFL, flags);
    leaveAFailure();
    EXPECT_TRUE(cl.echo("still whole"));
}

TEST(TlsConnection, StalledHandshakeEndsAtDeadline)
{
    init_layer();
    ServerOptions o;
    // The kernel completes the TCP connection from the listen queue, so connect succeeds, but
    // nobody answers the client's first handshake message.
    o.accept = false;
    TlsServer server(o);
    auto start = std::chrono::steady_clock::now();
    Client cl(server.port(), 700);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(cl.rc, 0);
    // The limit is 700 ms; 0.6 leaves room for timer differences, and the upper bound catches a
    // handshake that keeps retrying after the timeout.
    EXPECT_GE(secs, 0.6);
    EXPECT_LT(secs, 5.0);
}

TEST(TlsConnection, RefusesOldProtocolsAndAnonymousServers)
{
    ASSERT_TRUE(certs().ok());
    // The old-protocol servers carry SECLEVEL=0 because OpenSSL 3 would not offer TLS 1.0 or 1.1
    // at its default level, and the refusal has to come from the client. The anonymous row stops
    // at TLS 1.2, since TLS 1.3 has no aNULL suites.
    struct Row {
        const char *what;
        bool clearTlsFlag;
        ServerOptions server;
        bool connects;
    } rows[] = {
        {"TLS 1.0 only", false,
         {certs().pem("host"), certs().key("host"), TLS1_VERSION, TLS1_VERSION, "DEFAULT:@SECLEVEL=0"},
         false},
        {"TLS 1.1 only", false,
         {certs().pem("host"), certs().key("host"), TLS1_1_VERSION, TLS1_1_VERSION,
          "DEFAULT:@SECLEVEL=0"},
         false},
        {"no certificate (anonymous)", false,
         {"", "", 0, TLS1_2_VERSION, "aNULL:@SECLEVEL=0"}, false},
        {"after SET_TLS(0): TLS 1.0 still refused", true,
         {certs().pem("host"), certs().key("host"), TLS1_VERSION, TLS1_VERSION, "DEFAULT:@SECLEVEL=0"},
         false},
        {"after SET_TLS(0): normal server", true, {certs().pem("host"), certs().key("host")}, true},
    };
    for (auto &r : rows) {
        init_layer();
        VXW_Set_No_Anonymous_Cypher(1);
        if (r.clearTlsFlag) {
            VXW_SSL_Disable_SSLv3(0);
            VXW_SSL_SET_TLS(0);
        }
        // Drops errors left by the row before, so the text read after a refusal belongs to this
        // handshake.
        VXW_ERR_clear_error();
        {
            TlsServer server(r.server);
            // The 3000 ms limit keeps a handshake that goes wrong from hanging the whole run.
            Client cl(server.port(), 3000);
            EXPECT_EQ(cl.rc > 0, r.connects) << r.what;
            if (r.connects) {
                std::string v = VXW_SSL_get_version(cl.c);
                EXPECT_TRUE(v == "TLSv1.3" || v == "TLSv1.2") << r.what << v;
                EXPECT_TRUE(cl.echo("still TLS")) << r.what;
            } else {
                EXPECT_EQ(VXW_SSL_get_peer_certificate(cl.c), nullptr) << r.what;
                char text[256];
                std::string why = VXW_ERR_error_string(VXW_ERR_get_error(), text);
                EXPECT_NE(why, "Unknown") << r.what;
                // Only the rows for TLS 1.0 and 1.1 must name the protocol as the reason; the
                // anonymous row, with TLS 1.2 as its highest version, may fail with another text.
                if (r.server.maxVersion == TLS1_VERSION || r.server.maxVersion == TLS1_1_VERSION) {
                    EXPECT_NE(why.find("protocol"), std::string::npos) << r.what << ": " << why;
                }
            }
            VXW_SSL_shutdown(cl.c);
        }
        // Sets the switch back on for the next row, since the layer's settings are shared by the
        // whole process.
        VXW_SSL_SET_TLS(1);
    }
}

TEST(TlsConnection, ModeChangesNeverUnloadUnderLiveConnection)
{
    ASSERT_TRUE(certs().ok());
    init_layer();
    TlsServer server({certs().pem("host"), certs().key("host")});
    {
        Client cl(server.port());
        ASSERT_GT(cl.rc, 0);
        VXW_SSL_Set_FIPS_Mode(2);  // refused: a connection is open
        EXPECT_EQ(FIPS_mode_enable, 0);
        // A start with another context mode is turned down as long as the connection is open, and
        // the connection must go on working.
        EXPECT_EQ(VXW_Init("libssl.so.3", "libcrypto.so.3", 0, nullptr, nullptr, nullptr), -1);
        VXW_Exit();  // waits for the connection
        // The exit was asked for but the function table must still be filled, or the echo below
        // would have nothing to call. Freeing the client at the end of the block lets the unload
        // happen.
        EXPECT_TRUE(tlsFunctionResolved(TLSF_SSL_read, nullptr));
        EXPECT_TRUE(cl.echo("after exit"));
        VXW_SSL_shutdown(cl.c);
    }
    EXPECT_FALSE(tlsFunctionResolved(TLSF_SSL_read, nullptr)) << "unloaded with the last connection";

    // Without connections the FIPS request rebuilds; no provider here, so FIPS stays off.
    init_layer();
    VXW_SSL_Set_FIPS_Mode(2);
    // FIPS_mode_enable holds what was asked for, VXW_SSL_is_FIPS_Enable what is in force; without
    // a provider the two differ, and connections must still work.
    EXPECT_EQ(FIPS_mode_enable, 1);
    EXPECT_EQ(VXW_SSL_is_FIPS_Enable(), 0);
    {
        TlsServer again({certs().pem("host"), certs().key("host")});
        Client cl(again.port());
        ASSERT_GT(cl.rc, 0);
        EXPECT_TRUE(cl.echo("fips request, no provider"));
        VXW_SSL_shutdown(cl.c);
    }
    // Takes the request back, so tests that follow do not start with it set.
    VXW_SSL_Set_FIPS_Mode(1);
    EXPECT_EQ(FIPS_mode_enable, 0);
}

// ---- Certificate queries ---------------------------------------------------------

// Output of `openssl x509` for the file, as key=value, with subject./issuer. fields (the first
// of a repeated field).
std::map<std::string, std::string> reference(const std::string &pem)
{
    std::map<std::string, std::string> out;
    std::string text, sha1;
    // sep_multiline puts each name field on an indented line of its own, and sname gives short
    // keys such as CN, which the parser below relies on.
    harness::run_command({"openssl", "x509", "-in", pem, "-noout", "-subject", "-issuer", "-serial",
                          "-dates", "-fingerprint", "-sha256", "-nameopt", "sep_multiline,utf8,sname"},
                         &text);
    // A second run, because the tool prints one fingerprint for each call.
    harness::run_command({"openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha1"}, &sha1);
    std::istringstream in(text + sha1);
    std::string line, section;
    while (std::getline(in, line)) {
        // Splits at the first equals sign only, so O=Evil/CN=bank.example gives the key O and
        // keeps the rest whole as its value.
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        if (line[0] == ' ') {
            size_t start = line.find_first_not_of(' ');
            // An indented line belongs to the last unindented one: CN=host under subject= is
            // stored as subject.CN. emplace does not replace an existing key, so the first of a
            // repeated field stays, first.example for "twice".
            out.emplace(section + "." + line.substr(start, eq - start), line.substr(eq + 1));
        } else {
            section = line.substr(0, eq);
            out[section] = line.substr(eq + 1);
        }
    }
    return out;
}

std::string field(const std::map<std::string, std::string> &m, const std::string &k)
{
    auto it = m.find(k);
    return it == m.end() ? "(null)" : it->second;
}

TEST(TlsCertificate, QueriesEqualTheReferenceTool)
{
    ASSERT_TRUE(certs().ok());
    for (auto &fx : kCerts) {
        init_layer();
        TlsServer server({certs().pem(fx.name), certs().key(fx.name)});
        Client cl(server.port());
        ASSERT_GT(cl.rc, 0) << fx.name;
        VxwCert *cert = VXW_SSL_get_peer_certificate(cl.c);
        ASSERT_NE(cert, nullptr);
        auto ref = reference(certs().pem(fx.name));
        SCOPED_TRACE(fx.name);

        std::string sha256 = take(VXW_SSL_peer_cert_get_SHA256_fingerprint_formatted(cert));
        EXPECT_EQ(sha256, field(ref, "sha256 Fingerprint"));
        EXPECT_EQ(sha256.size(), 95u);
        // The raw form is formatted here by the test itself, so the layer's own formatting is
        // checked against its bytes as well as against the tool.
        EXPECT_EQ(take(VXW_SSL_peer_cert_get_SHA256_fingerprint(cert), 32), sha256);
        EXPECT_EQ(take(VXW_SSL_peer_cert_get_SHA1_fingerprint(cert), 20), field(ref, "sha1 Fingerprint"));
        std::string serial = take(VXW_SSL_peer_cert_get_cert_serial_num_formatted(cert));
        std::string bare = serial;
        // The layer puts colons between the bytes and the tool does not: 01:0A has to become 010A
        // before the two are compared.
        bare.erase(std::remove(bare.begin(), bare.end(), ':'), bare.end());
        EXPECT_EQ(bare, field(ref, "serial"));
        EXPECT_EQ(take(VXW_SSL_peer_cert_get_time_issued_on(cert)), field(ref, "notBefore"));
        EXPECT_EQ(take(VXW_SSL_peer_cert_get_time_expires_on(cert)), field(ref, "notAfter"));
        EXPECT_EQ(take(VXW_SSL_peer_cert_get_org_common_name(cert)), field(ref, "subject.CN"));
        EXPECT_EQ(take(VXW_SSL_peer_cert_get_org(cert)), field(ref, "subject.O"));
        EXPECT_EQ(take(VXW_SSL_peer_cert_get_org_unit(cert)), field(ref, "subject.OU"));
        EXPECT_EQ(take(VXW_SSL_peer_cert_get_issued_by_common_name(cert)), field(ref, "issuer.CN"));
        EXPECT_EQ(take(VXW_SSL_peer_cert_get_issued_by_org(cert)), field(ref, "issuer.O"));
        EXPECT_EQ(take(VXW_SSL_peer_cert_get_issued_by_org_unit(cert)), field(ref, "issuer.OU"));
        // Takes no certificate, so the answer rests on what the layer remembers of the current
        // peer. make_cert signs with SHA-256 in each case.
        EXPECT_STREQ(VXW_SSL_peer_cert_get_signature_algorithm(), "sha256WithRSAEncryption");
        EXPECT_EQ(VXW_SSL_is_peer_certificate_signed_with_sha2(), 1);
        VXW_SSL_shutdown(cl.c);
    }
}

TEST(TlsCertificate, FixedTextsAndPinning)
{
    ASSERT_TRUE(certs().ok());
    init_layer();
    TlsServer server({certs().pem("host"), certs().key("host")});
    Client cl(server.port());
    ASSERT_GT(cl.rc, 0);
    VxwCert *cert = VXW_SSL_get_peer_certificate(cl.c);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(take(VXW_SSL_peer_cert_get_cert_serial_num_formatted(cert)), "01:0A");
    // The raw serial is compared as a C string, which works here because neither of its two bytes,
    // 01 and 0A, is zero.
    EXPECT_EQ(take(VXW_SSL_peer_cert_get_cert_serial_num(cert)), "\x01\x0A");
    // The year digits 50 read as 1950 and the 49 of the next line as 2049; a one-digit day is
    // padded with a blank.
    EXPECT_EQ(take(VXW_SSL_peer_cert_get_time_issued_on(cert)), "Jan  1 00:00:00 1950 GMT");
    EXPECT_EQ(take(VXW_SSL_peer_cert_get_time_expires_on(cert)), "Dec 31 23:59:59 2049 GMT");
    EXPECT_EQ(take(VXW_SSL_peer_cert_get_org_unit(cert)), "(null)");

    harness::TempDir dir;
    std::string stored = dir.file("stored.pem");
    ASSERT_EQ(VXW_SSL_write_peer_certificate(stored.c_str(), cert), 1);
    // Byte for byte the PEM file the server loaded, so the stored copy has no added text or
    // changed line breaks.
    EXPECT_EQ(harness::read_file(stored), harness::read_file(certs().pem("host")));
    EXPECT_EQ(VXW_SSL_is_peer_certificate_valid(stored.c_str(), cert), 1);
    EXPECT_EQ(VXW_SSL_is_peer_certificate_valid(certs().pem("other").c_str(), cert), 0)
        << "same subject, other signature";
    // A missing file and one that holds no certificate both answer 0, the same as a mismatch, so a
    // caller cannot read either as a match.
    EXPECT_EQ(VXW_SSL_is_peer_certificate_valid(dir.file("missing.pem").c_str(), cert), 0);
    harness::write_file(dir.file("junk.pem"), "not a certificate\n");
    EXPECT_EQ(VXW_SSL_is_peer_certificate_valid(dir.file("junk.pem").c_str(), cert), 0);
    EXPECT_EQ(VXW_SSL_write_peer_certificate(dir.file("no/such/dir.pem").c_str(), cert), 0);
    VXW_SSL_shutdown(cl.c);
}

TEST(TlsCertificate, TimeText)
{
    // Seconds may be missing or unreadable and then show as 00, as in "07070412305xZ"; without the
    // closing Z the text has no GMT. Months 00 and 13, a text too short for its minutes, a sign
    // among the digits and a type that is neither of the two times are refused.
    struct Row {
        int type;
        const char *in;
        const char *out;  // nullptr: unreadable
    } rows[] = {
        {TLSC_V_ASN1_UTCTIME, "491231235959Z", "Dec 31 23:59:59 2049 GMT"},
        {TLSC_V_ASN1_UTCTIME, "500101000000Z", "Jan  1 00:00:00 1950 GMT"},
        {TLSC_V_ASN1_UTCTIME, "0007041230", "Jul  4 12:30:00 2000"},
        {TLSC_V_ASN1_UTCTIME, "07070412305xZ", "Jul  4 12:30:00 2007 GMT"},
        {TLSC_V_ASN1_GENERALIZEDTIME, "20510101120000Z", "Jan  1 12:00:00 2051 GMT"},
        {TLSC_V_ASN1_GENERALIZEDTIME, "195002281201", "Feb 28 12:01:00 1950"},
        {TLSC_V_ASN1_UTCTIME, "491331235959Z", nullptr},
        {TLSC_V_ASN1_UTCTIME, "490031235959Z", nullptr},
        {TLSC_V_ASN1_UTCTIME, "491231235", nullptr},
        {TLSC_V_ASN1_GENERALIZEDTIME, "20510101120", nullptr},
        {TLSC_V_ASN1_UTCTIME, "49-231235959Z", nullptr},
        {4, "491231235959Z", nullptr},
    };
    for (auto &r : rows) {
        // Starts as "x", so the rows that fail show that the function empties the buffer itself
        // and leaves no old text behind.
        char buf[64] = "x";
        int ok = tlsFormatCertTime(r.type, (const unsigned char *)r.in, strlen(r.in), buf, sizeof buf);
        EXPECT_EQ(ok, r.out != nullptr) << r.in;
        EXPECT_STREQ(buf, r.out ? r.out : "") << r.in;
    }
}

}  // namespace
