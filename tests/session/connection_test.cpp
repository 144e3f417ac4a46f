// Connection documents through the real profile library and password cipher.
#include "foundation/krb.h"
#include "foundation/pwdcipher.h"
#include "harness/capture.h"
#include "harness/child.h"
#include "harness/hostile.h"
#include "harness/tmphome.h"
#include "session/config.h"
#include "session/connection.h"
#include "session/log.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <dirent.h>

#include <string>

namespace {

// Writes and reads connection documents on disk and checks the records, the stored text and the
// results of saving: 1 written, -1 unchanged, 0 refused. Most records are made on the heap by the
// connection functions, filled with strdup'd strings and released through freeRecord(). The cipher
// keys, the Kerberos names, the log and the temporary root are shared by the whole process, so
// tests set the ones they need and put back those that would disturb others. The remaining tests
// cover copying a record and splitting "principal@host:port" text.
const char kAesKey[] = "0123456789abcdefghijkl";
const char kOldKey[] = "abcdefghijklmnopqrstuvwxyz01234567";

// ASSERT needs a function that returns void, and on failure it leaves only this helper, not the
// test that called it.
void setKeys()
{
    ASSERT_EQ(PWD_SetKey(PWD_AES, kAesKey), 1);
    ASSERT_EQ(PWD_SetKey(PWD_OLDSTYLE, kOldKey), 1);
}

// Copies the result into a string so the cipher's own buffer can go back through PWD_Free. The key
// of the method must be set before the call. The same text and key have to give the same result
// each time, since one test searches a saved file for it.
std::string cipher(const char *text, int method)
{
    char *e = PWD_Encrypt(text, method);
    std::string s = e;
    PWD_Free(e);
    return s;
}

// CONNECTfreeTvmConnection releases what the record holds but not the record, so this fits heap
// records only and the pointer is dead afterwards.
void freeRecord(TvmConnection *c)
{
    CONNECTfreeTvmConnection(c);
    free(c);
}

}  // namespace

TEST(ConnectionDocument, PasswordMethodFollowsDocumentVersion)
{
    harness::TempHome home;
    setKeys();
    struct Row {
        const char *version;  // NULL: no VERSION key
        int method;
    } rows[] = {
        {"13.8.3.0", PWD_OLDSTYLE}, {"13.8.4.0", PWD_AES}, {"13.8.9.991", PWD_AES},
        {"13.8", PWD_AES},          {nullptr, PWD_AES},    {"13.7.9.0", PWD_OLDSTYLE},
    };
    for (const Row &r : rows) {
        for (const char *ext : {".tvm", ".tvm7", ".tvm8"}) {
            std::string path = home.path() + "/doc" + ext;
            // The same section name is used under the three extensions, so a .tvm8 file with the
            // plain header must be readable too, although saving to .tvm8 writes [TVM8CONNECTION].
            std::string text = "[TVMCONNECTION]\n";
            if (r.version)
                text += std::string("VERSION=") + r.version + "\n";
            text += "SERVER=srv\nPASSWD=" + cipher("pa55", r.method) + "\n";
            ASSERT_TRUE(harness::write_file(path, text));
            TvmConnection *c = CONNECTreadConnectionDoc(path.c_str());
            // Stops the test here, because the next line reads through the pointer.
            ASSERT_NE(c, nullptr);
            EXPECT_STREQ(c->password, "pa55") << (r.version ? r.version : "none") << ext;
            freeRecord(c);
        }
    }
}

