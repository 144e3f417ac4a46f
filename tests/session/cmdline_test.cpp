// The command line against the real document reader, cipher and profile library.
#include "foundation/debug.h"
#include "foundation/pwdcipher.h"
#include "foundation/trace.h"
#include "harness/capture.h"
#include "harness/tmphome.h"
#include "session/cmdline.h"
#include "session/utils.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs processCommandLine on made-up argument lists and checks what it fills in through one line
// of text. parse() builds a writable argv, resets the process-wide debug mask and trace flags,
// makes the call and prints the record, the display name and both masks as "key=value " pairs. The
// table test looks for each row's tokens in that text, after putting a password encrypted here and
// the temporary directory in place of $ENC and $DIR. The other two tests check the error text of a
// failed read and the notice for old documents. The cipher key must be set before the password is
// encrypted.
const char kAesKey[] = "0123456789abcdefghijkl";

struct Parsed {
    int result;
    std::string text;  // "key=value " pairs of the record
};

// A null pointer prints as "(null)" and an empty string as nothing, so a row can tell an owner
// that was not given from an empty one: "name" gives xd=0/(null)/name, ";name" gives xd=0//name.
std::string field(const char *s) { return s ? s : "(null)"; }

// startMask: the debug mask before the line is read.
Parsed parse(std::vector<std::string> args, char **display, unsigned int startMask = 0)
{
    // Each word gets its own writable, NUL-terminated buffer, because password words are blanked
    // in place. The buffers must still exist when the blanking is checked after the call.
    std::vector<std::vector<char>> store;
    store.push_back({'t', 'v', 'm', 'x', 'c', 0});
    for (const std::string &a : args)
        store.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
    std::vector<char *> argv;
    for (auto &w : store)
        argv.push_back(w.data());
    // As in main(), a null pointer ends argv; the count passed below is taken from store and
    // leaves it out.
    argv.push_back(nullptr);
    TvmConnection rec;
    // Zeroing makes the pointers null, so a field that no option sets prints as "(null)" and the
    // record can be freed after a refused line too.
    memset(&rec, 0, sizeof rec);
    debugSetMask(startMask);
    __trace__ = 0;
    Parsed p;
    p.result = processCommandLine((int)store.size(), argv.data(), display, &rec);
    std::ostringstream o;
    // The space after a value closes the token, so "port=600 " cannot match port 6000. Mask and
    // trace print in hexadecimal: --debugmask 16 shows as mask=10. The text has to be built before
    // the record is freed.
    o << "server=" << field(rec.server) << " port=" << rec.port << " user=" << field(rec.user)
      << " pw=" << field(rec.password) << " xd=" << rec.xdesksetShared << "/" << field(rec.xdesksetOwner) << "/"
      << field(rec.xdesksetName) << " xr=" << rec.xrunspecShared << "/" << field(rec.xrunspecOwner) << "/"
      << field(rec.xrunspecName) << " mode=" << rec.launchMode << " help=" << rec.help << " ver=" << rec.version
      << " doc=" << field(rec.documentPath) << " resume=" << field(rec.resumeSession)
      << " display=" << field(*display) << " mask=" << std::hex << debugGetMask() << " trace=" << __trace__
      << std::dec << " ";
    // Password words are blanked once copied.
    for (size_t i = 1; i + 1 < store.size(); i++) {
        // Looks at a word together with the one after it, so the loop stops one short of the end.
        // A non-zero first byte behind a password option is enough to report it.
        std::string w(store[i].data());
        if ((w == "-p" || w == "-pp" || w == "--password") && store[i + 1][0] != 0)
            o << "unblanked ";
    }
    p.text = o.str();
    // Frees what the record holds; the record itself is on the stack. The display name is not part
    // of it and is left for the caller to free.
    CONNECTfreeTvmConnection(&rec);
    return p;
}

std::string replaceAll(std::string s, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty: it would match at every
    // position and the loop would not end.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

}  // namespace

