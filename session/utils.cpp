/*
 * Gathers helpers that are largely independent of each other. Three of them keep state in unlocked
 * statics: the last error text, the last output line of the command run most recently, and the
 * SSH-only flag. Getters for the two texts return pointers into that state, while the path helpers
 * return new strings that the caller frees.
 */
#include "session/utils.h"

#include "foundation/files.h"
#include "foundation/process.h"
#include "foundation/pwdcipher.h"
#include "session/config.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static char *lastError;
static int lastErrorRead;
static char commandLastLine[256];
static int sshOnly;

// NULL, or a failed copy, keeps the old text but marks it unread, so the getter hands it out once
// more.
void UTILSsetLastErrorMsg(const char *text)
{
    if (text) {
        char *copy = strdup(text);
        if (copy) {
            free(lastError);
            lastError = copy;
        }
    }
    lastErrorRead = 0;
}

// The text stays owned here and is valid until a later store replaces it. A second call without a
// new store gives NULL.
const char *UTILSgetLastErrorMsg(void)
{
    if (lastErrorRead)
        return NULL;
    lastErrorRead = 1;
    return lastError;
}

const char *UTILSgetLastErrorMsg1(void)
{
    return UTILSgetLastErrorMsg();
}

void UTILSsetString(char **target, const char *source)
{
    if (!target || !source)
        return;
    // Copied before the old value is freed, so source may point into *target, and a failed copy
    // leaves the old value in place.
    char *copy = strdup(source);
    if (!copy)
        return;
    free(*target);
    *target = copy;
}

const char *UTILSgetenv(const char *name)
{
    if (!name || !*name)
        return NULL;
    return getenv(name);
}

const char *UTILSskipLeadingWhitespaces(const char *text)
{
    if (!text)
        return NULL;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' || *text == '\v')
        text++;
    return text;
}

char *UTILSfileFromPath(const char *path)
{
    if (!path)
        return NULL;
    const char *slash = strrchr(path, '/');
    return strdup(slash ? slash + 1 : path);
}

// An existing directory is returned as it is; otherwise "/a/b.txt" gives "/a", whether or not the
// file exists. A name without a slash must exist, and gives the current directory.
char *UTILSdirFromPath(const char *path)
{
    if (!path || !*path)
        return NULL;
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return strdup(path);
    const char *slash = strrchr(path, '/');
    if (slash)
        return strndup(path, (size_t)(slash - path));
    if (stat(path, &st) != 0)
        return NULL;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return NULL;
    return strdup(cwd);
}

int UTILSmakeSureDirExist(const char *path)
{
    if (!path || !*path)
        return 0;
    struct stat st;
    // lstat does not follow links, so only a regular file itself is removed from the way, not a
    // link to one. The stat below does follow them, so a link to a directory counts as a
    // directory.
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode))
        deleteFile(path);
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return 1;
    return mkdir(path, 0700) == 0;
}

void UTILSdosToUNIX(char *buffer, int *length)
{
    if (!buffer || !length || *length <= 0)
        return;
    // w never gets ahead of r, so converting in place overwrites no unread byte. "a\r\nb" shrinks
    // from 4 to 3 bytes; the result is not terminated, and *length alone marks its end.
    int n = *length, w = 0;
    for (int r = 0; r < n; r++) {
        if (buffer[r] == '\r' && r + 1 < n && buffer[r + 1] == '\n')
            continue;
        buffer[w++] = buffer[r];
    }
    *length = w;
}

void UTILSdoCRLFConvert(char *buffer, int *length)
{
    UTILSdosToUNIX(buffer, length);
}

// For the pieces "a\r" and "\nb" the output is "a" and "\nb": the held CR is dropped because an LF
// follows. Were the second piece "b", it would come out as "\rb", one byte longer than it went in.
void UTILScrlfStreamConvert(UtilsCrlfStream *s, char *buffer, int *length)
{
    if (!s || !buffer || !length || *length < 0)
        return;
    int n = *length;
    // An empty piece decides nothing, so a held CR stays held.
    if (n == 0)
        return;
    if (s->pendingCR) {
        s->pendingCR = 0;
        if (buffer[0] != '\n') {
            memmove(buffer + 1, buffer, (size_t)n);
            buffer[0] = '\r';
            n++;
        }
    }
    // Comes after the held CR is put back: a piece of just "\r" then becomes "\r\r", of which one
    // is given out and the last is held in turn.
    if (buffer[n - 1] == '\r') {
        s->pendingCR = 1;
        n--;
    }
    UTILSdosToUNIX(buffer, &n);
    *length = n;
}

