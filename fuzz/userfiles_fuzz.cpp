// The user's own files and directories: byte 0 plants the shared temporary tree (the root or
// the per-user directory missing, a file, a link, of the wrong mode; bit 3: HOME missing), then HOME's last part
// and USER (each ended by a NUL) set up the directories, and the rest is the recent
// connections list, read, written back with one more entry and read again.
#include "foundation/plist.h"
#include "foundation/pwdcipher.h"
#include "fuzz/amplify.h"
#include "fuzz/fuzz_scratch.h"
#include "session/config.h"
#include "session/connection.h"
#include "session/mru.h"
#include "tests/harness/fakegui.h"

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

static std::string scratch;

// The text up to the next NUL (all the rest without one).
static std::string field(const uint8_t *data, size_t size, size_t *at)
{
    const uint8_t *nul = *at < size ? (const uint8_t *)memchr(data + *at, 0, size - *at) : NULL;
    size_t end = nul ? (size_t)(nul - data) : size;
    std::string s(*at < size ? (const char *)data + *at : "", *at < size ? end - *at : 0);
    *at = end < size ? end + 1 : size;
    return s;
}

static void plant(int flags, const std::string &root, const std::string &user)
{
    std::string top = root + "/.tvmxc";
    switch (flags & 7) {
    case 1: close(open(top.c_str(), O_CREAT | O_WRONLY, 0600)); break;
    case 2: (void)!symlink(root.c_str(), top.c_str()); break;  // a layout not made is another case
    case 3: mkdir(top.c_str(), 0755); break;
    case 4: mkdir(top.c_str(), 01777); (void)!symlink(root.c_str(), (top + "/" + user).c_str()); break;
    case 5: mkdir(top.c_str(), 01777); close(open((top + "/" + user).c_str(), O_CREAT | O_WRONLY, 0600)); break;
    case 6: mkdir(top.c_str(), 01777); mkdir((top + "/" + user).c_str(), 0777); break;
    default: break;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (scratch.empty()) {
        const char *dir = fuzz_scratch_dir("userfiles-fuzz");
        if (!dir)
            return 0;
        scratch = dir;
        fakegui::install();
    }
    if (size < 1)
        return 0;
    ampBegin("userfiles_fuzz");
    ampPeer(size);
    int flags = data[0];
    if (flags & 0x80)
        PWD_SetKey(PWD_AES, "0123456789abcdefghijkl");
    size_t at = 1;
    std::string home = field(data, size, &at), user = field(data, size, &at);
    // HOME stays inside the scratch directory: no step up out of it
    for (size_t i; (i = home.find("..")) != std::string::npos;)
        home[i] = '_';
    std::string root = scratch + "/tmp";
    mkdir(root.c_str(), 0700);
    plant(flags, root, user.find('/') == std::string::npos ? user : "u");
    std::string homePath = scratch + "/" + home;
    if (!(flags & 8))  // a user's home exists (bit 3: it is missing)
        mkdir(homePath.c_str(), 0700);
    setenv("HOME", homePath.c_str(), 1);
    if (flags & 0x40)
        unsetenv("USER");
    else
        setenv("USER", user.c_str(), 1);
    CONFIGtempRoot = root.c_str();
    int made = CONFIGinit("tvmxc");
    // the paths and identity as their users read them
    volatile size_t seen = 0;
    for (const char *p : {CONFIGgetInstallDir(), CONFIGgetLibDir(), CONFIGgetUserHomeDir(), CONFIGgetUserTVMDir(),
                          CONFIGgetUserDocsDir(), CONFIGgetUserCacheDir(), CONFIGgetUserSSLCertDir(),
                          CONFIGgetUserTempDir(), TVMCgetProductName(), langIDtoCode(flags % (LANGMAP_ROWS + 2))})
        seen += p ? strlen(p) : 0;
    seen += (size_t)CONFIGgetUserTempDirFd() + (size_t)TVMCgetVersion()->major + TVMCgetMinServerVersion()[0];
    (void)seen;
    if (made && CONFIGgetUserTVMVerDir()) {
        char *path = MRU_filePath();
        FILE *f = path ? fopen(path, "wb") : NULL;
        int writable = f != NULL;
        if (f) {
            fwrite(data + at, 1, size - at, f);
            fclose(f);
        }
        free(path);
        PLIST list = NULL;
        MRU_load(&list);
        MRU_cache(&list, "added", 5501, "u,\\v", 1, "d", 0, "r", (flags & 0x20) ? "pw" : NULL);
        MRU_load(&list);
        // the entry just cached comes back first, whatever the file held
        const TvmConnection *first = list ? (const TvmConnection *)list->data : NULL;
        if (writable && (!first || !first->server || strcmp(first->server, "added") || first->port != 5501 ||
            !first->user || strcmp(first->user, "u,\\v"))) {
            fprintf(stderr, "the cached entry was not read back first\n");
            abort();
        }
        MRU_free(&list);
    }
    CONFIGtempRoot = "/tmp";
    PWD_ClearKeys();
    fakegui::state() = fakegui::State();
    fuzz_scratch_empty();
    ampEnd();
    return 0;
}
