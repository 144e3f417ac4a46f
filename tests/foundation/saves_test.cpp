// Every writer of a saved file against the targets that break naive saves: a full disk, a
// second hard link, another owner's file in a group folder, a character device, a symbolic
// link, names of every length and byte. Each name reads the old content or the new, never a cut; owner, group and mode stay,
// or the save is refused and says so (result 0). scripts/check-saves keeps kSites below in
// step with the sources.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "dialogs/gui.h"
#include "editors/sharelist.h"
#include "foundation/files.h"
#include "foundation/profile.h"
#include "harness/child.h"
#include "harness/hostile.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

namespace {

using harness::read_file;
using harness::write_file;

// Every source file that opens a file for writing, and how its writes keep files whole. A
// site the sources gain without a row here fails scripts/check-saves.
const char *const kSites[][2] = {
    {"foundation/files.cpp", "fileSave (rows below); touchFile/createEmptyFile create empty files only; fileLock's lock files stay empty"},
    {"foundation/profile.cpp", "XFlushProfile through fileSave (rows below)"},
    {"foundation/pwdcipher.cpp", "the cipher key file: XFlushProfile after a read (its cache let go)"},
    {"session/certstore.cpp", "Peers.ini through XFlushProfile"},
    {"session/connection.cpp", "connection documents through XFlushProfile"},
    {"session/settings.cpp", "\".settings\" through XFlushProfile, read again and merged under the per-user lock"},
    {"foundation/tls.cpp", "certificates through fileSave"},
    {"foundation/trace.cpp", "trace stream and --log: a stream, not a save (trace_test: sink targets)"},
    {"foundation/krb.cpp", "ticket cache: a new cache moved over the old (krb_test)"},
    {"session/mru.cpp", "connection history through fileSave, read again and merged under the per-user lock (mru_test)"},
    {"session/connmgr.cpp", "\".clusterHosts\" through fileSave (connmgr_test)"},
    {"session/log.cpp", "event log: emptied only under the lock its running instance holds, else a log of its own; closed on a failed write (log_mt_test)"},
    {"src/config.cpp", "configuration files through fileSave"},
    {"src/spool.cpp", "downloads into the chosen folder, opened relative to it: a temporary name renamed at the record's end"},
    {"dialogs/prompts.cpp", "\".recentHosts\": one line appended, cut back on a failed write"},
    {"dialogs/textwnd.cpp", "text window Save through fileSave"},
    {"editors/filemgr.cpp", "file manager Export through fileSave"},
    {"editors/sharelist.cpp", "share list Export through fileSave"},
    {"link/imagecache.cpp", "image cache files: private folder, checked when read back"},
    {"extensions/pcf.cpp", "font cache: a temporary file renamed into place"},
    {"utils/gtkutils.cpp", "browser error output in the checked temporary folder"},
    {"utils/testhook.cpp", "test hook report: a temporary file renamed into place"},
    {"utils/testwatch.cpp", "GUI watchdog report: a temporary file renamed into place"},
};

struct Writer {
    const char *name;
    std::string old;                                                    // what the file holds first
    std::function<int(const std::string &path, const std::string &scratch)> save;  // 1/0
};

std::vector<Writer> writers()
{
    const std::string big(20000, 'v');
    std::string page;
    for (int i = 0; i < 16; i++)
        page += std::string(255, 'h') + "\n";
    return {
        {"fileSave", "old content\n",
         [big](const std::string &path, const std::string &) {
             return fileSave(path.c_str(), FILE_MODE_KEEP,
                             [](FILE *f, void *user) {
                                 const std::string *s = (const std::string *)user;
                                 return fwrite(s->data(), 1, s->size(), f) == s->size() ? 1 : 0;
                             },
                             (void *)&big);
         }},
        {"XFlushProfile", "[S]\nk=1\n\n[T]\nuser=alice\n\n",
         [big](const std::string &path, const std::string &) {
             XWritePrivateProfileString("S", "big", big.c_str(), path.c_str());
             return XFlushProfile(path.c_str());
         }},
        {"copyFileByName", "old copy\n",
         [big](const std::string &path, const std::string &scratch) {
             // The copy takes the source's mode: the source has the target's.
             std::string src = scratch + "/source";
             write_file(src, big);
             struct stat st;
             chmod(src.c_str(), stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
             return copyFileByName(src.c_str(), path.c_str());
         }},
        {"shareListExport", "old\tv\n",
         [](const std::string &path, const std::string &) {
             // More than the full disk's 16 KiB: a cut-first export cannot end whole.
             std::vector<std::string> names;
             for (int i = 0; i < 2000; i++)
                 names.push_back("user" + std::to_string(10000 + i));
             std::vector<ShareListRow> rows;
             for (const std::string &n : names)
                 rows.push_back({n.c_str(), SHARE_PARTICIPATE});
             return shareListExport(path.c_str(), rows.data(), (int)rows.size());
         }},
        // One page of lines: the added line needs a block of its own on the full disk.
        {"recentHostsAdd", page,
         [](const std::string &path, const std::string &) { return recentHostsAdd(path.c_str(), "new.example"); }},
    };
}

struct Stat {
    bool ok = false;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

Stat statOf(const std::string &p, bool follow = true)
{
    struct stat st;
    Stat s;
    s.ok = (follow ? stat(p.c_str(), &st) : lstat(p.c_str(), &st)) == 0;
    if (s.ok) {
        s.mode = st.st_mode;
        s.uid = st.st_uid;
        s.gid = st.st_gid;
    }
    return s;
}

struct Target {
    const char *name;
    bool root;       // needs root to lay out (CI runs as root)
    bool fullDisk;   // in a 16 KiB tmpfs that the old file and a filler fill
    bool device;     // a character device: no content to compare
    int uid, gid;    // the saver's ids (-1: ours)
    std::vector<unsigned> groups;
    // Lays out the target in dir; returns the path saved to and the names that must read whole.
    std::function<std::string(const std::string &dir, const std::string &old, std::vector<std::string> *names)> make;
};

std::vector<Target> targets()
{
    std::vector<Target> t = {
        {"plain file", false, false, false, -1, -1, {},
         [](const std::string &dir, const std::string &old, std::vector<std::string> *names) {
             write_file(dir + "/f", old);
             chmod((dir + "/f").c_str(), 0640);
             names->push_back(dir + "/f");
             return dir + "/f";
         }},
        {"full disk", true, true, false, -1, -1, {},
         [](const std::string &dir, const std::string &old, std::vector<std::string> *names) {
             write_file(dir + "/f", old);
             names->push_back(dir + "/f");
             return dir + "/f";
         }},
        {"full disk, second hard link", true, true, false, -1, -1, {},
         [](const std::string &dir, const std::string &old, std::vector<std::string> *names) {
             write_file(dir + "/f", old);
             if (link((dir + "/f").c_str(), (dir + "/g").c_str()) != 0)
                 return std::string();  // no layout
             names->push_back(dir + "/f");
             names->push_back(dir + "/g");
             return dir + "/f";
         }},
        {"second hard link", false, false, false, -1, -1, {},
         [](const std::string &dir, const std::string &old, std::vector<std::string> *names) {
             write_file(dir + "/f", old);
             chmod((dir + "/f").c_str(), 0604);
             if (link((dir + "/f").c_str(), (dir + "/g").c_str()) != 0)
                 return std::string();  // no layout
             names->push_back(dir + "/f");
             names->push_back(dir + "/g");
             return dir + "/f";
         }},
        {"another owner's file in a group folder", true, false, false, 1000, 1000, {2000},
         [](const std::string &dir, const std::string &old, std::vector<std::string> *names) {
             std::string team = dir + "/team";
             mkdir(team.c_str(), 0775);
             chmod(team.c_str(), 0775);
             if (chown(team.c_str(), 1001, 2000) != 0)
                 return std::string();
             write_file(team + "/team.tvm", old);
             chmod((team + "/team.tvm").c_str(), 0664);
             if (chown((team + "/team.tvm").c_str(), 1001, 2000) != 0)
                 return std::string();
             names->push_back(team + "/team.tvm");
             return team + "/team.tvm";
         }},
        {"character device", true, false, true, -1, -1, {},
         [](const std::string &dir, const std::string &, std::vector<std::string> *names) {
             mknod((dir + "/dev").c_str(), S_IFCHR | 0666, makedev(1, 3));
             chmod((dir + "/dev").c_str(), 0666);
             names->push_back(dir + "/dev");
             return dir + "/dev";
         }},
        {"symbolic link", false, false, false, -1, -1, {},
         [](const std::string &dir, const std::string &old, std::vector<std::string> *names) {
             write_file(dir + "/real", old);
             chmod((dir + "/real").c_str(), 0640);
             if (symlink("real", (dir + "/link").c_str()) != 0)
                 return std::string();
             names->push_back(dir + "/real");
             return dir + "/link";
         }},
    };
    // Every name a file may have, the longest included: the save's temporary file is named apart.
    for (const hostile::Name &n : hostile::names()) {
        t.push_back({n.what, false, false, false, -1, -1, {},
                     [n](const std::string &dir, const std::string &old, std::vector<std::string> *names) {
                         std::string p = dir + "/" + n.text;
                         write_file(p, old);
                         chmod(p.c_str(), 0640);
                         names->push_back(p);
                         return p;
                     }});
    }
    return t;
}

// Fills the file system under dir to its last block.
void fill(const std::string &dir)
{
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::string block(1024, 'z');
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    while (fd >= 0 && write(fd, "z", 1) > 0) {
    }
    if (fd >= 0)
        close(fd);
}

}  // namespace

TEST(Saves, EveryWriterKeepsTheFileWholeOrSaysSo)
{
    bool root = geteuid() == 0;
    for (const Writer &w : writers()) {
        // What the writer puts in a file of its own: the "new" content.
        harness::TempDir plain;
        write_file(plain.file("f"), w.old);
        ASSERT_EQ(w.save(plain.file("f"), plain.path()), 1) << w.name;
        const std::string fresh = read_file(plain.file("f"));
        ASSERT_NE(fresh, w.old) << w.name;
        for (const Target &t : targets()) {
            std::string row = std::string(w.name) + " into " + t.name;
            if (t.root && !root) {
                ADD_FAILURE() << row << ": needs root (CI runs as root)";
                continue;
            }
            harness::TempDir d, scratch;
            chmod(d.path().c_str(), 0755);
            chmod(scratch.path().c_str(), 0755);
            std::string dir = d.file("t");
            mkdir(dir.c_str(), 0755);
            // The layout is made in a child of its own mounts (as root), the save in a grandchild
            // with the saver's ids.
            std::vector<std::string> names;
            std::string path;
            auto lay = [&]() {
                path = t.make(dir, w.old, &names);
                if (t.fullDisk)
                    fill(dir);
            };
            auto check = [&](int result, const std::vector<Stat> &before) -> std::string {
                std::string e;
                if (path.empty())
                    return "the layout could not be made";
                for (size_t i = 0; i < names.size(); i++) {
                    Stat now = statOf(names[i]);
                    if (!now.ok || now.mode != before[i].mode || now.uid != before[i].uid ||
                        now.gid != before[i].gid)
                        e += names[i] + ": owner, group or mode changed; ";
                    if (t.device)
                        continue;
                    std::string got = read_file(names[i]);
                    if (got != w.old && got != fresh)
                        e += names[i] + ": cut to " + std::to_string(got.size()) + " bytes; ";
                    else if (result == 1 && got != fresh)
                        e += names[i] + ": success told, old content; ";
                    else if (result == 0 && got != w.old)
                        e += names[i] + ": failure told, new content; ";
                }
                if (t.fullDisk && result != 0)
                    e += "a save on a full disk told success; ";
                if (!t.fullDisk && !t.device && result != 1 && t.uid < 0)
                    e += "refused; ";
                if (std::string(t.name) == "symbolic link" && !S_ISLNK(statOf(dir + "/link", false).mode))
                    e += "the link was replaced; ";
                return e;
            };
            harness::ChildOptions o;
            o.own_mounts = t.fullDisk;
            std::string r = harness::run_in_child(o, [&]() -> std::string {
                if (t.fullDisk && mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k") != 0)
                    return "mount";
                lay();
                std::vector<Stat> before;
                for (const std::string &n : names)
                    before.push_back(statOf(n));
                harness::ChildOptions as;
                as.uid = t.uid;
                as.gid = t.gid;
                as.groups = t.groups;
                std::string saved = harness::run_in_child(as, [&]() -> std::string {
                    return std::to_string(w.save(path, scratch.path()));
                });
                if (saved != "0" && saved != "1")
                    return "save: " + saved;
                return check(saved == "1" ? 1 : 0, before);
            });
            EXPECT_EQ(r, "") << row;
        }
    }
}

// Every source file that opens a file for writing has a row, and every row names a file
// that exists: a site moved away takes its row with it.
TEST(Saves, SiteTableCoversEveryWritingSite)
{
    std::string out;
    EXPECT_EQ(harness::run_command({harness::python3(), std::string(TVMXC_SOURCE_DIR) + "/scripts/check-saves"}, &out), 0)
        << out;
    for (const auto &site : kSites)
        EXPECT_EQ(access((std::string(TVMXC_SOURCE_DIR) + "/" + site[0]).c_str(), R_OK), 0) << site[0];
}
