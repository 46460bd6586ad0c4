#!/usr/bin/env python3
"""The bit-flip campaign: qbxtool on sample databases with one bit flipped.

Each run takes a copy of one of the databases, flips one bit chosen at
random (run i of seed S always flips the same bit of the same file, so any
run can be done again with --only I), and then runs qbxtool on it:

  verify FLIPPED          exit 0 (sound) or 1 (damaged)
  dump FLIPPED            exit 0 (its entries) or 1 (a damaged block)
  recover FLIPPED OUT     exit 0, and then OUT must pass verify
  compress COPY           exit 0: COPY must pass verify, and dump the entries
                          FLIPPED dumped (a file that does not dump has no
                          entries to keep: exit 0 is then unsound);
                          exit 1: COPY unchanged byte for byte, or at least
                          dumping as FLIPPED did

Every command has a time limit (a hang); an exit status other than 0 or 1
is a crash. At the end the figures are printed: how many runs had each
outcome, and the runs (with the seed and run number that repeat them) of
every crash, hang and unsound outcome. Exit 1 when there was any.

Usage: bitflip.py [--runs N] [--seed S] [--jobs J] [--qbxtool PATH]
                  [--timeout SECONDS] [--db FILE]... [--only I]... [--keep DIR]
"""
import argparse
import collections
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def run(cmd, timeout, cwd):
    """(status, stdout bytes): status the exit code, 'hang' or 'crash SIG'."""
    try:
        p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        return 'hang', b''
    if p.returncode < 0:
        return 'crash signal %d' % -p.returncode, p.stdout
    if p.returncode not in (0, 1):
        return 'crash exit %d: %s' % (p.returncode, p.stderr.decode(errors='replace').strip()[:200]), p.stdout
    return p.returncode, p.stdout


def flip_of(seed, index, sizes):
    """The database (index into sizes) and the bit run `index` flips."""
    rng = random.Random(seed * 1000003 + index)
    db = rng.randrange(len(sizes))
    return db, rng.randrange(sizes[db] * 8)


class Run:
    def __init__(self, index, db, bit):
        self.index, self.db, self.bit = index, db, bit
        self.outcomes = {}   # command -> outcome name
        self.faults = []     # (kind, text): crashes, hangs, unsound outputs


