// The forwarded Xrunspec: a name from outside picks one file of the per-user temporary
// folder, checked on descriptors so that neither a link nor a special file is followed.
#include "session/connmgr.h"

#include "foundation/strutil.h"
#include "session/config.h"
#include "session/messages.h"
#include "session/utils.h"
#include "src/userfiles.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int refuse(void)
{
    UTILSsetLastErrorMsg(MESGWarnFilenameInvalid);
    return LXPM_UF_INVALID_FILENAME;
}

static int isBareName(const char *bytes, int length)
{
    if (!bytes || length <= 0 || length > NAME_MAX)
        return 0;
    if (memchr(bytes, '\0', (size_t)length) || memchr(bytes, '/', (size_t)length))
        return 0;
    if ((length == 1 && bytes[0] == '.') || (length == 2 && bytes[0] == '.' && bytes[1] == '.'))
        return 0;
    return 1;
}

int DoForwardedXrunspec(const char *bytes, int length)
{
    if (!isBareName(bytes, length))
        return refuse();
    char *name = strndup(bytes, (size_t)length);
    if (!name)
        return -1;
    int result = 0;
    int dfd = -1, fd = -1;
    struct stat st;
    char *path = NULL;
    UserFile *uf = NULL;
    if (CONFIGensureUserTempDirExists())
        dfd = fcntl(CONFIGgetUserTempDirFd(), F_DUPFD_CLOEXEC, 0);
    if (dfd >= 0)
        fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        result = refuse();
        goto done;
    }
    // The bytes sent are the checked descriptor's, whatever the name holds by then.
    if (asprintf(&path, "/proc/self/fd/%d", fd) < 0)
        path = NULL;
    uf = path ? ufFromCSV(path) : NULL;
    if (!uf) {
        result = -1;
        goto done;
    }
    result = CONNmngrStartForwardedXrunspec(uf, 1, "");
    {
        // Only the entry that was checked goes, even if the name was given to another since.
        struct stat now;
        if (fstatat(dfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino)
            unlinkat(dfd, name, 0);
    }
done:
    ufFree(uf);
    free(path);
    if (fd >= 0)
        close(fd);
    if (dfd >= 0)
        close(dfd);
    free(name);
    return result;
}