TEST(CommandLine, OptionTable)
{
    harness::TempHome home;
    ASSERT_EQ(PWD_SetKey(PWD_AES, kAesKey), 1);
    ServerUseAES256 = 1;
    char *enc = PWD_Encrypt("s3cret", PWD_AES);
    std::string dir = home.path();
    ASSERT_TRUE(harness::write_file(dir + "/doc.tvm",
                                    "[TVMCONNECTION]\nVERSION=13.8.9.991\nSERVER=docsrv\nPORT=7000\nUID=docuser\n"
                                    "PROFILE=-;docxd\nISGLOBALPROF=1\n"));
    ASSERT_TRUE(harness::write_file(dir + "/gone.tvm", "[TVMCONNECTION]\nSERVER=x\n"));

    // A refused line has no tokens to expect; its result and the blanking of passwords are still
    // checked.
    struct Row {
        std::vector<std::string> args;
        int result;
        std::vector<std::string> expect;  // tokens that must appear
        unsigned int startMask = 0;
    };
    // The rows fix these rules. Long options take two dashes and ignore case (--HOST, but not
    // -host). Port 0 or an empty port becomes 5500, while 70000 is refused. A set name splits at
    // its last semicolon: "al;a;b" gives owner "al;a" and name "b". After "--" the next word is a
    // document even with a leading dash, yet the "-e" behind it still counts as an option. Server,
    // port and user given as options win over the document's. A document that does not exist fails
    // the line, except with -e.
    const Row rows[] = {
        {{"--HOST", "srv"}, 1, {"server=srv ", "port=5500 ", "mode=0 "}},
        {{"-H", "srv:6000"}, 1, {"server=srv ", "port=6000 "}},
        {{"-h", "srv:0"}, 1, {"server=srv ", "port=5500 "}},
        {{"-h", "srv:"}, 1, {"server=srv ", "port=5500 "}},
        {{"-h", "[::1]:6000"}, 1, {"server=[::1] ", "port=6000 "}},
        {{"-h", "srv:70000"}, 0, {}},
        {{"-host", "srv"}, 0, {}},
        {{"--h", "srv"}, 0, {}},
        {{"-"}, 0, {}},
        {{"--bogus"}, 0, {}},
        {{"-encrypt"}, 0, {}},
        {{"-h"}, 0, {}},
        {{"--user"}, 0, {}},
        {{"a.tvm", "b.tvm"}, 0, {}},
        {{"--", "-doc.tvm", "-e"}, 1, {"doc=-doc.tvm ", "mode=3 ", "server=(null) "}},
        {{"-u", "bob", "-p", "plain"}, 1, {"user=bob ", "pw=plain "}},
        {{"--password", "one", "-pp", "$ENC"}, 1, {"pw=s3cret "}},
        {{"-c", "-;name"}, 1, {"xd=1/(null)/name "}},
        {{"-c", "bob;name"}, 1, {"xd=0/bob/name "}},
        {{"-c", ";name"}, 1, {"xd=0//name "}},
        {{"-c", "name"}, 1, {"xd=0/(null)/name "}},
        {{"-c", ""}, 1, {"xd=0/(null)/(null) "}},
        {{"--xrunspec", "-;run"}, 1, {"xr=1/(null)/run "}},
        {{"-x", "al;a;b"}, 1, {"xr=0/al;a/b "}},
        {{"--configopts"}, 1, {"mode=2 "}},
        {{"-CO"}, 1, {"mode=2 "}},
        {{"-xo"}, 1, {"mode=4 "}},
        {{"--xrunspecopts"}, 1, {"mode=4 "}},
        {{"--editconndoc"}, 1, {"mode=3 "}},
        {{"-j"}, 1, {"mode=5 "}},
        {{"--resume", "h:1", "--join"}, 1, {"mode=5 ", "resume=h:1 "}},
        {{"--reconnect", "h:2"}, 1, {"mode=6 ", "resume=h:2 "}},
        {{"--help"}, 1, {"help=1 ", "ver=0 "}},
        {{"-v"}, 1, {"ver=1 "}},
        {{"--VERSION"}, 1, {"ver=1 "}},
        {{"--display", ":7"}, 1, {"display=:7 "}},
        {{"--debugmask", "0x10"}, 1, {"mask=10 "}},
        {{"--debugmask", "0X10"}, 1, {"mask=0 "}, 0x20},  // decimal: the 0 before the X
        {{"--debugmask", "16"}, 1, {"mask=10 "}},
        {{"--debugmask", "abc"}, 1, {"mask=20 "}, 0x20},  // not a number: the mask stays
        {{"--dumpmask", "x,connection"}, 1, {"trace=5 "}},
        {{"$DIR/doc.tvm"}, 1, {"server=docsrv ", "port=7000 ", "user=docuser ", "xd=1/(null)/docxd ", "doc=$DIR/doc.tvm "}},
        {{"$DIR/doc.tvm", "-u", "cli", "-h", "other:7001", "-c", "own;x"},
         1,
         {"server=other ", "port=7001 ", "user=cli ", "xd=1/own/x "}},
        {{"-e", "$DIR/new.tvm"}, 1, {"mode=3 ", "doc=$DIR/new.tvm ", "port=5500 "}},
        {{"$DIR/missing.tvm"}, 0, {}},
        {{"-d", "$DIR/gone.tvm"}, 1, {"server=x "}},
    };
    for (const Row &row : rows) {
        std::vector<std::string> args;
        std::string shown;
        for (const std::string &a : row.args) {
            // The call gets the real values, while the text shown on failure keeps the short
            // placeholders.
            args.push_back(replaceAll(replaceAll(a, "$ENC", enc), "$DIR", dir));
            shown += a + " ";
        }
        char *display = nullptr;
        UTILSsetLastErrorMsg(NULL);
        // Reads until nothing is pending, so an error text left by an earlier row or test is not
        // carried into this one.
        while (UTILSgetLastErrorMsg()) {
        }
        Parsed p = parse(args, &display, row.startMask);
        EXPECT_EQ(p.result, row.result) << shown << "-> " << p.text;
        for (const std::string &e : row.expect)
            EXPECT_NE(p.text.find(replaceAll(e, "$DIR", dir)), std::string::npos) << shown << "-> " << p.text
                                                                                  << " lacks " << e;
        EXPECT_EQ(p.text.find("unblanked"), std::string::npos) << shown;
        free(display);
    }
    // Freed only after the loop, since the rows with $ENC copy from it.
    PWD_Free(enc);
    // The document named with "-d" is gone after reading.
    EXPECT_EQ(harness::read_file(dir + "/gone.tvm"), "");
}

