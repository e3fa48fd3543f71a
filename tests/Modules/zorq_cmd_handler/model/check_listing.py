#!/usr/bin/env python3
"""Compares a written document with a golden listing of its element paths
and attributes (name:kind=default, in order).

  check_listing.py defaults GOLDEN WRITTEN BIG   every attribute present with
      its default; writes BIG, the same tree with 4294967296 in every value
  check_listing.py kinds GOLDEN WRITTEN          BIG read back and written:
      only int64 and text attributes are left, with that value
"""
import sys
import xml.etree.ElementTree as ET

BIG = '4294967296'


def golden(path):
    rows = []
    for line in open(path, encoding='utf-8').read().splitlines():
        cells = line.split('\t')
        attrs = []
        for c in cells[1:]:
            name, rest = c.split(':', 1)
            kind, default = rest.split('=', 1)
            attrs.append((name, kind, default))
        rows.append((cells[0], attrs))
    return rows


def walk(e, path, out):
    p = path + '/' + e.tag
    out.append((p, list(e.attrib.items())))
    for c in e:
        walk(c, p, out)


def main():
    mode, gold, written = sys.argv[1:4]
    want = golden(gold)
    tree = ET.parse(written)
    got = []
    walk(tree.getroot(), '', got)
    errors = []
    if [p for p, _ in got] != [p for p, _ in want]:
        errors.append('paths differ:\n  got  %s\n  want %s' % ([p for p, _ in got], [p for p, _ in want]))
    for (gp, ga), (wp, wa) in zip(got, want):
        if mode == 'defaults':
            exp = [(n, d) for n, _, d in wa]
        else:
            exp = [(n, BIG) for n, k, _ in wa if k in ('int64', 'text')]
        if ga != exp:
            errors.append('%s:\n  got  %s\n  want %s' % (gp, ga, exp))
    if errors:
        print('\n'.join(errors))
        return 1
    if mode == 'defaults':
        for e in tree.getroot().iter():
            for k in e.attrib:
                e.set(k, BIG)
        tree.write(sys.argv[4], encoding='UTF-8', xml_declaration=False)
    return 0


if __name__ == '__main__':
    sys.exit(main())
