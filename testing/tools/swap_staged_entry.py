# The neighbour of a shared output folder: watches FOLDER and, the moment a
# staged entry (".<target>.~quorle-…") appears, renames it away to
# ".stolen<name>" and puts in its place a link to PRECIOUS ("link"), a named
# pipe ("fifo") or a second name of a file of its own ("hardlink"), then
# touches FLAG and ends. With "exchange" it instead swaps the staged name
# with its own link to PRECIOUS (".stolen-exchange") over and over with
# RENAME_EXCHANGE, touches FLAG after the first swap, and goes on until
# FLAG.stop appears or 30 s have passed. FLAG.ready says it watches. With
# TARGET only that target's staged entries count. The files it makes hold
# "the neighbour's bytes". With "landed" it waits instead for TARGET itself to
# take its name and swaps that for a link to PRECIOUS (".stolen-landed"): for
# a writer that reads back what it wrote.
#
#   swap_staged_entry.py FOLDER link|fifo|hardlink|exchange|landed PRECIOUS FLAG [TARGET]
import ctypes, os, struct, sys, time

folder, kind, precious, flag = sys.argv[1:5]
prefix = "." + sys.argv[5] + ".~quorle-" if len(sys.argv) > 5 else None
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2


def exchange(path):
    decoy = os.path.join(folder, ".stolen-exchange")
    os.symlink(precious, decoy)
    swaps, until = 0, time.monotonic() + 30
    while not os.path.exists(flag + ".stop") and time.monotonic() < until:
        if libc.renameat2(AT_FDCWD, path.encode(), AT_FDCWD, decoy.encode(), RENAME_EXCHANGE) == 0:
            swaps += 1
            if swaps == 1:
                open(flag, "w").close()
        elif ctypes.get_errno() == 2 and swaps == 0:  # gone before the first swap: wait for the next one
            return False
    return True


fd = libc.inotify_init1(0)
libc.inotify_add_watch(fd, folder.encode(), 0x100 | 0x80)  # IN_CREATE | IN_MOVED_TO
open(flag + ".ready", "w").close()
while True:
    events = os.read(fd, 65536)
    at = 0
    while at < len(events):
        _, _, _, length = struct.unpack_from("iIII", events, at)
        name = events[at + 16:at + 16 + length].rstrip(b"\0").decode()
        at += 16 + length
        if kind == "landed":
            if name != sys.argv[5]:
                continue
        elif name.startswith(".stolen") or not (name.startswith(prefix) if prefix else ".~quorle-" in name):
            continue
        path = os.path.join(folder, name)
        if kind == "landed":
            try:
                os.rename(path, os.path.join(folder, ".stolen-landed"))
                os.symlink(precious, path)
            except OSError:
                continue
            open(flag, "w").close()
            sys.exit(0)
        if kind == "exchange":
            try:
                if exchange(path):
                    sys.exit(0)
            except OSError:
                pass
            continue
        if kind == "hardlink":
            own = os.path.join(folder, ".stolen-own")
            with open(own, "w") as f:
                f.write("the neighbour's bytes")
            os.chmod(own, 0o666)
        try:
            os.rename(path, os.path.join(folder, ".stolen" + name))
        except OSError:
            continue  # gone already, or a sticky folder's
        if kind == "link":
            os.symlink(precious, path)
        elif kind == "hardlink":
            os.link(own, path)
        else:
            os.mkfifo(path, 0o666)
        open(flag, "w").close()
        sys.exit(0)