// One record is saved, inspected as text, read back and saved again with small changes. The
// extension .tvm8 decides the header that is expected in the file.
TEST(ConnectionDocument, RoundTripKeepsEveryFieldAndNoClearPassword)
{
    harness::TempHome home;
    setKeys();
    std::string path = home.path() + "/conn.tvm8";
    TvmConnection *c = CONNECTnewTvmConnection();
    c->server = strdup("host.example");
    c->port = 6001;
    c->user = strdup("alice");
    c->password = strdup("TopSecret!");
    c->xdesksetName = strdup("desk@grp");
    c->xrunspecShared = 1;
    c->xrunspecName = strdup("run");
    EXPECT_EQ(CONNECTsaveConnectionDoc(path.c_str(), c), 1);
    // The second save finds the same content on disk and reports -1 instead of writing.
    EXPECT_EQ(CONNECTsaveConnectionDoc(path.c_str(), c), -1);

    std::string file = harness::read_file(path);
    EXPECT_EQ(file.find("TopSecret"), std::string::npos) << file;
    EXPECT_EQ(file.rfind("[TVM8CONNECTION]", 0), 0u) << file;
    // A shared set is written with "-" as its owner and a flag of its own. The unshared one below
    // has no owner in the record, so the user's name takes that place: PROFILE=alice;desk@grp.
    EXPECT_NE(file.find("XRUNSPEC=-;run\n"), std::string::npos) << file;
    EXPECT_NE(file.find("ISGLOBALXR=1\n"), std::string::npos) << file;
    EXPECT_NE(file.find("PROFILE=alice;desk@grp\n"), std::string::npos) << file;
    EXPECT_NE(file.find("VERSION=13.8.9.991\n"), std::string::npos) << file;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TvmConnection *r = CONNECTreadConnectionDoc(path.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->server, "host.example");
    EXPECT_EQ(r->port, 6001);
    EXPECT_STREQ(r->user, "alice");
    EXPECT_STREQ(r->password, "TopSecret!");
    EXPECT_STREQ(r->xdesksetName, "desk@grp");
    EXPECT_EQ(r->xdesksetShared, 0);
    EXPECT_STREQ(r->xrunspecName, "run");
    EXPECT_EQ(r->xrunspecShared, 1);
    EXPECT_EQ(r->xdesksetOwner, nullptr);  // owners are not stored
    ASSERT_NE(r->documentVersion, nullptr);
    EXPECT_EQ(r->documentVersion->update, 9);
    // The file says 991, but the record gives 223, the remainder modulo 256: 991 = 3 * 256 + 223.
    EXPECT_EQ(r->documentVersion->beta, 223);

    // Saving what was read changes nothing; a changed port or a case-only server change differ.
    EXPECT_EQ(CONNECTsaveConnectionDoc(path.c_str(), r), -1);
    // The record owns its strings, so the old one is freed before a new one is put in.
    free(r->server);
    r->server = strdup("HOST.example");
    // A server name that differs only in case counts as unchanged, so the result is -1. The port
    // changed from 6001 to 5500 below is a real difference and gives 1.
    EXPECT_EQ(CONNECTsaveConnectionDoc(path.c_str(), r), -1);
    r->port = 5500;
    EXPECT_EQ(CONNECTsaveConnectionDoc(path.c_str(), r), 1);
    freeRecord(r);

    // An empty path and a path in a directory that does not exist are both refused with 0.
    EXPECT_EQ(CONNECTsaveConnectionDoc("", c), 0);
    EXPECT_EQ(CONNECTsaveConnectionDoc((home.path() + "/no/such/dir.tvm").c_str(), c), 0);
    freeRecord(c);
}

