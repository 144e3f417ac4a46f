#!/bin/sh
# Runs a command as two unprivileged accounts in a row (ids 12001 and 12002, a HOME and a USER
# each) in a mount namespace of its own with a private /tmp, as users of one machine meet each
# other's files. The programs named among the words are copied into that /tmp first, so that
# a build tree the accounts cannot enter still runs. Needs root (CI runs as root): a failure
# names the account.
#   accounts.sh COMMAND [ARG...]
if [ "$(id -u)" != 0 ]; then
    echo "accounts.sh: needs root (CI runs as root)"
    exit 1
fi
# The programs are staged before the private /tmp hides them (the build tree may lie in /tmp).
exec unshare -m --propagation private sh -c '
    stage=$(mktemp -d /dev/shm/accounts.XXXXXX 2>/dev/null || mktemp -d /var/tmp/accounts.XXXXXX) || exit 1
    for word in "$@"; do
        shift
        if [ -f "$word" ] && [ -x "$word" ]; then
            cp "$word" "$stage/" || exit 1
            word=/tmp/bin/$(basename "$word")
        fi
        set -- "$@" "$word"
    done
    mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 1
    mkdir -m 0755 /tmp/bin || exit 1
    cp "$stage"/* /tmp/bin/ 2>/dev/null
    rm -rf "$stage"
    for id in 12001 12002; do
        home=$(mktemp -d /tmp/home.XXXXXX) && chown "$id:$id" "$home" || exit 1
        echo "== account $id, HOME $home"
        if ! setpriv --reuid="$id" --regid="$id" --clear-groups env HOME="$home" USER="user$id" "$@"; then
            echo "== account $id failed: $*"
            exit 1
        fi
    done' accounts "$@"
