#!/usr/bin/env python3
"""Recover by two builds of qbxtool, side by side, on the same damaged files.

For every case both binaries recover the same copy; the exit status, the
report on stdout (without the progress lines), the failure line on stderr
and the jsonl dump of the output (when there is one) must be the same, and
the new binary's output must pass verify. The cases: every .db under
tests/data and a sample of --records records (sample made by the new
binary), each as it is and with each damage of the table below; then
--flips runs of one random bit flipped and --percent runs of 1 % of the
blocks overwritten with random bytes, on each of them.

Usage: compare.py --new QBXTOOL --ref QBXTOOL [--records N] [--flips N]
                  [--seed S] [--work DIR] [--jobs J]
Exit 1 when any case differs.
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BLOCK = 512


def level(b, n):
    return b[(n - 1) * BLOCK]


def word(b, n, off):
    return struct.unpack_from('<H', b, (n - 1) * BLOCK + off)[0]


def leaves(b):
    return [n for n in range(2, len(b) // BLOCK + 1) if level(b, n) == 0 and word(b, n, 6) > 0]


def zero_block1(b):
    b[0:BLOCK] = bytes(BLOCK)


def zero_index(b):
    for n in range(1, len(b) // BLOCK + 1):
        if level(b, n) > 0:
            b[(n - 1) * BLOCK:n * BLOCK] = bytes(BLOCK)


def cut_middle(b):
    keep = (len(b) // BLOCK) // 2
    del b[keep * BLOCK + BLOCK // 2:]


def random_leaf(b):
    ls = leaves(b)
    if len(ls) < 2:
        return
    rng = random.Random(7)
    n = ls[1]
    b[(n - 1) * BLOCK:n * BLOCK] = bytes(rng.getrandbits(8) for _ in range(BLOCK))


def swap_two(b):
    ls = leaves(b)
    if len(ls) < 3:
        return
    x, y = ls[1], ls[-2]
    bx = b[(x - 1) * BLOCK:x * BLOCK]
    b[(x - 1) * BLOCK:x * BLOCK] = b[(y - 1) * BLOCK:y * BLOCK]
    b[(y - 1) * BLOCK:y * BLOCK] = bx


def leaf_into_block1(b):
    ls = leaves(b)
    if len(ls) < 4:
        return
    n = ls[3]
    copy = bytearray(b[(n - 1) * BLOCK:n * BLOCK])
    for i in range(16, BLOCK, 7):
        copy[i] ^= 0x01
    b[0:BLOCK] = copy


def truncated_lengths(b):
    # One byte of every 9 of a leaf's entry space set to FF: values and
    # lengths that run past the block's end.
    ls = leaves(b)
    if len(ls) < 3:
        return
    n = ls[2]
    for i in range(14, BLOCK, 9):
        b[(n - 1) * BLOCK + i] = 0xFF


def one_percent(seed):
    def apply(b):
        rng = random.Random(seed)
        blocks = len(b) // BLOCK
        for n in rng.sample(range(1, blocks + 1), max(1, blocks // 100)):
            b[(n - 1) * BLOCK:n * BLOCK] = bytes(rng.getrandbits(8) for _ in range(BLOCK))
    return apply


def bit_flip(seed):
    def apply(b):
        rng = random.Random(seed)
        i = rng.randrange(len(b))
        b[i] ^= 1 << rng.randrange(8)
    return apply


TABLE = [
    ('none', lambda b: None),
    ('block 1 zeroed', zero_block1),
    ('every index block zeroed', zero_index),
    ('cut in the middle of a block', cut_middle),
    ('a leaf overwritten with random bytes', random_leaf),
    ('two blocks swapped', swap_two),
    ('lengths in one leaf corrupted', truncated_lengths),
    ('an old copy of a leaf in block 1', leaf_into_block1),
]


def run(cmd, cwd):
    p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    return p.returncode, p.stdout, p.stderr


def recover_and_dump(tool, damaged, out, cwd):
    status, stdout, stderr = run([tool, 'recover', '--quiet', damaged, out], cwd)
    dump = b''
    if os.path.exists(os.path.join(cwd, out)):
        _, dump, _ = run([tool, 'dump', '--quiet', '--format=jsonl', out], cwd)
    return status, stdout, stderr, dump


def one_case(args, name, source, what, apply):
    cwd = os.path.join(args.work, name.replace('/', '_'))
    os.makedirs(cwd, exist_ok=True)
    b = bytearray(open(source, 'rb').read())
    apply(b)
    open(os.path.join(cwd, 'damaged.db'), 'wb').write(b)
    new = recover_and_dump(args.new, 'damaged.db', 'new.rec', cwd)
    ref = recover_and_dump(args.ref, 'damaged.db', 'ref.rec', cwd)
    problems = []
    for label, a, r in zip(('exit status', 'report', 'stderr', 'dump'), new, ref):
        if a != r:
            problems.append(label)
    if os.path.exists(os.path.join(cwd, 'new.rec')):
        vs, vout, _ = run([args.new, 'verify', 'new.rec'], cwd)
        if vs != 0:
            problems.append('verify: ' + vout.decode(errors='replace').strip().splitlines()[-1])
    if not problems and not args.keep:
        shutil.rmtree(cwd)
    return name, what, problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--new', required=True)
    ap.add_argument('--ref', required=True)
    ap.add_argument('--records', type=int, default=2000)
    ap.add_argument('--flips', type=int, default=20)
    ap.add_argument('--percent', type=int, default=3)
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--work', default='/tmp/recover/compare')
    ap.add_argument('--jobs', type=int, default=4)
    ap.add_argument('--keep', action='store_true')
    args = ap.parse_args()
    args.new = os.path.abspath(args.new)
    args.ref = os.path.abspath(args.ref)
    os.makedirs(args.work, exist_ok=True)
    dbs = sorted(os.path.join(ROOT, 'tests', 'data', f) for f in os.listdir(os.path.join(ROOT, 'tests', 'data'))
                 if f.endswith('.db'))
    if args.records > 0:
        sample = os.path.join(args.work, 'sample.db')
        status, _, err = run([args.new, 'sample', '--quiet', '--force', '--records=%d' % args.records, sample],
                             args.work)
        if status != 0:
            sys.exit('the sample could not be made: ' + err.decode(errors='replace'))
        dbs.append(sample)
    jobs = []
    for db in dbs:
        base = os.path.basename(db)[:-3]
        for i, (what, apply) in enumerate(TABLE):
            jobs.append(('%s-t%d' % (base, i), db, what, apply))
        for i in range(args.flips):
            jobs.append(('%s-f%d' % (base, i), db, 'bit flip seed %d/%d' % (args.seed, i),
                         bit_flip(args.seed * 100003 + i)))
        for i in range(args.percent):
            jobs.append(('%s-p%d' % (base, i), db, '1 %% of blocks seed %d/%d' % (args.seed, i),
                         one_percent(args.seed * 7919 + i)))
    bad = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for name, what, problems in pool.map(lambda j: one_case(args, *j), jobs):
            if problems:
                bad += 1
                print('DIFFERS %s (%s): %s' % (name, what, ', '.join(problems)))
    print('%d cases, %d differ' % (len(jobs), bad))
    sys.exit(1 if bad else 0)


if __name__ == '__main__':
    main()
