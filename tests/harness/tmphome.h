// Temporary directories and a temporary HOME for tests that touch the user's files.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace harness {

// The interpreter that "python3" runs: the one the build found (TVMXC_PYTHON, resolved when
// configured), else looked up once. A version manager's shim in front of it costs each start
// twenty times the interpreter's own (falls back to "python3").
inline const std::string &python3()
{
    static const std::string path = [] {
        std::string found;
#ifdef TVMXC_PYTHON
        found = TVMXC_PYTHON;
        if (found.size() > 1 && found[0] == '/' && access(found.c_str(), X_OK) == 0)
            return found;
        found.clear();
#endif
        if (FILE *p = popen("python3 -c 'import sys; print(sys.executable)' 2>/dev/null", "r")) {
            char buf[4096];
            if (fgets(buf, sizeof buf, p))
                found = buf;
            pclose(p);
        }
        while (!found.empty() && (found.back() == '\n' || found.back() == '\r'))
            found.pop_back();
        return found.size() > 1 && found[0] == '/' && access(found.c_str(), X_OK) == 0 ? found : std::string("python3");
    }();
    return path;
}

// How a simulated server is started (tests/peer/run.py and the rest of the standard library
// only): without the site's packages, and with the compiled modules kept in the build tree, so
// that a peer's start does not compile every module again. As an argument list, and as the
// start of a shell command.
inline std::vector<std::string> peer_python_argv()
{
    return {python3(), "-S", "-X", "pycache_prefix=" TVMXC_BINARY_DIR "/tests/pycache"};
}

inline std::string peer_python()
{
    std::string cmd;
    for (const std::string &a : peer_python_argv())
        cmd += (cmd.empty() ? "" : " ") + a;
    return cmd;
}

// The argument list that runs tests/peer/run.py with the given arguments.
inline std::vector<std::string> peer_run(std::initializer_list<std::string> args)
{
    std::vector<std::string> argv = peer_python_argv();
    argv.push_back(TVMXC_SOURCE_DIR "/tests/peer/run.py");
    argv.insert(argv.end(), args);
    return argv;
}

// Makes a fresh directory under /tmp; removes it and everything in it when destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points HOME at a fresh directory for the test's lifetime and restores it afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::string &path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string old_;
    bool had_ = false;
};

// Whole contents of a file ("" when missing); writes a file (true on success).
std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &data);
// Every regular file under dir (recursively), by path relative to dir, with its bytes.
std::map<std::string, std::string> tree_snapshot(const std::string &dir);

}  // namespace harness
