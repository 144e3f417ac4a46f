#include "session/config.h"

#include "foundation/version.h"
#include "foundation/strutil.h"
#include "foundation/files.h"
#include "session/utils.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/process.h"

const char *CONFIGtempRoot = "/tmp";

static char *installDir, *libDir, *homeDir, *tvmDir, *docsDir, *verDir, *certDir, *tempDir;
static int tempFd = -1;  // the checked per-user temporary directory, open
static int sslAvailable;
static int loggingEnabled = 1;

const char *szProductName = "Tolvar Vimora Client";

const LangMapRow langMap[] = {
    {"mnuAutoDetect", "auto", "auto"},
    {"mnuGerman", "de", "de_DE"},
    {"mnuEnglish", "en", "en_US"},
    {"mnuSpanish", "es", "es_ES"},
    {"mnuFrench", "fr", "fr_FR"},
    {"mnuItalian", "it", "it_IT"},
    {NULL, NULL, NULL},
};

// A path handed out stays readable for the process, so a later run's value goes to a
// new text and the old one is kept on a list of its own.
struct RetiredPath {
    RetiredPath *next;
    char *text;
};
static RetiredPath *retiredPaths;

static void replacePath(char **slot, char *value)
{
    if (*slot) {
        RetiredPath *r = (RetiredPath *)malloc(sizeof *r);
        if (r) {
            r->text = *slot;
            r->next = retiredPaths;
            retiredPaths = r;
        }
    }
    *slot = value;
}

static char *readExeLink(const char *link)
{
    char buf[1025];
    ssize_t n = readlink(link, buf, 1024);
    if (n <= 0)
        return NULL;
    buf[n] = 0;
    return strdup(buf);
}

// Finds a program named without "/" in PATH (first readable hit).
static char *searchPath(const char *name)
{
    const char *path = getenv("PATH");
    if (!path)
        return NULL;
    char *copy = strdup(path);
    if (!copy)
        return NULL;
    char *result = NULL;
    char *save = NULL;
    for (char *dir = strtok_r(copy, ":", &save); dir; dir = strtok_r(NULL, ":", &save)) {
        char cand[PATH_MAX];
        snprintf(cand, sizeof cand, "%s/%s", dir, name);
        if (access(cand, R_OK) == 0) {
            result = strdup(cand);
            break;
        }
    }
    free(copy);
    return result;
}

char *CONFIGfindInstallDir(const char *programPath)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/exe", (int)getpid());
    char *exe = readExeLink(link);
    if (exe) {
        char *dir = UTILSdirFromPath(exe);
        free(exe);
        if (dir)
            return dir;
    }
    if (!programPath || !*programPath)
        return NULL;
    char *prog = NULL;
    if (!strchr(programPath, '/'))
        prog = searchPath(programPath);
    if (!prog)
        prog = strdup(programPath);
    if (!prog)
        return NULL;
    char *target = readExeLink(prog);
    if (target) {
        if (target[0] != '/') {
            char *pdir = UTILSdirFromPath(prog);
            char *joined = NULL;
            if (pdir && asprintf(&joined, "%s/%s", pdir, target) < 0)
                joined = NULL;
            free(pdir);
            free(target);
            target = joined;
        }
        if (target) {
            free(prog);
            prog = target;
        }
    }
    char *dir = NULL;
    if (prog[0] == '.') {
        char *cwd = getCurrentDir();
        const char *slash = strrchr(prog, '/');
        if (cwd) {
            if (slash) {
                char *part = strndup(prog, (size_t)(slash - prog));
                if (part && asprintf(&dir, "%s/%s", cwd, part) < 0)
                    dir = NULL;
                free(part);
            } else {
                dir = strdup(cwd);
            }
            free(cwd);
        } else {
            dir = UTILSdirFromPath(prog);
        }
    }
    if (!dir)
        dir = UTILSdirFromPath(prog);
    free(prog);
    return dir;
}

// A home that cannot hold the per-user folders (read-only, full, a file) is told at start,
// not at the first save.
static int makeUserDir(const char *path)
{
    if (UTILSmakeSureDirExist(path))
        return 1;
    fprintf(stderr, "Failed to create or access user directory: %s\n", path);
    return 0;
}

int CONFIGinit(const char *programPath)
{
    char *inst = CONFIGfindInstallDir(programPath);
    if (!inst) {
        fprintf(stderr, "Failed to locate installation directory.\n");
        return 0;
    }
    replacePath(&installDir, inst);
    char *lib = buildPath(2, installDir, "libs");
    if (!lib)
        return 0;
    replacePath(&libDir, lib);
    const char *home = getenv("HOME");
    if (!home || !*home) {  // an empty HOME would put the folders at the root
        fprintf(stderr, "Failed to initialize user home directory.\n");
        return 0;
    }
    char *h = strdup(home);
    char *t = buildPath(2, home, "Tolvar_Vimora_Client");
    if (!h || !t) {
        free(h);
        free(t);
        return 0;
    }
    replacePath(&homeDir, h);
    replacePath(&tvmDir, t);
    if (!makeUserDir(tvmDir))
        return 0;
    if (!CONFIGensureUserTempDirExists())
        return 0;
    char *docs = buildPath(2, tvmDir, "Documents");
    char *ver = buildPath(2, tvmDir, "13.80");
    char *cert = ver ? buildPath(2, ver, "Cert") : NULL;
    if (!docs || !ver || !cert) {
        free(docs);
        free(ver);
        free(cert);
        return 0;
    }
    replacePath(&docsDir, docs);
    replacePath(&verDir, ver);
    replacePath(&certDir, cert);
    if (!makeUserDir(docsDir) || !makeUserDir(verDir))
        return 0;
    // What a killed save or download of an earlier run left in the program's own folders goes.
    fileTempSweep(tempFd, NULL);
    for (const char *dir : {verDir, certDir, docsDir}) {
        std::string folder = std::string(dir) + "/";
        fileTempSweep(AT_FDCWD, folder.c_str());
    }
    return 1;
}

