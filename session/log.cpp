/*
 * Keeps an event log as an HTML table that can be opened in a browser between any two rows.
 * LOGstartLog claims a file, writes the page head and the first row; LOGlogInfo, LOGlogWarning and
 * LOGlogError format a text and pass it through logRow to writeRowLocked. Each row is written over
 * the closing markup of the page, which then follows again behind it. One mutex covers the
 * writing, and a failed write closes the file until LOGendLog and a new LOGstartLog.
 */
#include "session/log.h"

#include "foundation/files.h"
#include "foundation/process.h"
#include "foundation/strutil.h"
#include "session/config.h"
#include "session/messages.h"
#include "session/program.h"
#include "session/utils.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <time.h>

// The values index typeImages, so both must keep the same order.
enum { LOG_INFO, LOG_WARNING, LOG_ERROR };

// Held by callers of the functions ending in Locked; those must not call LOGlogInfo and its kin,
// which would take it a second time.
static pthread_mutex_t logLock = PTHREAD_MUTEX_INITIALIZER;
// NULL also after a failed write, while logStarted is still 1.
static FILE *logFile;
// Owned here. It outlives LOGendLog and is freed by the next LOGstartLog.
static char *logPath;
static int logStarted;
static int shaded;

static const char closingPart[] = "</TABLE>\n</CENTER>\n</FONT>\n</BODY>\n</HTML>\n";

static const char *const typeImages[] = {
    "<IMG SRC=\"info.gif\" ALT=\"Information\" TITLE=\"Information\">",
    "<IMG SRC=\"warning.gif\" ALT=\"Warning\" TITLE=\"Warning\">",
    "<IMG SRC=\"error.gif\" ALT=\"Error\" TITLE=\"Error\">",
};

// The page names these without a directory, so they are copied beside it.
static const char *const logImages[] = {"TvM-Client-banner.jpg", "info.gif", "warning.gif", "error.gif"};

// Event texts carry host names and server messages; the page is opened in a browser.
static void writeEscaped(FILE *f, const char *text)
{
    // One pass over the characters keeps the ampersand of a replacement from being replaced again.
    for (const char *p = text; *p; p++) {
        switch (*p) {
        case '&': fputs("&amp;", f); break;
        case '<': fputs("&lt;", f); break;
        case '>': fputs("&gt;", f); break;
        case '"': fputs("&quot;", f); break;
        default: fputc(*p, f); break;
        }
    }
}

// A write that did not reach the file (a full disk): the log is cut back to its last whole
// row, closed again with its closing part, and no longer written; told once.
static void logFailedLocked(long start)
{
    int fd = fileno(logFile);
    // A start of -1 means there is no known good end to cut back to, so the file is left as it is.
    // ftruncate does not move the file offset, hence the lseek.
    if (start >= 0 && ftruncate(fd, start) == 0 && lseek(fd, start, SEEK_SET) == start) {
        ssize_t n = write(fd, closingPart, strlen(closingPart));
        (void)n;
    }
    fclose(logFile);
    // From here logRow drops its events, and closing the descriptor has given up the file lock.
    logFile = NULL;
    fprintf(stderr, "Could not write to the event log: %s\n", logPath ? logPath : "");
}

