// Linked into every test program. Under TVMXC_TEST_SETLOCALE=1 the program takes its locale from
// the environment before any test, as the toolkit's start does in the real program, so that a
// test of the environment matrix sees what a user's locale changes. A locale the machine lacks
// ends the program: a matrix row that silently ran in C would prove nothing.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
struct TestLocale {
    TestLocale() {
        const char *want = std::getenv("TVMXC_TEST_SETLOCALE");
        if (want == nullptr || std::strcmp(want, "1") != 0) return;
        if (std::setlocale(LC_ALL, "") == nullptr) {
            const char *all = std::getenv("LC_ALL");
            const char *lang = std::getenv("LANG");
            std::fprintf(stderr, "test locale: the locale of LC_ALL=%s LANG=%s is not installed\n",
                         all ? all : "", lang ? lang : "");
            std::exit(2);
        }
    }
} testLocale;
}  // namespace
