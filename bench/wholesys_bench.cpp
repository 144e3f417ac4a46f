// The whole program against an X server nested in another one. A recorded LeanX stream
// (bench_stream.py: window creation, drawing, tight images, text in a host font and in a font
// sent glyph by glyph, RENDER) is replayed by the simulated session proxy into the real tvmxc
// on a private Xvfb, behind the simulated cluster and proxy managers. tvmxc's X11 connection
// goes through a recording socket; what it sent is then replayed, its ids rebased, into Xephyr
// on the same Xvfb, so both draw the same frames (the last frame's pixels are compared once).
// Counters: each side's CPU per frame (/proc/PID/task/*/schedstat, every thread), the host
// Xvfb's CPU per frame beside each, the ratio of the whole local cost, (tvmxc + host) over
// (Xephyr + host) (goal at most 1; ratio_without_host leaves the host out), and tvmxc's minor
// page faults and times put on a CPU per frame; machine_us_per_burst, a fixed burst of the same
// kind of work timed in the same run, shows what the machine's own state (quiet or loaded) does
// to any such work. The replay into Xephyr is paced: a
// GetInputFocus round trip ends each frame, so Xephyr shows every frame to the host rather than
// merging several into one update (a frame starts with the fill of the whole window;
// paced_frames counts them). One run: it starts processes. TVMXC_BENCH_FRAMES sets the frame
// count (default 200); TVMXC_BENCH_SHOTS=dir keeps both last frames there as PPM files, with
// the proxy's log, tvmxc's log and the kinds of X11 requests of the stream (the figures of such
// a run count the logging too).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/render.h>
#include <xcb/xcb.h>
#include <zlib.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/quick.h"
#include "bench/x11record.h"
#include "harness/lxpmpeer.h"
#include "harness/pixels.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

namespace {

using harness::LxpmPeer;
using harness::step_expect;
using harness::step_handshake;
using harness::step_reply;
using x11rec::Bytes;

const uint32_t kWindow = 1u << 21 | 8;  // the stream's window (bench_stream.py)
const int kWidth = 640, kHeight = 480;

// The machine's own share of a load: a fixed burst of work of the client's kind per frame
// (inflate 64 KiB, spread it to 32-bit pixels), a millisecond's sleep between bursts, timed
// by this thread's CPU. Its quiet-against-loaded ratio is what sharing the cores costs any
// such work; microseconds per burst.
double machineBurstUs(int bursts)
{
    const size_t n = 64 * 1024;
    static std::vector<unsigned char> src, comp, out(n), pixels(4 * n);
    static uLongf compLen = 0;
    if (src.empty()) {
        src.resize(n);
        uint32_t v = 1;
        for (unsigned char &c : src) {
            v = v * 1103515245u + 12345u;
            c = (unsigned char)('a' + (v >> 16) % 7);
        }
        compLen = compressBound(n);
        comp.resize(compLen);
        compress(comp.data(), &compLen, src.data(), n);
    }
    timespec a, b;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    for (int i = 0; i < bursts; i++) {
        uLongf len = n;
        uncompress(out.data(), &len, comp.data(), compLen);
        for (size_t k = 0; k < n; k++) {
            pixels[4 * k] = out[k];
            pixels[4 * k + 1] = (unsigned char)(out[k] ^ 1);
            pixels[4 * k + 2] = 0;
            pixels[4 * k + 3] = 0;
        }
        benchmark::DoNotOptimize(pixels.data());
        timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    return ((double)(b.tv_sec - a.tv_sec) * 1e9 + (double)(b.tv_nsec - a.tv_nsec)) / 1e3 / bursts;
}

// Every thread's time on CPU so far, in nanoseconds; with runs, how many times its threads
// were put on a CPU (the third field of schedstat).
double cpuNs(pid_t pid, double *runs = nullptr)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    double sum = 0, count = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE *f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        unsigned long long ns = 0, wait = 0, slices = 0;
        int got = f ? fscanf(f, "%llu %llu %llu", &ns, &wait, &slices) : 0;
        if (got >= 1)
            sum += (double)ns;
        if (got == 3)
            count += (double)slices;
        if (f)
            fclose(f);
    }
    closedir(d);
    if (runs)
        *runs = count;
    return sum;
}