static void writeRowLocked(int kind, const char *text)
{
    // The position is that of the closing part left by the previous write, so this row overwrites
    // it.
    long start = ftell(logFile);
    time_t now = time(NULL);
    struct tm tmv;
    memset(&tmv, 0, sizeof tmv);
    int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
    // If the conversion fails, the row is still written, with zeros for date and time. Otherwise
    // tm_year 124 and tm_mon 0 become 2024 and 01.
    if (localtime_r(&now, &tmv)) {
        year = tmv.tm_year + 1900;
        mon = tmv.tm_mon + 1;
        day = tmv.tm_mday;
        hour = tmv.tm_hour;
        min = tmv.tm_min;
        sec = tmv.tm_sec;
    }
    const char *rowStart = shaded ? "<TR bgcolor=\"#cccccc\">\n\t<TD><FONT size=\"2\">" : "<TR>\n\t<TD><FONT size=\"2\">";
    const char *cell = "</FONT></TD>\n\t<TD><FONT size=\"2\">";
    fprintf(logFile, "%s%04d/%02d/%02d%s%02d:%02d:%02d%s%s%s", rowStart, year, mon, day, cell, hour, min, sec, cell,
            typeImages[kind], cell);
    writeEscaped(logFile, text);
    fputs("</FONT></TD>\n</TR>\n", logFile);
    long pos = ftell(logFile);
    fputs(closingPart, logFile);
    // Stepping back lets the next row replace the closing part. Row and new closing part together
    // are longer than the old one, so nothing of it remains.
    if (pos >= 0)
        fseek(logFile, pos, SEEK_SET);
    // ferror also reports a failure of the earlier calls, so their results need no check of their
    // own.
    if (fflush(logFile) != 0 || ferror(logFile) || pos < 0) {
        logFailedLocked(start);
        return;
    }
    shaded = !shaded;
}

static void logRow(int kind, const char *format, va_list ap)
{
    pthread_mutex_lock(&logLock);
    if (logStarted && logFile) {
        char *text = NULL;
        // The event is formatted first so that its arguments get escaped too; if that fails, the
        // event is dropped.
        if (vasprintf(&text, format, ap) >= 0) {
            writeRowLocked(kind, text);
            free(text);
        }
    }
    pthread_mutex_unlock(&logLock);
}

// The log is emptied only under a lock that the instance writing it holds for as long as it
// is open (the lock goes with the descriptor, also when the process is killed). While another
// running instance holds it, this one writes a log of its own beside it: ".html" becomes
// "-2.html", "-3.html" and so on, each emptied the same way once no instance holds it.
static FILE *openOwnLog(const char *dir, char **path)
{
    for (int n = 1; n <= 16; n++) {
        char name[64];
        if (n == 1)
            snprintf(name, sizeof name, "Tolvar_Vimora_Client.html");
        else
            snprintf(name, sizeof name, "Tolvar_Vimora_Client-%d.html", n);
        char *p = buildPath(2, dir, name);
        // Opened without O_TRUNC, because another instance may still be writing this file.
        // O_CLOEXEC keeps a started program from inheriting the descriptor and with it the lock.
        int fd = p ? open(p, O_RDWR | O_CREAT | O_CLOEXEC, 0666) : -1;
        struct flock l;
        // The zeros matter: l_len 0 covers the whole file, and open file description locks require
        // l_pid 0.
        memset(&l, 0, sizeof l);
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &l) == 0) {
            // fdopen with "w" does not empty a file, so ftruncate has to.
            FILE *f = ftruncate(fd, 0) == 0 ? fdopen(fd, "w") : NULL;
            if (f) {
                *path = p;
                return f;
            }
            close(fd);
            free(p);
            return NULL;
        }
        // errno is read before close and free can change it. An EACCES from open does not count as
        // held, since fd is then negative.
        int held = fd >= 0 && (errno == EAGAIN || errno == EACCES);
        if (fd >= 0)
            close(fd);
        free(p);
        // Only a held file leads to the next name; other failures end the search.
        if (!held)
            return NULL;
    }
    return NULL;
}

