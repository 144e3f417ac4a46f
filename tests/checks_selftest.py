#!/usr/bin/env python3
"""The static checks tried on their own faults: each runs on a scratch copy of the tree as it is
(it must pass), then once for each planted line of the table below (it must fail, naming the
file the line went into). Python standard library only; seconds."""
import os
import shutil
import subprocess
import sys
import tempfile

top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))

# check, file, line appended, what it is
PLANTED = [
    ("check-locale", "session/messages.cpp", "double plantedNumber(const char *s) { return strtod(s, NULL); }",
     "a new strtod in a file on the table"),
    ("check-locale", "session/log.cpp", "std::string plantedText(double v) { return std::to_string(v); }",
     "std::to_string of a double"),
    ("check-locale", "foundation/strutil.cpp",
     "void plantedFormat(char *b, size_t n, double v) { const char *f = \"%.1f\"; snprintf(b, n, f, v); }",
     "a float format held in a variable"),
    ("check-windows", "dialogs/sessionhold.cpp",
     "GtkWidget *plantedBox(void) { return gtk_dialog_new_with_buttons(\"x\", NULL, GTK_DIALOG_MODAL, NULL); }",
     "gtk_dialog_new_with_buttons in dialogs/"),
    ("check-windows", "session/log.cpp",
     "void *plantedQuestion(void) { return gtk_message_dialog_new(NULL, 0, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, \"x\"); }",
     "gtk_message_dialog_new in session/"),
    ("check-saves", "session/mru.cpp",
     "static int plantedSave(const char *p) { return g_file_set_contents(p, \"x\", 1, NULL); }",
     "a new per-user file by g_file_set_contents in a file that has a row"),
    ("check-saves", "session/settings.cpp",
     "static void plantedWrite(const char *p) { FILE *f = fopen(p, \"w\"); if (f) fclose(f); }",
     "a new per-user file by fopen, without the lock"),
    ("check-saves", "session/settings.cpp",
     "static void plantedMode(const char *p, const char *m) { FILE *f = fopen(p, m); if (f) fclose(f); }",
     "fopen with its mode in a variable"),
    ("check-saves", "dialogs/textwnd.cpp", "static void plantedStream(const char *p) { std::ofstream out(p); }",
     "a std::ofstream"),
]


def copy_tree(to):
    # What the checks read: the layers' sources, the scripts and their tables.
    layers = [l.strip() for l in open(os.path.join(top, "cmake", "layers.txt")) if l.strip() and not l.startswith("#")]
    for d in layers + ["scripts", "cmake"]:
        shutil.copytree(os.path.join(top, d), os.path.join(to, d))
    for root, _, files in os.walk(os.path.join(top, "tests")):
        for name in files:
            rel = os.path.relpath(os.path.join(root, name), top)
            if name.endswith(".cmake") or rel in ("tests/gui/hostile_x_test.cpp", "tests/foundation/saves_test.cpp"):
                os.makedirs(os.path.dirname(os.path.join(to, rel)), exist_ok=True)
                shutil.copy(os.path.join(top, rel), os.path.join(to, rel))


def run(tree, check):
    p = subprocess.run([sys.executable, os.path.join(tree, "scripts", check)], capture_output=True, text=True,
                       timeout=120)
    return p.returncode, p.stdout + p.stderr


def main():
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        tree = os.path.join(scratch, "tree")
        copy_tree(tree)
        for check in sorted({p[0] for p in PLANTED}):
            rc, out = run(tree, check)
            if rc != 0:
                failures.append(f"{check} fails the tree as it is:\n{out}")
        for check, rel, line, what in PLANTED:
            path = os.path.join(tree, rel)
            before = open(path, "rb").read()
            with open(path, "ab") as f:
                f.write(b"\n" + line.encode() + b"\n")
            rc, out = run(tree, check)
            open(path, "wb").write(before)
            if rc == 0 or rel not in out:
                failures.append(f"{check} missed {what} ({rel}): exit {rc}\n{out}")
            else:
                print(f"{check} caught {what}: {out.strip().splitlines()[0]}")
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