// Follows one document through a run that loses its keys. The order matters: the document is saved
// and its expected PASSWD line worked out while the keys are set, then the keys are cleared and
// the same file is read and saved without them.
TEST(ConnectionDocument, WithoutTheKeyNoPasswordIsStoredOrRead)
{
    harness::TempHome home;
    harness::TempDir tmp;
    CONFIGtempRoot = tmp.path().c_str();
    ASSERT_EQ(CONFIGinit("/usr/bin/tvmxc"), 1);
    LOGstartLog();
    setKeys();
    const std::string ini = std::string(CONFIGgetInstallDir()) + "/tvmxc.ini";
    std::string path = home.path() + "/conn.tvm";
    TvmConnection *c = CONNECTnewTvmConnection();
    c->server = strdup("srv");
    c->user = strdup("alice");
    c->password = strdup("TopSecret!");
    ASSERT_EQ(CONNECTsaveConnectionDoc(path.c_str(), c), 1);
    const std::string stored = harness::read_file(path);
    // Has to be computed before PWD_ClearKeys, as it needs the AES key.
    const std::string storedLine = "PASSWD=" + cipher("TopSecret!", PWD_AES) + "\n";
    ASSERT_NE(stored.find(storedLine), std::string::npos) << stored;
    PWD_ClearKeys();

    // Read without the key: an empty password, and the event log says why.
    TvmConnection *r = CONNECTreadConnectionDoc(path.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->password, "");
    std::string log = harness::read_file(LOGgetLogFile());
    // In the log the quotation marks appear escaped, while the same sentence on stderr further
    // down has them plain.
    EXPECT_NE(log.find("The stored password in " + path + " was not read. The password cipher key "
                       "&quot;AESPassPhrase&quot; of section &quot;PasswordCipher&quot; is not set in the file "
                       "&quot;" + ini + "&quot;."),
              std::string::npos)
        << log;
    // Saving what was read keeps the stored password, which a run with the key can still read.
    EXPECT_EQ(CONNECTsaveConnectionDoc(path.c_str(), r), -1);
    EXPECT_EQ(harness::read_file(path), stored);

    // A password given without the key is not stored (the older one goes) and the user is told.
    free(c->password);
    // Unlike the empty password before, this one was given by the user, so the save goes ahead
    // with result 1. It writes an empty PASSWD line and neither the clear text nor the older
    // cipher text.
    c->password = strdup("NewSecret");
    harness::CaptureFd err;
    EXPECT_EQ(CONNECTsaveConnectionDoc(path.c_str(), c), 1);
    std::string shown = err.finish();
    EXPECT_EQ(shown, "The password was not stored. The password cipher key \"AESPassPhrase\" of section "
                     "\"PasswordCipher\" is not set in the file \"" + ini + "\".\n");
    std::string file = harness::read_file(path);
    EXPECT_NE(file.find("PASSWD=\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("NewSecret"), std::string::npos) << file;

    // An old document without the old-style key is named by that key.
    ASSERT_TRUE(harness::write_file(path, "[TVMCONNECTION]\nVERSION=13.8.3.0\nPASSWD=5351\n"));
    TvmConnection *o = CONNECTreadConnectionDoc(path.c_str());
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->password, "");
    EXPECT_NE(harness::read_file(LOGgetLogFile()).find("&quot;OldStyleKey&quot;"), std::string::npos);
    freeRecord(o);
    freeRecord(r);
    freeRecord(c);
    // Ends the log and sets the temporary root back for the tests that follow. The cipher keys
    // stay cleared; a test that needs them calls setKeys() itself.
    LOGendLog();
    CONFIGtempRoot = "/tmp";
}

// A file without the expected section is still read and gives a record. The server stays null
// while user, password and set name become empty strings, so code that uses the record has to tell
// the two apart.
TEST(ConnectionDocument, MissingKeysGiveDefaults)
{
    harness::TempHome home;
    std::string path = home.path() + "/empty.tvm";
    ASSERT_TRUE(harness::write_file(path, "[OTHER]\nx=1\n"));
    TvmConnection *c = CONNECTreadConnectionDoc(path.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->server, nullptr);
    EXPECT_EQ(c->port, 5500);
    EXPECT_STREQ(c->user, "");
    EXPECT_STREQ(c->password, "");
    EXPECT_STREQ(c->xdesksetName, "");
    EXPECT_EQ(c->documentVersion, nullptr);
    char *full = CONNECTgetFullServerName(c);
    // Without a server there is no full name; the result is null and nothing has to be freed.
    EXPECT_EQ(full, nullptr);
    freeRecord(c);
}

// Copying overwrites only with what the source has: a's null user leaves b's "kept" in place. The
// launch mode is carried over, but the help flag and the session to resume are not. Both records
// are freed at the end, so b must hold its own copy of the server name.
TEST(ConnectionRecord, CopyAndFullName)
{
    TvmConnection *a = CONNECTnewTvmConnection();
    a->server = strdup("s");
    a->port = 5500;
    a->launchMode = 5;
    a->help = 1;
    a->resumeSession = strdup("h:1");
    TvmConnection *b = CONNECTnewTvmConnection();
    b->user = strdup("kept");
    CONNECTtvmConnectionCopy(a, b);
    EXPECT_STREQ(b->server, "s");
    EXPECT_STREQ(b->user, "kept");
    EXPECT_EQ(b->launchMode, 5);
    EXPECT_EQ(b->help, 0);
    EXPECT_EQ(b->resumeSession, nullptr);
    char *n = CONNECTgetFullServerName(a);
    // The default port 5500 is left out of the full name; port 7 below is added as "s:7". The
    // caller frees the returned text.
    EXPECT_STREQ(n, "s");
    free(n);
    a->port = 7;
    n = CONNECTgetFullServerName(a);
    EXPECT_STREQ(n, "s:7");
    free(n);
    freeRecord(a);
    freeRecord(b);
}

// The text before "@" becomes the Kerberos principal and the host becomes the Kerberos host name,
// but only when the whole text is accepted: "svc@srv:0" leaves the principal as it was. Ports run
// from 1 to 65535, and 5500 is used when no colon is given. Unlike the -h option, which turns
// "srv:0" and "srv:" into 5500, this function refuses both.
TEST(ConnectionRecord, HostAndPortTable)
{
    // Kept as string copies, because the rows replace the settings these pointers lead to.
    const std::string savedPrincipal = KerberosPrincipalName, savedHost = KerberosHostName;
    struct Row {
        const char *text;
        int result;
        const char *host;
        int port;
        const char *principal;  // the Kerberos service principal afterwards
    } rows[] = {
        {"tolvar@srv:6000", 1, "srv", 6000, "tolvar"},
        {"svc@srv", 1, "srv", 5500, "svc"},
        {"  srv", 1, "srv", 5500, "before"},
        {"[::1]:6000", 1, "[::1]", 6000, "before"},
        {"[::1]", 1, "[::1]", 5500, "before"},
        {"srv:65535", 1, "srv", 65535, "before"},
        {"svc@srv:0", 0, nullptr, 0, "before"},
        {"srv:0", 0, nullptr, 0, "before"},
        {"srv:70000", 0, nullptr, 0, "before"},
        {"srv:12ab", 0, nullptr, 0, "before"},
        {"srv:", 0, nullptr, 0, "before"},
        {"", 0, nullptr, 0, "before"},
        {nullptr, 0, nullptr, 0, "before"},
    };
    for (const Row &r : rows) {
        const char *shown = r.text ? r.text : "NULL";
        // Each row starts from the same known names, so a value left by the row before cannot pass
        // for a result.
        SetKerberosConfig("before", nullptr, nullptr);
        SetKerberosHostName("before");
        char *host = nullptr;
        int port = -1;
        EXPECT_EQ(CONNECTgetHostAndPort(r.text, &host, &port), r.result) << shown;
        EXPECT_STREQ(KerberosPrincipalName, r.principal) << shown;
        if (r.result) {
            EXPECT_STREQ(host, r.host);
            EXPECT_EQ(port, r.port);
            EXPECT_STREQ(KerberosHostName, r.host) << shown;
        } else {
            // On failure the outputs must stay untouched, which is why host and port start as null
            // and -1.
            EXPECT_EQ(host, nullptr);
            EXPECT_EQ(port, -1);
            EXPECT_STREQ(KerberosHostName, "before") << shown;
        }
        free(host);
    }
    // The parser for lists leaves the Kerberos settings alone.
    char *host = nullptr;
    int port = -1;
    EXPECT_EQ(CONNECTparseHostAndPort("tolvar@other:6001", &host, &port), 1);
    EXPECT_STREQ(host, "other");
    EXPECT_EQ(port, 6001);
    // The last row was refused, so both names were still "before" when the call above was made.
    EXPECT_STREQ(KerberosPrincipalName, "before");
    EXPECT_STREQ(KerberosHostName, "before");
    free(host);
    SetKerberosConfig(savedPrincipal.c_str(), nullptr, nullptr);
    SetKerberosHostName(savedHost.c_str());
}

// A document saved under any name a file may have is read back whole; a save that cannot be
// written (a file-size limit of 16 bytes) is refused and leaves no file, not even an empty one.
// The names as the document's values are read back byte for byte or refused.
TEST(ConnectionDocument, EveryNameIsSavedAndReadBackOrLeavesNoFile)
{
    harness::TempHome home;
    setKeys();
    TvmConnection *c = CONNECTnewTvmConnection();
    c->server = strdup("host.example");
    c->user = strdup("alice");
    for (const hostile::Name &n : hostile::names()) {
        // A fresh directory for each name, so the count of entries below sees just this save.
        harness::TempDir dir;
        std::string path = dir.path() + "/" + n.text;
        EXPECT_EQ(CONNECTsaveConnectionDoc(path.c_str(), c), 1) << n.what;
        TvmConnection *r = CONNECTreadConnectionDoc(path.c_str());
        EXPECT_TRUE(r && r->server && std::string(r->server) == "host.example") << n.what;
        if (r)
            freeRecord(r);
        EXPECT_EQ(harness::tree_snapshot(dir.path()).size(), 1u) << n.what << ": one file, nothing beside it";

        harness::TempDir full;
        path = full.path() + "/" + n.text;
        // Runs in a child because the file-size limit and the ignored signal apply to a whole
        // process and would hit the later tests.
        std::string got = harness::run_in_child({}, [&] {
            // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets
            // the write fail with an error that the save can report.
            signal(SIGXFSZ, SIG_IGN);
            // The line "[TVMCONNECTION]" with its line end already takes all 16 bytes, so no
            // complete document fits.
            rlimit lim = {16, 16};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
                return std::string("setrlimit");
            return std::to_string(CONNECTsaveConnectionDoc(path.c_str(), c));
        });
        EXPECT_EQ(got, "0") << n.what;
        EXPECT_EQ(harness::tree_snapshot(full.path()).size(), 0u) << n.what << ": a refused save leaves nothing";

        // The name as the user, the Xdeskset and the Xrunspec: read back as it was, or refused
        // (a line end has no place in a document's line) with nothing written.
        harness::TempDir named;
        path = named.file("doc.tvm8");
        // The fields are replaced in a copy with its own strings, since c is used again for the
        // next name.
        TvmConnection *d = CONNECTtvmConnectionDup(c);
        for (char **field : {&d->user, &d->xdesksetName, &d->xrunspecName}) {
            free(*field);
            *field = strdup(n.text.c_str());
        }
        int saved = CONNECTsaveConnectionDoc(path.c_str(), d);
        // Refusal is accepted only for a name with a carriage return or line feed in it; any other
        // refused name fails the test. A name that is saved has to come back byte for byte in the
        // three fields.
        if (saved == 0) {
            EXPECT_EQ(harness::tree_snapshot(named.path()).size(), 0u) << n.what << ": refused, yet written";
            EXPECT_NE(n.text.find_first_of("\r\n"), std::string::npos) << n.what << ": refused";
        } else {
            TvmConnection *r = CONNECTreadConnectionDoc(path.c_str());
            ASSERT_NE(r, nullptr) << n.what;
            // A null field is compared as an empty string, as building a string from a null
            // pointer is undefined.
            EXPECT_EQ(std::string(r->user ? r->user : ""), n.text) << n.what;
            EXPECT_EQ(std::string(r->xdesksetName ? r->xdesksetName : ""), n.text) << n.what;
            EXPECT_EQ(std::string(r->xrunspecName ? r->xrunspecName : ""), n.text) << n.what;
            freeRecord(r);
        }
        freeRecord(d);
    }
    freeRecord(c);
}
