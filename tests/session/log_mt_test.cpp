// The HTML event log written from two threads, read back by an independent HTML parser.
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "session/config.h"
#include "session/log.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <string>

namespace {

// Checks the page with Python's html.parser: balanced TABLE/TR/TD, the rows and their shading.
const char kCheck[] = R"(
import sys, html.parser
class P(html.parser.HTMLParser):
    def __init__(s):
        super().__init__(); s.stack=[]; s.rows=[]; s.cell=None; s.scripts=0
    def handle_starttag(s, tag, attrs):
        if tag == 'script': s.scripts += 1
        if tag in ('table','tr','td'): s.stack.append(tag)
        if tag == 'tr': s.rows.append([dict(attrs).get('bgcolor'), []])
        if tag == 'td': s.cell = ''
    def handle_endtag(s, tag):
        if tag in ('table','tr','td'):
            assert s.stack and s.stack.pop() == tag, 'unbalanced ' + tag
        if tag == 'td': s.rows[-1][1].append(s.cell); s.cell = None
    def handle_data(s, d):
        if s.cell is not None: s.cell += d
p = P(); p.feed(open(sys.argv[1]).read()); p.close()
assert not p.stack, p.stack
assert p.scripts == 0
rows = [r for r in p.rows if r[0] != '#003466' and len(r[1]) == 4]
for i, r in enumerate(rows):
    assert (r[0] == '#cccccc') == (i % 2 == 1), (i, r)
events = [r[1][3] for r in rows]
assert events[0] == 'Start of log', events[0]
assert events.count('<script>alert(1)</script> & "x"') == 1
print(len(rows))
)";

}  // namespace

// Two threads append 200 rows apiece to one open log. The page is read before LOGendLog and again
// after it, and it has to be a complete document both times.
TEST(EventLog, TwoThreadsWriteAValidPage)
{
    harness::TempHome home;
    harness::TempDir tmp;
    CONFIGtempRoot = tmp.path().c_str();
    ASSERT_EQ(CONFIGinit("/usr/bin/tvmxc"), 1);
    EXPECT_EQ(LOGgetLogFile(), nullptr);
    LOGstartLog();
    ASSERT_TRUE(LOGisStarted());
    LOGstartLog();  // a second start writes no second header
    std::thread engine([] {
        for (int i = 0; i < 200; i++)
            LOGlogInfo("engine row %d", i);
    });
    // Odd i gives a warning row and even i an error row, 100 of each. The host argument carries
    // angle brackets, so a row written without escaping is caught by the search for srv<1> below.
    for (int i = 0; i < 200; i++) {
        if (i % 2)
            LOGlogWarning("host %s:%d", "srv<1>", i);
        else
            LOGlogError("gui row %d", i);
    }
    // The join comes before the last row and the read, so no other thread is still writing when
    // the page is loaded.
    engine.join();
    LOGlogInfo("%s", "<script>alert(1)</script> & \"x\"");
    std::string path = LOGgetLogFile();
    std::string page = harness::read_file(path);
    // On a page shorter than 8 characters, size() - 8 would wrap round and substr would throw. The
    // 8 are the closing tag and its newline.
    ASSERT_GE(page.size(), 8u);
    EXPECT_EQ(page.substr(page.size() - 8), "</HTML>\n");
    // Starting at 1 steps over the tag that opens the page; a hit further on would be a second
    // header.
    EXPECT_EQ(page.find("<HTML>", 1), std::string::npos);
    EXPECT_EQ(page.find("srv<1>"), std::string::npos);
    EXPECT_NE(page.find("Tolvar Vimora Client Version 13.8.9.991 (branches/13.8.x)\n"), std::string::npos);
    EXPECT_NE(page.find("Revision 50477 (Wed Mar 22 16:43:22 2017)\n"), std::string::npos);
    // The system line ends with its own newline and one more: an empty line before </PRE>.
    std::string node, os;
    // node and os keep the newline that uname prints, so the expected text adds no break of its
    // own after node.
    ASSERT_EQ(harness::run_command({"uname", "-n"}, &node), 0);
    ASSERT_EQ(harness::run_command({"uname", "-srv"}, &os), 0);
    EXPECT_NE(page.find("Revision 50477 (Wed Mar 22 16:43:22 2017)\n\nClient Host:       " + node +
                        "Client Host OS:    " + os + "\n</PRE>\n<CENTER>"),
              std::string::npos)
        << page.substr(0, 600);
    std::string out;
    ASSERT_EQ(harness::run_command({harness::python3(), "-c", kCheck, path}, &out), 0) << out;
    // 402 is the opening row, 200 engine rows, 200 rows from this thread and the script row. The
    // checker leaves out rows shaded #003466 and rows without four cells.
    EXPECT_EQ(out, "402\n");

    LOGendLog();
    EXPECT_FALSE(LOGisStarted());
    page = harness::read_file(path);
    EXPECT_NE(page.find("End of log"), std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 8), "</HTML>\n");
    LOGlogInfo("after the end");
    EXPECT_EQ(harness::read_file(path), page);
    CONFIGtempRoot = "/tmp";
}

