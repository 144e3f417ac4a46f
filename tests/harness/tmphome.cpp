#include "harness/tmphome.h"

#include <ftw.h>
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
    if (!path_.empty())
        nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

TempHome::TempHome()
{
    const char *h = getenv("HOME");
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
    return fclose(f) == 0 && ok;
}

}  // namespace harness
