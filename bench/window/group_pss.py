#!/usr/bin/python3
"""Proportional set size of a group of processes counted among themselves alone:
each resident page weighs 1/n, n being how many times the group maps it, so pages
shared with programs outside the group (another WebKit program) do
not make the group look smaller. Prints "name KiB" per process. Needs root (PFNs)."""
import collections, os, struct, sys

PAGE = os.sysconf("SC_PAGE_SIZE")
PFN_MASK = (1 << 55) - 1
PRESENT = 1 << 63


def frames(pid):
    out = []
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/pagemap", "rb") as pm:
        for line in maps:
            lo, hi = (int(x, 16) for x in line.split()[0].split("-"))
            if line.rstrip().endswith("[vsyscall]"):
                continue
            pm.seek(lo // PAGE * 8)
            data = pm.read((hi - lo) // PAGE * 8)
            for (entry,) in struct.iter_unpack("<Q", data):
                if entry & PRESENT and entry & PFN_MASK:
                    out.append(entry & PFN_MASK)
    return out


def main(pids):
    per = {p: frames(p) for p in pids}
    count = collections.Counter(f for fs in per.values() for f in fs)
    for p, fs in per.items():
        name = os.path.basename(os.readlink(f"/proc/{p}/exe"))
        print(name, round(sum(1 / count[f] for f in fs) * PAGE / 1024))


if __name__ == "__main__":
    main([int(p) for p in sys.argv[1:]])
