// Replays fuzz inputs without libFuzzer: every file named, or every file in a directory named.
// A replay that aborts, or that a sanitizer stops, names the input it was running, so that
// the input alone can be run again.
#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Reads each input file whole into memory and passes it to the fuzz target's entry point in this
// process, going down into directories. The path being run is kept in s_current, from which the
// abort handler and the sanitizer's death callback print it. Counts of inputs run add up through
// the recursion, while -1 stops the whole replay.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Weak, like the next one: if nothing defines it at link time its address is null, which main
// tests before calling.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*)(void)) __attribute__((weak));

static std::string s_current;  // the input being run

static void nameInput(void)
{
    // Uses write and not stdio, because it runs inside a signal handler, where stdio calls are not
    // allowed.
    static const char head[] = "replay: stopped in input ";
    if (s_current.empty() || write(2, head, sizeof head - 1) < 0 || write(2, s_current.data(), s_current.size()) < 0 ||
        write(2, "\n", 1) < 0)
        return;
}

static void onAbort(int sig)
{
    nameInput();
    // With the default action restored, raising the signal again ends the process as an uncaught
    // abort would.
    signal(sig, SIG_DFL);
    raise(sig);
}

static int replay_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "replay: cannot open %s\n", path.c_str());
        // An unreadable file counts as 0 and the replay goes on, unlike the -1 for a missing path.
        return 0;
    }
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    fclose(f);
    s_current = path;
    LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
    s_current.clear();
    return 1;
}

static int replay(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "replay: no such input %s\n", path.c_str());
        return -1;
    }
    if (!S_ISDIR(st.st_mode))
        return replay_file(path);
    DIR *d = opendir(path.c_str());
    if (!d)
        return -1;
    int count = 0;
    while (struct dirent *e = readdir(d)) {
        // Also skips "." and "..", which would make the recursion endless.
        if (e->d_name[0] == '.')
            continue;
        int r = replay(path + "/" + e->d_name);
        if (r < 0) {
            closedir(d);
            return -1;
        }
        count += r;
    }
    closedir(d);
    return count;
}

int main(int argc, char **argv)
{
    signal(SIGABRT, onAbort);
    if (__sanitizer_set_death_callback)
        __sanitizer_set_death_callback(nameInput);
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    int total = 0;
    for (int i = 1; i < argc; i++) {
        int r = replay(argv[i]);
        if (r < 0)
            return 1;
        total += r;
    }
    printf("replayed %d inputs\n", total);
    // Fails when nothing was run, so an empty directory does not pass as a success.
    return total > 0 ? 0 : 1;
}
