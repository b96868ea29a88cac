# The neighbour of a shared output folder: watches FOLDER and, the moment a
# staged entry (".<target>.~quorle-…") appears, renames it away to
# ".stolen<name>" and puts a link to PRECIOUS ("link") or a named pipe
# ("fifo") in its place, then touches FLAG and ends. FLAG.ready says it
# watches. With TARGET only that target's staged entries count.
#
#   swap_staged_entry.py FOLDER link|fifo PRECIOUS FLAG [TARGET]
import ctypes, os, struct, sys

folder, kind, precious, flag = sys.argv[1:5]
prefix = "." + sys.argv[5] + ".~quorle-" if len(sys.argv) > 5 else None
libc = ctypes.CDLL(None, use_errno=True)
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
        if name.startswith(".stolen") or not (name.startswith(prefix) if prefix else ".~quorle-" in name):
            continue
        path = os.path.join(folder, name)
        try:
            os.rename(path, os.path.join(folder, ".stolen" + name))
        except OSError:
            continue  # gone already
        if kind == "link":
            os.symlink(precious, path)
        else:
            os.mkfifo(path, 0o666)
        open(flag, "w").close()
        sys.exit(0)
