// Linked into every test program of a ThreadSanitizer build. The toolkit sets up its fonts on
// a thread of pango's own inside fontconfig, which is not instrumented: the locking there is
// not seen, so what fontconfig does is not judged; the client's own threads are.
extern "C" const char *__tsan_default_suppressions() {
    return "called_from_lib:libfontconfig.so.1\n"
           "race:libfontconfig.so.1\n";
}