// Clears the flag, so a second call returns 0. With out NULL the CR is discarded but still
// reported.
int UTILScrlfStreamEnd(UtilsCrlfStream *s, char *out)
{
    if (!s || !s->pendingCR)
        return 0;
    s->pendingCR = 0;
    if (out)
        out[0] = '\r';
    return 1;
}

void UTILScleanupFonts(void)
{
    const char *cache = CONFIGgetUserCacheDir();
    if (!cache || !*cache)
        return;
    char dir[4096];
    snprintf(dir, sizeof dir, "%s/.cache-font", cache);
    DIR *d = opendir(dir);
    if (!d)
        return;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        // Large enough for the longest case: 4095 characters of directory, a slash, a
        // 255-character name and the terminator make 4352.
        char path[4096 + 256];
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        deleteFile(path);
    }
    closedir(d);
}

// Keeps the last line of the program's output in pieces of at most 255 characters.
struct LineKeeper {
    char cur[256];
    int len;
};

// The keeper carries an unfinished line from one read to the next. A line of 300 characters is
// first stored as 255 and then replaced by its last 45.
static void keeperPut(LineKeeper *k, const char *bytes, ssize_t n)
{
    for (ssize_t i = 0; i < n; i++) {
        if (bytes[i] == '\n') {
            memcpy(commandLastLine, k->cur, (size_t)k->len);
            commandLastLine[k->len] = 0;
            k->len = 0;
            continue;
        }
        if (k->len == 255) {
            memcpy(commandLastLine, k->cur, 255);
            commandLastLine[255] = 0;
            k->len = 0;
        }
        k->cur[k->len++] = bytes[i];
    }
}

// Two pipes are used: one carries the command's output and errors together, the other carries
// errno back if the exec fails.
int UTILSrunCommand(char *const argv[])
{
    commandLastLine[0] = 0;
    if (!argv || !argv[0] || !argv[0][0])
        return -2;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        return -2;
    }
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        // Only 0-2 reach the command; the exec-error pipe moves to 3, closed by the exec.
        if (err[1] != 3) {
            dup3(err[1], 3, O_CLOEXEC);
            err[1] = 3;
        }
        closeallfrom(4);
        execvp(argv[0], argv);
        int e = errno;
        ssize_t ignored = write(err[1], &e, sizeof e);
        (void)ignored;
        // Skips the exit handlers and stdio buffers copied from the parent, which would otherwise
        // run or be flushed twice.
        _exit(127);
    }
    // The parent has to drop its own write ends, or the reads below would never see the end of the
    // data.
    close(out[1]);
    close(err[1]);
    int e = 0;
    ssize_t got;
    do {
        got = read(err[0], &e, sizeof e);
    } while (got < 0 && errno == EINTR);
    close(err[0]);
    int started = got == 0;  // the exec closed the pipe without a word
    LineKeeper k;
    k.len = 0;
    char buf[4096];
    // Reads to the end before waiting, since a command blocked on a full pipe would never exit. A
    // background process that inherits the output keeps this loop going until it closes it.
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (started)
            keeperPut(&k, buf, n);
    }
    close(out[0]);
    // Output that ends without a newline still has its last line in the keeper; after a final
    // newline the line is already stored and len is 0.
    if (started && k.len > 0) {
        memcpy(commandLastLine, k.cur, (size_t)k.len);
        commandLastLine[k.len] = 0;
    }
    int status;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    // Tested only after waitpid, so that the child of a failed exec is collected too.
    if (!started) {
        commandLastLine[0] = 0;
        return -2;
    }
    if (w != pid)
        return -3;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 0;
}

const char *UTILSgetCommandRunErrMsg(void)
{
    return commandLastLine;
}

// *out is NULL unless the result is a non-empty text. That text is copied with strdup so that the
// caller can use plain free, while the original goes back through PWD_Free. The scheme is chosen
// from ServerUseAES256 at each call.
static void cipherCall(char *(*fn)(const char *, int), const char *text, char **out)
{
    if (!out)
        return;
    *out = NULL;
    char *r = fn(text, ServerUseAES256 ? PWD_AES : PWD_OLDSTYLE);
    if (r && *r)
        *out = strdup(r);
    PWD_Free(r);
}

void UTILSencryptPassword(const char *plain, char **out)
{
    cipherCall(PWD_Encrypt, plain, out);
}

void UTILSdecryptPassword(const char *text, char **out)
{
    cipherCall(PWD_Decrypt, text, out);
}

void UTILSSetSSHOnly(int flag)
{
    sshOnly = flag;
}

int UTILSGetSSHOnly(void)
{
    return sshOnly;
}