// The shared root is a real directory, world-writable with the sticky bit: ours is made
// 1777, root's needs the sticky bit, anyone else's must be 1777 (the first user to run makes
// it, and every other user still makes a folder in it). The per-user directory in it must be
// ours, a real directory and private; its owner alone could rename it away, and then the
// descriptor below still names the folder we checked. Every check works on descriptors
// opened without following links, so a planted link never has its target changed; the
// per-user one stays open for its users (CONFIGgetUserTempDirFd).
int CONFIGensureUserTempDirExists(void)
{
    char root[PATH_MAX];
    snprintf(root, sizeof root, "%s/.tvmxc", CONFIGtempRoot);
    char *user = getCurrentUser();
    if (!user) {
        // Without USER and a login (services, containers) the account name still names us.
        struct passwd *pw = getpwuid(geteuid());
        if (pw && pw->pw_name && *pw->pw_name)
            user = strdup(pw->pw_name);
    }
    char *per = NULL;
    if (user && *user && !strchr(user, '/') && strcmp(user, ".") && strcmp(user, ".."))
        per = buildPath(2, root, user);
    int ok = 0;
    int rfd = -1, ufd = -1;
    struct stat st;
    if (mkdir(root, 01777) != 0 && errno != EEXIST)
        goto done;
    rfd = open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rfd < 0 || fstat(rfd, &st) != 0 || !S_ISDIR(st.st_mode))
        goto done;
    if (st.st_uid == geteuid()) {
        if ((st.st_mode & 07777) != 01777 && fchmod(rfd, 01777) != 0)
            goto done;
    } else if (st.st_uid == 0 ? !(st.st_mode & S_ISVTX) : (st.st_mode & 07777) != 01777) {
        goto done;
    }
    if (!per)
        goto done;
    if (mkdirat(rfd, user, 0700) != 0 && errno != EEXIST)
        goto done;
    if (fstatat(rfd, user, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        goto done;
    ufd = openat(rfd, user, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (ufd < 0 || fstat(ufd, &st) != 0 || st.st_uid != geteuid())
        goto done;
    if ((st.st_mode & 07777) != 0700 && fchmod(ufd, 0700) != 0)
        goto done;
    ok = 1;
done:
    if (rfd >= 0)
        close(rfd);
    if (ok) {
        replacePath(&tempDir, per);
        if (tempFd >= 0)
            close(tempFd);
        tempFd = ufd;
    } else {
        if (ufd >= 0)
            close(ufd);
        fprintf(stderr, "Failed to create or access user temp directory: %s\n", per ? per : root);
        free(per);
    }
    free(user);
    return ok;
}

const char *CONFIGgetInstallDir(void) { return installDir; }
const char *CONFIGgetLibDir(void) { return libDir; }
const char *CONFIGgetUserHomeDir(void) { return homeDir; }
const char *CONFIGgetUserTVMDir(void) { return tvmDir; }
const char *CONFIGgetUserDocsDir(void) { return docsDir; }
const char *CONFIGgetUserTVMVerDir(void) { return verDir; }
const char *CONFIGgetUserCacheDir(void) { return verDir; }
const char *CONFIGgetUserSSLCertDir(void) { return certDir; }
const char *CONFIGgetUserTempDir(void) { return tempDir; }
int CONFIGgetUserTempDirFd(void) { return tempFd; }

int CONFIGlockUserFiles(void)
{
    if (!verDir)
        return -1;
    char *path = buildPath(2, verDir, ".lock");
    int fd = path ? fileLock(path) : -1;
    free(path);
    return fd;
}

void CONFIGsetSSLAvailable(int flag) { sslAvailable = flag; }
int CONFIGisSSLAvailable(void) { return sslAvailable; }
void CONFIGsetLogging(int flag) { loggingEnabled = flag; }
int CONFIGisLoggingEnabled(void) { return loggingEnabled; }

const VER *TVMCgetVersion(void)
{
    static VER v;
    VER_initVersion(&v, TVMXC_VERSION_MAJOR, TVMXC_VERSION_MINOR, TVMXC_VERSION_BETA, TVMXC_VERSION_UPDATE);
    return &v;
}

const unsigned char *TVMCgetMinServerVersion(void)
{
    static const unsigned char min[3] = {13, 7, 0};
    return min;
}

const char *TVMCgetProductName(void)
{
    return szProductName;
}

const char *langIDtoCode(int row)
{
    if (row < 0 || row >= LANGMAP_ROWS)
        return "auto";
    return langMap[row].code;
}

void winMessageBox(void)
{
}
