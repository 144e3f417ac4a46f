/*
 * Gives tests directories of their own and simple file access. A TempDir owns its tree from
 * construction to destruction, and TempHome builds on one, saving HOME before it points there. The
 * snapshot walks a tree recursively and collects file contents through read_file.
 */
#include "harness/tmphome.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace harness {

TempDir::TempDir()
{
    char tmpl[] = "/tmp/tvmxc-t-XXXXXX";
    if (mkdtemp(tmpl))
        path_ = tmpl;
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

TempDir::~TempDir()
{
    // Children are visited before their directory, since remove() takes only empty directories,
    // and symbolic links are removed, not followed.
    if (!path_.empty())
        nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

TempHome::TempHome()
{
    const char *h = getenv("HOME");
    // Kept apart from old_ so that an unset HOME is unset again, not left empty.
    had_ = h != nullptr;
    old_ = h ? h : "";
    setenv("HOME", dir_.path().c_str(), 1);
}

TempHome::~TempHome()
{
    if (had_)
        setenv("HOME", old_.c_str(), 1);
    else
        unsetenv("HOME");
}

std::string read_file(const std::string &path)
{
    std::string data;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return data;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.append(buf, n);
    fclose(f);
    return data;
}

bool write_file(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    // Closing comes first so that it also happens after a short write; it flushes the buffer, so
    // its failure counts too.
    return fclose(f) == 0 && ok;
}

static void snapshotInto(const std::string &dir, const std::string &prefix, std::map<std::string, std::string> &out)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string full = dir + "/" + name;
        struct stat st;
        // lstat does not follow links, so a symbolic link is left out and cannot lead the
        // recursion out of the tree.
        if (lstat(full.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            snapshotInto(full, prefix + name + "/", out);
        else if (S_ISREG(st.st_mode))
            out[prefix + name] = read_file(full);
    }
    closedir(d);
}

std::map<std::string, std::string> tree_snapshot(const std::string &dir)
{
    std::map<std::string, std::string> out;
    snapshotInto(dir, "", out);
    return out;
}

}  // namespace harness