void LOGstartLog(void)
{
    pthread_mutex_lock(&logLock);
    if (logStarted) {
        pthread_mutex_unlock(&logLock);
        return;
    }
    char *dir = buildPath(2, CONFIGgetUserTVMVerDir(), "Log");
    if (!dir || !UTILSmakeSureDirExist(dir)) {
        free(dir);
        pthread_mutex_unlock(&logLock);
        return;
    }
    // The images are optional: without them the log is still written.
    char *images = buildPath(2, CONFIGgetInstallDir(), "images");
    if (images) {
        for (const char *img : logImages)
            if (fileInDir(img, images))
                copyFileToDir(img, images, dir);
        free(images);
    }
    free(logPath);
    logPath = NULL;
    logFile = openOwnLog(dir, &logPath);
    free(dir);
    if (!logFile) {
        pthread_mutex_unlock(&logLock);
        return;
    }
    fprintf(logFile,
            "<HTML>\n<HEAD><TITLE>%s %s</TITLE>\n</HEAD>\n<BODY>\n<TABLE width=\"100%%\"><TR><TD><IMG "
            "SRC=\"TvM-Client-banner.jpg\" ></TD></TR></TABLE><BR>\n<FONT face=\"Verdana, Arial, Helvetica\">\n<PRE>\n",
            MESGtvmClient, MESGtvmLogTitle);
    fprintf(logFile, "%s %s %s\n", MESGtvmClient, "Version", szTvMFileVersion);
    fprintf(logFile, "%s %d (%s)\n\n", "Revision", TVM_REVISION, szTvMBuildDate);
    char *node = NULL, *os = NULL;
    if (getServerName(&node) > 0 && node) {
        fputs("Client Host:       ", logFile);
        writeEscaped(logFile, node);
        fputs("\n", logFile);
    }
    if (GetOSName(&os) > 0 && os) {
        // The text ends with its own newline; the second one leaves an empty line.
        fputs("Client Host OS:    ", logFile);
        writeEscaped(logFile, os);
        fputs("\n", logFile);
    }
    free(node);
    free(os);
    fputs("</PRE>\n", logFile);
    // fputs takes the percent sign as it stands, while the fprintf above needs it doubled.
    fputs("<CENTER>\n<TABLE border=\"0\" cellspacing=\"0\" cellpadding=\"4\" width=\"100%\">\n<TR "
          "bgcolor=\"#003466\"><TD>\n<FONT color=\"#ffffff\" size=\"2\">Date</FONT></TD>\n<TD><FONT "
          "color=\"#ffffff\" size=\"2\">Time</FONT></TD>\n<TD><FONT color=\"#ffffff\" "
          "size=\"2\">Type</FONT></TD>\n<TD><FONT color=\"#ffffff\" size=\"2\">Event</FONT></TD></TR>\n",
          logFile);
    long pos = ftell(logFile);
    fputs(closingPart, logFile);
    if (pos >= 0)
        fseek(logFile, pos, SEEK_SET);
    shaded = 0;
    // -1, because no whole row exists yet to cut back to.
    if (fflush(logFile) != 0 || ferror(logFile) || pos < 0)
        logFailedLocked(-1);
    else
        writeRowLocked(LOG_INFO, "Start of log");
    // Set even if the first write failed, so that repeated starts do not reopen the file before
    // LOGendLog.
    logStarted = 1;
    pthread_mutex_unlock(&logLock);
}

int LOGendLog(void)
{
    pthread_mutex_lock(&logLock);
    if (logStarted) {  // a log closed by a failed write ends too, so that a later start opens one
        if (logFile)
            writeRowLocked(LOG_INFO, "End of log");
        // Tested again, because writing the last row may itself have closed the file.
        if (logFile && fclose(logFile) != 0)
            fprintf(stderr, "Could not write to the event log: %s\n", logPath ? logPath : "");
        logFile = NULL;
        logStarted = 0;
    }
    pthread_mutex_unlock(&logLock);
    return 1;
}

void LOGlogInfo(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    logRow(LOG_INFO, format, ap);
    va_end(ap);
}

void LOGlogWarning(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    logRow(LOG_WARNING, format, ap);
    va_end(ap);
}

void LOGlogError(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    logRow(LOG_ERROR, format, ap);
    va_end(ap);
}

int LOGisStarted(void)
{
    return logStarted;
}

const char *LOGgetLogFile(void)
{
    // The text belongs to the log and must not be freed; it is NULL until a start has opened a
    // file.
    return logPath;
}