// The process's minor page faults so far, every thread's (field 10 of /proc/PID/stat).
double minorFaults(pid_t pid)
{
    std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    unsigned long long n = 0;
    if (close == std::string::npos ||
        sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %llu", &n) != 1)
        return 0;
    return (double)n;
}

std::string upper(std::string s)
{
    for (char &c : s)
        c = (char)toupper((unsigned char)c);
    return s;
}

bool waitFor(const LxpmPeer &p, const std::string &text, int seconds)
{
    for (int i = 0; i < seconds * 20; i++) {
        if (!p.lines(text).empty())
            return true;
        usleep(50 * 1000);
    }
    return false;
}


// A server's extensions (major opcode -> name) and picture formats (id -> a key of their kind).
void describe(xcb_connection_t *c, std::map<int, std::string> *majors, std::map<uint32_t, std::string> *formats)
{
    xcb_list_extensions_reply_t *l = xcb_list_extensions_reply(c, xcb_list_extensions(c), nullptr);
    if (l) {
        for (xcb_str_iterator_t it = xcb_list_extensions_names_iterator(l); it.rem; xcb_str_next(&it)) {
            std::string name(xcb_str_name(it.data), (size_t)xcb_str_name_length(it.data));
            xcb_query_extension_reply_t *q = xcb_query_extension_reply(
                c, xcb_query_extension(c, (uint16_t)name.size(), name.c_str()), nullptr);
            if (q && q->present)
                (*majors)[q->major_opcode] = name;
            free(q);
        }
        free(l);
    }
    xcb_render_query_pict_formats_reply_t *f =
        xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr);
    if (!f)
        return;
    xcb_render_pictforminfo_t *info = xcb_render_query_pict_formats_formats(f);
    for (int i = 0; i < xcb_render_query_pict_formats_formats_length(f); i++) {
        const xcb_render_directformat_t &d = info[i].direct;
        char key[128];
        snprintf(key, sizeof key, "%d/%d/%d.%d/%d.%d/%d.%d/%d.%d/%u", info[i].type, info[i].depth, d.red_shift,
                 d.red_mask, d.green_shift, d.green_mask, d.blue_shift, d.blue_mask, d.alpha_shift, d.alpha_mask,
                 info[i].type == XCB_RENDER_PICT_TYPE_INDEXED ? info[i].colormap : 0);
        (*formats)[info[i].id] = key;
    }
    free(f);
}

// A raw client of the replay server: writes requests, reads everything back, counts errors
// and knows the sequence number of the last answer.
class Replay {
public:
    ~Replay() { close(); }
    bool open(int display, const std::string &cookieHex, x11rec::Setup *setup)
    {
        fd_ = x11rec::connectDisplay(display);
        if (fd_ < 0)
            return false;
        Bytes cookie;
        for (size_t i = 0; i + 1 < cookieHex.size(); i += 2)
            cookie.push_back((uint8_t)strtol(cookieHex.substr(i, 2).c_str(), nullptr, 16));
        const char name[] = "MIT-MAGIC-COOKIE-1";
        Bytes s = {'l', 0, 11, 0, 0, 0, (uint8_t)(sizeof name - 1), 0, (uint8_t)cookie.size(), 0, 0, 0};
        s.insert(s.end(), name, name + sizeof name - 1);
        while (s.size() % 4)
            s.push_back(0);
        s.insert(s.end(), cookie.begin(), cookie.end());
        while (s.size() % 4)
            s.push_back(0);
        if (!x11rec::writeAll(fd_, s.data(), s.size()))
            return false;
        Bytes head(8);
        if (!readAll(head.data(), 8))
            return false;
        Bytes answer = head;
        answer.resize(8 + 4 * (size_t)x11rec::get16(&head[6]));
        if (!readAll(&answer[8], answer.size() - 8) || !x11rec::parseSetup(answer.data(), answer.size(), setup))
            return false;
        reader_ = std::thread([this] { readLoop(); });
        return true;
    }
    void close()
    {
        if (fd_ < 0)
            return;
        shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable())
            reader_.join();
        ::close(fd_);
        fd_ = -1;
    }
    bool send(const uint8_t *r, size_t n)
    {
        sent_++;
        return x11rec::writeAll(fd_, r, n);
    }
    // GetInputFocus and its answer: every request before it has been carried out.
    bool sync(int seconds = 120)
    {
        const uint8_t r[4] = {43, 0, 1, 0};
        if (!send(r, 4))
            return false;
        uint64_t want = sent_;
        for (int i = 0; i < seconds * 1000; i++) {
            if (seen_ >= want)
                return true;
            usleep(1000);
        }
        return false;
    }
    uint64_t errors() const { return errors_; }
    std::string firstErrors()
    {
        std::lock_guard<std::mutex> l(m_);
        return errorText_;
    }