def one_run(args, images, names, index, work):
    db, bit = flip_of(args.seed, index, [len(i) for i in images])
    r = Run(index, db, bit)
    image = bytearray(images[db])
    image[bit // 8] ^= 1 << (bit % 8)
    image = bytes(image)
    d = tempfile.mkdtemp(prefix='run%d.' % index, dir=work)
    try:
        flipped = os.path.join(d, 'flipped.db')
        with open(flipped, 'wb') as f:
            f.write(image)
        tool, t = args.qbxtool, args.timeout

        def fault(command, status):
            if isinstance(status, str):
                kind = 'hang' if status == 'hang' else 'crash'
                r.faults.append((kind, '%s: %s' % (command, status)))
                r.outcomes[command] = kind
                return True
            return False

        status, _ = run([tool, 'verify', flipped], t, d)
        if not fault('verify', status):
            r.outcomes['verify'] = 'sound' if status == 0 else 'damaged'
        sound = status == 0

        dumped = os.path.join(d, 'before.jsonl')
        status, _ = run([tool, 'dump', '--format=jsonl', flipped, dumped], t, d)
        before = None
        if not fault('dump', status):
            r.outcomes['dump'] = 'dumps' if status == 0 else 'refused'
            if status == 0:
                with open(dumped, 'rb') as f:
                    before = f.read()
            elif sound:
                r.faults.append(('unsound', 'dump: refused a file verify calls sound'))

        out = os.path.join(d, 'recovered.db')
        status, _ = run([tool, 'recover', '--quiet', flipped, out], t, d)
        if not fault('recover', status):
            if status != 0:
                r.outcomes['recover'] = 'failed'
                r.faults.append(('unsound', 'recover: exit 1'))
            else:
                vs, _ = run([tool, 'verify', out], t, d)
                if not fault('verify of the recovered file', vs):
                    r.outcomes['recover'] = 'output sound' if vs == 0 else 'output damaged'
                    if vs != 0:
                        r.faults.append(('unsound', 'recover: the output fails verify'))

        copy = os.path.join(d, 'compressed.db')
        with open(copy, 'wb') as f:
            f.write(image)
        status, _ = run([tool, 'compress', '--quiet', copy], t, d)
        if not fault('compress', status):
            after = None
            ds, _ = run([tool, 'dump', '--format=jsonl', copy, os.path.join(d, 'after.jsonl')], t, d)
            if ds == 0:
                with open(os.path.join(d, 'after.jsonl'), 'rb') as f:
                    after = f.read()
            if status == 0:
                vs, _ = run([tool, 'verify', copy], t, d)
                if fault('verify of the compressed file', vs):
                    pass
                elif vs != 0:
                    r.outcomes['compress'] = 'exit 0, left damaged (%s before)' % ('sound' if sound else 'damaged')
                    r.faults.append(('unsound', 'compress: exit 0 and the file fails verify'))
                elif before is None:
                    r.outcomes['compress'] = 'exit 0, sound, but the file did not dump before'
                    r.faults.append(('unsound', 'compress: exit 0 on a file that did not dump'))
                elif after != before:
                    r.outcomes['compress'] = 'exit 0, sound, entries changed'
                    r.faults.append(('unsound', 'compress: exit 0 and the entries changed'))
                else:
                    r.outcomes['compress'] = 'exit 0, sound, same entries (%s before)' % (
                        'sound' if sound else 'damaged')
            else:
                with open(copy, 'rb') as f:
                    unchanged = f.read() == image
                if unchanged:
                    r.outcomes['compress'] = 'exit 1, file unchanged'
                elif before is not None and after == before:
                    r.outcomes['compress'] = 'exit 1, file changed, same entries'
                else:
                    r.outcomes['compress'] = 'exit 1, file changed and its entries with it'
                    r.faults.append(('unsound', 'compress: exit 1 and the file left changed'))
    finally:
        if args.keep and r.faults:
            dest = os.path.join(args.keep, 'run%d' % index)
            shutil.rmtree(dest, ignore_errors=True)
            shutil.copytree(d, dest)
        shutil.rmtree(d, ignore_errors=True)
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--runs', type=int, default=10000)
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--jobs', type=int, default=max(1, (os.cpu_count() or 2) // 2))
    ap.add_argument('--qbxtool', default=os.path.join(ROOT, 'build', 'qbxtool'))
    ap.add_argument('--timeout', type=float, default=30.0)
    ap.add_argument('--db', action='append', help='a sound database to flip (default: the sample databases)')
    ap.add_argument('--only', type=int, action='append', help='do run I only (repeatable)')
    ap.add_argument('--keep', help='keep the files of every run with a fault in DIR/runI')
    args = ap.parse_args()
    # The commands run in scratch folders: every path given is made absolute.
    args.qbxtool = os.path.abspath(args.qbxtool)
    if args.db:
        args.db = [os.path.abspath(p) for p in args.db]
    if not os.access(args.qbxtool, os.X_OK):
        sys.exit('bitflip: %s: no qbxtool there (build first, or give --qbxtool)' % args.qbxtool)
    work = tempfile.mkdtemp(prefix='qbxbitflip.')
    try:
        dbs = args.db
        if not dbs:
            # The sample databases: the objects and the nested groups of the
            # test data, and a sample of the tool's own (indexed records).
            sample = os.path.join(work, 'sample.db')
            status, _ = run([args.qbxtool, 'sample', '--records', '200', sample], 120, work)
            if status != 0:
                sys.exit('bitflip: qbxtool sample failed: %s' % status)
            dbs = [os.path.join(ROOT, 'tests', 'data', 'objects.db'), os.path.join(ROOT, 'tests', 'data', 'nested.db'),
                   sample]
        names = [os.path.basename(p) if p != dbs[-1] or args.db else 'qbxtool sample --records 200' for p in dbs]
        images = []
        for p in dbs:
            with open(p, 'rb') as f:
                images.append(f.read())
        for p, img in zip(dbs, images):
            status, _ = run([args.qbxtool, 'verify', p], 120, work)
            if status != 0:
                sys.exit('bitflip: %s does not pass verify before any flip (%s)' % (p, status))
        indexes = args.only if args.only else range(args.runs)
        results = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = [pool.submit(one_run, args, images, names, i, work) for i in indexes]
            for n, fut in enumerate(concurrent.futures.as_completed(futures), 1):
                results.append(fut.result())
                if sys.stderr.isatty() and n % 100 == 0:
                    print('\r%d/%d' % (n, len(futures)), end='', file=sys.stderr, flush=True)
        if sys.stderr.isatty():
            print(file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    results.sort(key=lambda r: r.index)
    print('bit-flip campaign: %d runs, seed %d, databases: %s' % (len(results), args.seed, ', '.join(names)))
    for command in ('verify', 'dump', 'recover', 'compress'):
        counts = collections.Counter(r.outcomes.get(command, 'not run') for r in results)
        print('%s:' % command)
        for outcome, n in sorted(counts.items(), key=lambda kv: -kv[1]):
            print('  %6d  %s' % (n, outcome))
    kinds = collections.Counter(k for r in results for k, _ in r.faults)
    print('crashes: %d, hangs: %d, unsound outcomes: %d (in %d runs)' % (
        kinds['crash'], kinds['hang'], kinds['unsound'], sum(1 for r in results if r.faults)))
    by_text = collections.defaultdict(list)
    for r in results:
        for kind, text in r.faults:
            by_text[(kind, text)].append(r)
    for (kind, text), runs in sorted(by_text.items(), key=lambda kv: -len(kv[1])):
        shown = ' '.join('%d(%s bit %d)' % (r.index, names[r.db], r.bit) for r in runs[:8])
        print('  %s, %d runs: %s; e.g. --seed %d --only %s%s' % (
            kind, len(runs), text, args.seed, shown, ' ...' if len(runs) > 8 else ''))
    return 1 if kinds else 0


if __name__ == '__main__':
    sys.exit(main())
