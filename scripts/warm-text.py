#!/usr/bin/env python3
# The input sections of the program's code that profiles ran, as link script
# patterns, one a line, in link order; scripts/warm-text writes them into the
# link script (see there).
# Usage: warm-text.py LINK_MAP NM_OUTPUT CALLGRIND_OUT...   (--dump-instr=yes,
# --compress-pos=no, --compress-strings=no, --demangle=no)
import bisect, re, sys

map_path, nm_path, profiles = sys.argv[1], sys.argv[2], sys.argv[3:]

# Input sections of code from the link map: (start, end, section, file).
sections = []
pending = None
in_memory_map = False
for line in open(map_path, errors="replace"):
    if line.startswith("Linker script and memory map"):
        in_memory_map = True
        continue
    if not in_memory_map:
        continue
    fields = line.split()
    if line.startswith(" .text") and len(fields) == 1:
        pending = fields[0]
        continue
    if line.startswith(" .text") and len(fields) >= 4:
        name, rest = fields[0], fields[1:]
    elif pending and len(fields) >= 3 and line.startswith("   "):
        name, rest = pending, fields
    else:
        pending = None
        continue
    pending = None
    try:
        start, size = int(rest[0], 16), int(rest[1], 16)
    except ValueError:
        continue
    if size:
        sections.append((start, start + size, name, " ".join(rest[2:])))
sections.sort()
starts = [s[0] for s in sections]

# The instructions callgrind saw. It gives the program's own addresses as
# link addresses, except where it could not name the object ("???"): those
# are load addresses, whose offset a function of known address tells.
symbols = {}
for line in open(nm_path):
    fields = line.split()
    if len(fields) == 3:
        symbols.setdefault(fields[2], int(fields[0], 16))
order, seen = [], set()
for path in profiles:
    base = None
    costs = []
    ob = fn = None
    for line in open(path, errors="replace"):
        if line.startswith("ob="):
            ob = line[3:].strip()
        elif line.startswith("fn="):
            fn = line[3:].strip()
        elif line.startswith("0x") and (ob == "???" or ob.endswith("/deza-vezi")):
            a = int(line.split(None, 1)[0], 16)
            if ob == "???" and base is None and fn in symbols:
                base = a - symbols[fn]
            costs.append((ob == "???", a))
    for unnamed, a in costs:
        if unnamed:
            if base is None:
                continue
            a -= base
        i = bisect.bisect_right(starts, a) - 1
        if i < 0 or a >= sections[i][1] or i in seen:
            continue
        seen.add(i)
        order.append(sections[i])

def pattern(name, file):
    # A function's own section is named after it; a section holding a whole
    # object's code (an archive built without function sections) is named by
    # its archive member.
    if name in (".text", ".text.unlikely", ".text.hot", ".text.startup"):
        m = re.match(r"(?:.*/)?([^/(]+)\(([^)]+)\)$", file)
        where = f"*{m.group(1)}:{m.group(2)}" if m else "*" + file.rsplit("/", 1)[-1]
        return f"{where}({name})"
    return f"*({name})"

# In link order: the list then stays the same from one run to the next
# (callgrind lists functions in an order that varies with its threads).
done = set()
for start, end, name, file in sorted(order):
    p = pattern(name, file)
    if p not in done:
        done.add(p)
        print(p)
size = sum(e - s for s, e, _, _ in order)
print(f"warm-text: {len(done)} sections, {size // 1024} KiB", file=sys.stderr)
