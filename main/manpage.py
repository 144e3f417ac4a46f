#!/usr/bin/env python3
"""Writes the manual page tvmxc(1) from the usage text that "tvmxc --help" prints
(MESGInfoUsage of session/messages.h). Usage: manpage.py messages.h VERSION OUT"""
import re
import sys


def usage_text(header):
    src = open(header, encoding="utf-8").read()
    m = re.search(r'X\(MESGInfoUsage,\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\)', src)
    if not m:
        sys.exit("manpage.py: no MESGInfoUsage in " + header)
    raw = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(1)))
    return bytes(raw, "utf-8").decode("unicode_escape")


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def split_option(line):
    """'[--user | -u > name] Username' -> ('--user | -u > name', 'Username')."""
    depth = 0
    for i, c in enumerate(line):
        depth += c == "["
        depth -= c == "]"
        if depth == 0:
            return line[1:i].strip(), line[i + 1:].strip()
    return line, ""


def main():
    header, version, out = sys.argv[1:4]
    lines = usage_text(header).split("\n")
    synopsis = lines[0].split(":", 1)[1].strip()
    page = [
        '.TH TVMXC 1 "" "tvmxc %s" "User Commands"' % version,
        ".SH NAME",
        "tvmxc \\- client of the Tolvar Vimora remote X session service",
        ".SH SYNOPSIS",
        ".B tvmxc",
        roff(synopsis.split(" ", 1)[1]),
        ".SH DESCRIPTION",
        "tvmxc logs in to a Tolvar Connection Server, launches, resumes, joins or suspends remote X",
        "sessions and shows them on the local X display. Without enough parameters for a session it",
        "opens the connection window.",
        ".SH OPTIONS",
    ]
    for line in lines[1:]:
        if not line.startswith("["):
            continue
        words, what = split_option(line)
        page += [".TP", "\\fB%s\\fR" % roff(words), roff(what)]
    page += [
        ".SH FILES",
        ".TP",
        ".I ~/Tolvar_Vimora_Client/",
        "Per-user settings, recent connections, certificate store, event log and connection documents.",
        ".TP",
        ".I tvmxc.ini",
        "Beside the program (in its installation folder): the deployment's password cipher keys,",
        'section "PasswordCipher".',
    ]
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(page) + "\n")


main()