TEST(CommandLine, UnreadableDocumentReportsWhy)
{
    harness::TempHome home;
    std::string path = home.path() + "/none.tvm";
    char *display = nullptr;
    Parsed p = parse({path}, &display);
    EXPECT_EQ(p.result, 0);
    // Fetched before the next parse() call, so the text can only come from the failed read above.
    const char *err = UTILSgetLastErrorMsg();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(err), "Could not open file: " + path);
    // Options without a document set no error text.
    p = parse({"--bogus"}, &display);
    EXPECT_EQ(p.result, 0);
    // Null here needs two things: the text of the first failure is no longer pending, and a bad
    // option adds none of its own.
    EXPECT_EQ(UTILSgetLastErrorMsg(), nullptr);
    free(display);
}

// The notice is for documents before 13.8, with the major number compared first: 12.9 is old
// although 9 is above 8, and 14.0 is not although 0 is below 8. A version of only two numbers,
// "13.8", is accepted as current. The document is read in either case, so the result stays 1.
TEST(CommandLine, OldDocumentAsksForResave)
{
    harness::TempHome home;
    struct Row {
        const char *version;
        bool notice;
    } rows[] = {{"13.7.9.0", true}, {"13.8.0.0", false}, {"13.8.4.2", false}, {"12.9.0.0", true},
                {"14.0.0.0", false}, {"13.8", false}};
    for (const Row &r : rows) {
        std::string path = home.path() + "/v.tvm";
        ASSERT_TRUE(harness::write_file(path, std::string("[TVMCONNECTION]\nVERSION=") + r.version + "\n"));
        char *display = nullptr;
        harness::CaptureFd err;
        Parsed p = parse({path}, &display);
        std::string out = err.finish();
        EXPECT_EQ(p.result, 1);
        EXPECT_EQ(out.find("older version") != std::string::npos, r.notice) << r.version << ": " << out;
        free(display);
    }
}