private:
    bool readAll(uint8_t *p, size_t n)
    {
        while (n) {
            ssize_t r = read(fd_, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= (size_t)r;
        }
        return true;
    }
    void readLoop()
    {
        uint8_t m[32];
        Bytes rest;
        while (readAll(m, 32)) {
            size_t extra = 0;
            if (m[0] == 1 || (m[0] & 0x7F) == 35)
                extra = 4 * (size_t)x11rec::get32(m + 4);
            if (extra) {
                rest.resize(extra);
                if (!readAll(rest.data(), extra))
                    break;
            }
            if ((m[0] & 0x7F) == 11)
                continue;  // KeymapNotify has no sequence number
            uint16_t seq = x11rec::get16(m + 2);
            uint64_t full = seen_;
            full += (uint16_t)(seq - (uint16_t)full);
            if (full > sent_)
                full -= 0x10000;
            seen_ = full;
            if (m[0] == 0) {
                errors_++;
                std::lock_guard<std::mutex> l(m_);
                if (errorText_.size() < 600)
                    errorText_ += " error " + std::to_string(m[1]) + " on " + std::to_string(m[10]) + "." +
                                  std::to_string(x11rec::get16(m + 8)) + " value " + std::to_string(x11rec::get32(m + 4));
            }
        }
    }
    int fd_ = -1;
    std::atomic<uint64_t> sent_{0}, seen_{0}, errors_{0};
    std::mutex m_;
    std::string errorText_;
    std::thread reader_;
};

struct Peers {
    std::string login()
    {
        return step_handshake() + "," +
               step_expect(17, 1, "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]") +
               "," +
               step_reply(17, 1, 1,
                          "[[\"version\",[13,9,0,0]],[\"byte\",4],[\"byte\",0],[\"string\",\"alice\"],[\"string\",\"\"]]");
    }
    // told: the named peer's file, touched by the answer that names it to the client
    std::string pmLaunch(int proxyPort, const std::string &told)
    {
        return step_handshake() + "," +
               step_expect(20, 5, "[\"byte\",\"userfile\",\"userfile\",\"string\",\"sockaddr\",\"version\"]") + "," +
               harness::tell(step_reply(20, 5, 1,
                                        "[[\"u16\",6010],[\"block\",\"TWEB\",[[\"SessionKey\",\"SK\"]]],[\"u16\"," +
                                            std::to_string(proxyPort) + "],[\"version\",[13,9,0,0]],[\"string\",\"PK\"]]"),
                             told);
    }
    std::string cmLaunch(const std::string &pm, const std::string &told)
    {
        return login() + "," + step_expect(24, 1, "[\"byte\",\"byte\",\"string\",\"string\",\"string\",\"string\"]") +
               "," +
               harness::tell(step_reply(24, 1, 1,
                                        "[[\"byte\",0],[\"u16\",10],[\"string\",\"" + pm +
                                            "\"],[\"userfile\",\"alice,p,desk.cfg,,\"],[\"string\",\"tok\"]]"),
                             told);
    }
};