// A row that does not reach the file whole (a file-size limit stands for a full disk): the
// log keeps its last whole row and its closing part, and later rows write nothing.
TEST(EventLog, FailedWriteKeepsTheLastWholeRow)
{
    harness::TempHome home;
    harness::TempDir tmp;
    CONFIGtempRoot = tmp.path().c_str();
    ASSERT_EQ(CONFIGinit("/usr/bin/tvmxc"), 1);
    LOGstartLog();
    ASSERT_TRUE(LOGisStarted());
    std::string path = LOGgetLogFile();
    // The limit is relative to the page as it stands and leaves 1000 bytes of growth. The 50 rows
    // carry 40 letters each, 2000 bytes before markup, so the limit is hit partway.
    size_t start = harness::read_file(path).size();
    struct rlimit was;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    // Lowering the soft limit alone lets an unprivileged process raise it again afterwards.
    struct rlimit small = was;
    small.rlim_cur = start + 1000;
    // A write past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error instead, so this has to come before the limit is set.
    void (*xfsz)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int i = 0; i < 50; i++)
        LOGlogInfo("row %d %s", i, std::string(40, 'r').c_str());
    // With the old limit back, the row logged after this would fit. That it still adds nothing
    // shows that the log itself has stopped.
    setrlimit(RLIMIT_FSIZE, &was);
    signal(SIGXFSZ, xfsz);
    std::string page = harness::read_file(path);
    EXPECT_GT(page.size(), start);
    EXPECT_EQ(page.substr(page.size() - 8), "</HTML>\n");
    size_t rows = 0, ends = 0;
    for (size_t at = 0; (at = page.find("<TR", at)) != std::string::npos; at++)
        rows++;
    for (size_t at = 0; (at = page.find("</TR>", at)) != std::string::npos; at++)
        ends++;
    EXPECT_EQ(rows, ends) << "a cut row";
    LOGlogInfo("after the failure");
    EXPECT_EQ(harness::read_file(path), page);
    LOGendLog();
    EXPECT_EQ(harness::read_file(path), page);
    CONFIGtempRoot = "/tmp";
}

// Two instances with one HOME at once: the second never empties the log the first is writing;
// it writes a log of its own beside it. Once neither runs, the next instance takes the first
// log's name again, emptied.
TEST(EventLog, TwoInstancesKeepEachOthersRows)
{
    harness::TempHome home;
    harness::TempDir tmp;
    CONFIGtempRoot = tmp.path().c_str();
    ASSERT_EQ(CONFIGinit("/usr/bin/tvmxc"), 1);
    // The pipes order the two processes: ready tells the parent that the child's log is open and
    // holds a row, and done lets the child go on once the parent has written its own. Both logs
    // are thus open at the same time.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t first = fork();
    // The child leaves through _exit, so the destructors of home and tmp and the test runner's own
    // shutdown do not run a second time in it.
    if (first == 0) {
        char c = 0;
        LOGstartLog();
        LOGlogInfo("Authenticated first");
        if (write(ready[1], "r", 1) != 1 || read(done[0], &c, 1) != 1)
            _exit(1);
        LOGlogInfo("Still the first");
        LOGendLog();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    LOGstartLog();
    LOGlogInfo("Authenticated second");
    ASSERT_EQ(write(done[1], "d", 1), 1);
    int st = 0;
    waitpid(first, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The path is copied while the log is still open, and a null one becomes an empty string,
    // because building a std::string from null is undefined.
    std::string mine = LOGgetLogFile() ? LOGgetLogFile() : "";
    LOGendLog();
    std::string dir = std::string(CONFIGgetUserTVMVerDir()) + "/Log/";
    std::string theirs = harness::read_file(dir + "Tolvar_Vimora_Client.html");
    EXPECT_NE(theirs.find("Authenticated first"), std::string::npos) << theirs;
    EXPECT_NE(theirs.find("Still the first"), std::string::npos) << theirs;
    EXPECT_EQ(theirs.find("Authenticated second"), std::string::npos);
    EXPECT_NE(mine, dir + "Tolvar_Vimora_Client.html");
    std::string own = harness::read_file(mine);
    EXPECT_NE(own.find("Authenticated second"), std::string::npos) << mine;
    for (const std::string &page : {theirs, own}) {
        ASSERT_GE(page.size(), 8u);
        EXPECT_EQ(page.substr(page.size() - 8), "</HTML>\n");
    }
    // Neither runs now: the next instance empties and writes the first log.
    pid_t next = fork();
    if (next == 0) {
        LOGstartLog();
        LOGlogInfo("The next one");
        // The name is compared before LOGendLog, and a wrong one gives exit status 2, which the
        // parent prints.
        int same = LOGgetLogFile() && dir + "Tolvar_Vimora_Client.html" == LOGgetLogFile();
        LOGendLog();
        _exit(same ? 0 : 2);
    }
    waitpid(next, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    std::string again = harness::read_file(dir + "Tolvar_Vimora_Client.html");
    EXPECT_EQ(again.find("Authenticated first"), std::string::npos);
    EXPECT_NE(again.find("The next one"), std::string::npos);
    CONFIGtempRoot = "/tmp";
}