// The simulated servers' certificate in the store of the temporary HOME.
bool trustCertificate(const std::string &home)
{
    const std::string &certs = harness::test_cert_dir();
    std::string fp;
    FILE *f = popen(("openssl x509 -noout -fingerprint -sha256 -in " + certs + "/c.pem").c_str(), "r");
    char line[512] = "";
    if (f && fgets(line, sizeof line, f))
        fp = line;
    if (f)
        pclose(f);
    size_t eq = fp.find('=');
    if (eq == std::string::npos)
        return false;
    std::string name;
    for (char c : fp.substr(eq + 1))
        if (isxdigit((unsigned char)c))
            name += c;
    std::string dir = home + "/Tolvar_Vimora_Client/13.80/Cert";
    return system(("mkdir -p " + dir).c_str()) == 0 &&
           harness::write_file(dir + "/" + upper(name), harness::read_file(certs + "/c.pem")) &&
           harness::write_file(dir + "/Peers.ini", "[" + upper(name) + "]\nHosts=127.0.0.2,127.0.0.3\n");
}

pid_t startProgram(const std::string &binary, const std::string &display, const std::string &home,
                   const std::string &tmp, const std::vector<std::string> &args, const std::string &errPath)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(e, 2);
    setenv("HOME", home.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    unsetenv("DISPLAY");
    std::vector<std::string> all = {binary, "--display", display};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (const std::string &a : all)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

int waitExit(pid_t pid, int seconds)
{
    int st = 0;
    for (int i = 0; i < seconds * 10; i++) {
        if (waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        usleep(100 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
}

// A frame as a binary PPM, to look at (TVMXC_BENCH_SHOTS=dir).
void writePpm(const std::string &path, const harness::Pixels &px)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return;
    fprintf(f, "P6\n%d %d\n255\n", px.width, px.height);
    for (uint32_t v : px.data) {
        uint8_t rgb[3] = {(uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
        fwrite(rgb, 1, 3, f);
    }
    fclose(f);
}

bool fail(benchmark::State &state, const std::string &why)
{
    state.SkipWithError(why.c_str());
    return false;
}

bool runOnce(benchmark::State &state, int frames)
{
    harness::XServer xvfb;
    harness::XServerOptions opt;
    opt.width = 1280;
    opt.height = 1024;
    opt.noreset = true;  // its atoms outlive tvmxc, for the replay
    if (!xvfb.start(opt))
        return fail(state, "Xvfb did not start");
    x11rec::Recorder rec;
    if (!rec.start(xvfb.display()))
        return fail(state, "no spare display socket for the recorder");
    std::string recDisplay = ":" + std::to_string(rec.display());
    harness::run_command({"xauth", "-q", "-f", xvfb.xauthority(), "add", recDisplay, "MIT-MAGIC-COOKIE-1", xvfb.cookie_hex()});

    harness::TempDir home, tmp, io, peers, inst;
    std::string binary = inst.file("tvmxc");
    if (system(("cp " TVMXC_BINARY_DIR "/main/tvmxc " + binary).c_str()) != 0 ||
        !harness::write_file(inst.file("tvmxc.ini"), "[PasswordCipher]\nAESPassPhrase=0123456789abcdefghijkl\n"
                                                     "OldStyleKey=abcdefghijklmnopqrstuvwxyz01234567\n") ||
        !trustCertificate(home.path()))
        return fail(state, "the installation or the certificate store could not be made");
    std::string stream = io.file("stream.bin");
    std::string made;
    if (harness::run_command({harness::python3(), TVMXC_SOURCE_DIR "/tests/peer/bench_stream.py", "--out", stream, "--frames",
                              std::to_string(frames)},
                             &made) != 0)
        return fail(state, "bench_stream.py failed");

    std::string go1 = io.file("go1"), go2 = io.file("go2");
    LxpmPeer proxy(peers, "proxy",
                   "{\"op\":\"front_end\",\"key\":\"PK\"},{\"op\":\"setup\",\"key\":\"SK\"},"
                   "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"},"
                   "{\"op\":\"send\",\"opcode\":39},{\"op\":\"expect\",\"code\":6,\"timeout\":60},"
                   "{\"op\":\"pause\",\"mark\":\"ready\",\"file\":\"" + go1 + "\",\"timeout\":120},"
                   "{\"op\":\"send_file\",\"path\":\"" + stream + "\"},"
                   "{\"op\":\"send\",\"opcode\":39},{\"op\":\"expect\",\"code\":6,\"timeout\":300},"
                   "{\"op\":\"pause\",\"mark\":\"done\",\"file\":\"" + go2 + "\",\"timeout\":120},"
                   "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":30}",
                   "127.0.0.3", 0, "session-proxy", true);
    Peers p;
    LxpmPeer pm(peers, "pm", p.pmLaunch(proxy.port(), proxy.told()), "127.0.0.3", 0, "conn-server", true);
    LxpmPeer cm(peers, "cm", p.cmLaunch(pm.address(), pm.told()), "127.0.0.2");
    std::string errPath = io.file("err");
    std::vector<std::string> args = {"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"};
    if (const char *shots = getenv("TVMXC_BENCH_SHOTS")) {
        args.insert(args.end(), {"--log", std::string(shots) + "/tvmxc.log", "--debugmask", "0xFFFFFFFF"});
    }
    pid_t prog = startProgram(binary, recDisplay, home.path(), tmp.path(), args, errPath);
    if (!waitFor(proxy, "\"mark\": \"ready\"", 120)) {
        kill(prog, SIGTERM);
        waitExit(prog, 10);
        return fail(state, "the session did not start: " + harness::read_file(errPath).substr(0, 400) +
                               proxy.log().substr(0, 400));
    }
    usleep(1000 * 1000);
    double machine = machineBurstUs(frames);
    rec.mark();
    double r0 = 0, r1 = 0;
    double t0 = cpuNs(prog, &r0), h0 = cpuNs(xvfb.pid()), f0 = minorFaults(prog);
    harness::write_file(go1, "go");
    bool done = waitFor(proxy, "\"mark\": \"done\"", 600);
    usleep(300 * 1000);
    double t1 = cpuNs(prog, &r1), h1 = cpuNs(xvfb.pid()), f1 = minorFaults(prog);
    // The last frame as tvmxc drew it.
    harness::Pixels own;
    uint32_t local = 0;
    if (done) {
        xcb_connection_t *c = xcb_connect(xvfb.display_name().c_str(), nullptr);
        local = harness::find_leanx_window(c, kWindow);
        xcb_disconnect(c);
        if (local)
            harness::read_pixels(local, 0, 0, kWidth, kHeight, &own, xvfb.display_name());
    }
    harness::write_file(go2, "go");
    int status = waitExit(prog, 60);
    proxy.finish();
    if (const char *shots = getenv("TVMXC_BENCH_SHOTS")) {
        harness::write_file(std::string(shots) + "/proxy.jsonl", proxy.log());
        harness::write_file(std::string(shots) + "/tvmxc.err", harness::read_file(errPath));
    }
    pm.finish();
    cm.finish();
    rec.stop();
    if (!done)
        return fail(state, "the stream was not drawn: " + proxy.error());
    if (!local || own.width != kWidth)
        return fail(state, "the session's window was not found");
    if (status != 0)
        return fail(state, "tvmxc ended with " + std::to_string(status) + ": " + harness::read_file(errPath).substr(0, 400));
    std::shared_ptr<x11rec::Conn> conn = rec.busiest();
    if (!conn)
        return fail(state, "nothing recorded");

    // The same X11 stream into Xephyr on the same Xvfb.
    harness::XServer xephyr;
    harness::XServerOptions eopt;
    eopt.binary = "Xephyr";
    eopt.width = 1280;
    eopt.height = 1024;
    if (!xephyr.start(eopt, false))
        return fail(state, "Xephyr did not start");
    harness::run_command({"xauth", "-q", "-f", xvfb.xauthority(), "add", xephyr.display_name(), "MIT-MAGIC-COOKIE-1",
                          xephyr.cookie_hex()});
    x11rec::Rebase rb;
    if (!x11rec::parseSetup(conn->answer.data(), conn->answer.size(), &rb.from))
        return fail(state, "the recorded setup answer is unreadable");
    Replay replay;
    if (!replay.open(xephyr.display(), xephyr.cookie_hex(), &rb.to))
        return fail(state, "no replay connection to Xephyr");
    rb.mapVisuals();
    {
        std::map<int, std::string> fromMajors, toMajors;
        std::map<uint32_t, std::string> fromFormats, toFormats;
        xcb_connection_t *a = xcb_connect(xvfb.display_name().c_str(), nullptr);
        xcb_connection_t *b = xcb_connect(xephyr.display_name().c_str(), nullptr);
        describe(a, &fromMajors, &fromFormats);
        describe(b, &toMajors, &toFormats);
        // Atoms live as long as their server: the recorded one still names them.
        for (uint32_t atom : x11rec::atomsUsed(conn->sent, x11rec::setupLength(conn->sent))) {
            if (rb.atoms.count(atom))
                continue;
            xcb_get_atom_name_reply_t *x = xcb_get_atom_name_reply(a, xcb_get_atom_name(a, atom), nullptr);
            if (!x)
                continue;
            xcb_intern_atom_reply_t *y = xcb_intern_atom_reply(
                b, xcb_intern_atom(b, 0, (uint16_t)xcb_get_atom_name_name_length(x), xcb_get_atom_name_name(x)), nullptr);
            if (y && y->atom)
                rb.atoms[atom] = y->atom;
            free(x);
            free(y);
        }
        xcb_disconnect(a);
        xcb_disconnect(b);
        for (auto &m : fromMajors) {
            rb.names[m.first] = m.second;
            for (auto &t : toMajors)
                if (t.second == m.second)
                    rb.majors[m.first] = t.first;
            if (m.second == "RENDER")
                rb.renderMajor = m.first;
        }
        for (auto &f : fromFormats)
            for (auto &t : toFormats)
                if (t.second == f.second)
                    rb.formats[f.first] = t.first;
    }
    const Bytes &s = conn->sent;
    size_t start = x11rec::setupLength(s);
    if (!start)
        return fail(state, "the recorded stream has no little-endian setup");
    Bytes req;
    auto replayOne = [&](const uint8_t *r, size_t n, size_t head) {
        req.assign(r, r + n);
        rb.request(req.data(), n, head);
        replay.send(req.data(), n);
    };
    if (const char *shots = getenv("TVMXC_BENCH_SHOTS")) {
        std::map<std::string, int> kinds;
        auto count = [&](const uint8_t *r, size_t, size_t) {
            std::string k = r[0] < 128 ? std::to_string(r[0]) : rb.names[r[0]] + "." + std::to_string(r[1]);
            kinds[k]++;
        };
        x11rec::eachRequest(s, conn->mark, s.size(), count);
        std::string text;
        for (auto &k : kinds)
            text += k.first + " " + std::to_string(k.second) + "\n";
        harness::write_file(std::string(shots) + "/requests.txt", text);
    }
    size_t before = x11rec::eachRequest(s, start, conn->mark, replayOne);
    if (!replay.sync())
        return fail(state, "Xephyr did not answer after the session's start");
    uint64_t startErrors = replay.errors();
    usleep(500 * 1000);
    double e0 = cpuNs(xephyr.pid()), he0 = cpuNs(xvfb.pid());
    // Each frame's first request fills the whole window; the one before it waits for the
    // frame before.
    int paced = 0;
    bool synced = true;
    size_t measured = x11rec::eachRequest(s, conn->mark, s.size(), [&](const uint8_t *r, size_t n, size_t head) {
        if (r[0] == 70 && n == 20 && head == 4 && x11rec::get32(r + 12) == 0 &&
            x11rec::get16(r + 16) == kWidth && x11rec::get16(r + 18) == kHeight) {
            if (paced++ && synced)
                synced = replay.sync();
        }
        replayOne(r, n, head);
    });
    synced = synced && replay.sync();
    usleep(300 * 1000);
    double e1 = cpuNs(xephyr.pid()), he1 = cpuNs(xvfb.pid());
    if (!synced)
        return fail(state, "Xephyr did not answer after the stream");
    harness::Pixels nested;
    uint32_t nestedWindow = rb.id(local);
    bool read = harness::read_pixels(nestedWindow, 0, 0, kWidth, kHeight, &nested, xephyr.display_name());
    replay.close();
    const char *shots = getenv("TVMXC_BENCH_SHOTS");
    if (shots && read) {
        writePpm(std::string(shots) + "/tvmxc.ppm", own);
        writePpm(std::string(shots) + "/xephyr.ppm", nested);
    }
    std::set<uint32_t> colours;
    for (uint32_t v : own.data)
        colours.insert(v & 0xFFFFFF);
    long differ = 0;
    for (int y = 0; read && y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            if ((own.at(x, y) & 0xFFFFFF) != (nested.at(x, y) & 0xFFFFFF))
                differ++;
    std::string unknown;
    for (auto &u : rb.unknown)
        unknown += " " + u.first + " x" + std::to_string(u.second);
    if (!unknown.empty() || replay.errors())
        fprintf(stderr, "replay: %zu requests before the stream, %zu in it;%s%s\n", before, measured,
                unknown.empty() ? "" : " passed on unchanged:", (unknown + replay.firstErrors()).c_str());
    state.counters["frames"] = frames;
    state.counters["requests"] = (double)measured;
    state.counters["paced_frames"] = paced;
    state.counters["tvmxc_us_per_frame"] = (t1 - t0) / 1e3 / frames;
    state.counters["tvmxc_faults_per_frame"] = (f1 - f0) / frames;
    state.counters["tvmxc_runs_per_frame"] = (r1 - r0) / frames;
    state.counters["machine_us_per_burst"] = machine;
    state.counters["xephyr_us_per_frame"] = (e1 - e0) / 1e3 / frames;
    // The host server renders what tvmxc sends but only receives Xephyr's pixels: the whole
    // local cost counts it on both sides.
    state.counters["host_own_us_per_frame"] = (h1 - h0) / 1e3 / frames;
    state.counters["host_xephyr_us_per_frame"] = (he1 - he0) / 1e3 / frames;
    double whole = (t1 - t0) + (h1 - h0), anchor = (e1 - e0) + (he1 - he0);
    state.counters["ratio"] = anchor > 0 ? whole / anchor : 0;
    state.counters["ratio_without_host"] = e1 > e0 ? (t1 - t0) / (e1 - e0) : 0;
    state.counters["x_errors"] = (double)(replay.errors() - startErrors);
    state.counters["pixels_differing"] = read ? (double)differ : -1;
    if (!read)
        return fail(state, "the nested window could not be read");
    if (paced != frames)
        return fail(state, std::to_string(paced) + " frame starts found in the stream of " + std::to_string(frames));
    if (colours.size() < 16)
        return fail(state, "the last frame shows only " + std::to_string(colours.size()) + " colours");
    if (differ)
        return fail(state, "the last frame differs in " + std::to_string(differ) + " pixels");
    return true;
}

void BM_WholeSystem(benchmark::State &state)
{
    const char *env = getenv("TVMXC_BENCH_FRAMES");
    int frames = env && atoi(env) > 0 ? atoi(env) : benchq::size(200, 20);
    for (auto _ : state)
        runOnce(state, frames);
}

}  // namespace

BENCHMARK(BM_WholeSystem)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
