#!/usr/bin/env python3
"""Compress on damaged copies of a sample: one bit flipped (--mode bits) or
structured damage (--mode blocks: a byte overwritten, a block zeroed, a block
copied over another, a header word changed), then `qbxtool compress`.
Every run must end either with exit 0, a file that passes verify and the
entries the damaged file dumped, or with exit 1 and the file unchanged, and
never with a journal left. Prints the count of each outcome; exits 1 when
any run ended otherwise.

  tools/crash/damage_compress.py [--tool build/qbxtool] [--runs 1000] [--seed 1] [--mode bits|blocks]
"""
import argparse, os, random, shutil, subprocess, sys, tempfile

p = argparse.ArgumentParser()
p.add_argument('--tool', default='build/qbxtool')
p.add_argument('--runs', type=int, default=1000)
p.add_argument('--seed', type=int, default=1)
p.add_argument('--records', type=int, default=300)
p.add_argument('--mode', choices=['bits', 'blocks'], default='bits')
a = p.parse_args()
tool = os.path.abspath(a.tool)
random.seed(a.seed)
work = tempfile.mkdtemp()
try:
    os.chdir(work)
    run = lambda *args: subprocess.run([tool, *args], capture_output=True)
    if run('sample', '--records', str(a.records), 'base.db').returncode != 0:
        sys.exit('qbxtool sample failed')
    base = open('base.db', 'rb').read()
    n = len(base) // 512
    outcomes, bad = {}, 0
    for i in range(a.runs):
        b = bytearray(base)
        kind = i % 4 if a.mode == 'blocks' else -1
        if kind == -1:
            pos = random.randrange(len(b)); b[pos] ^= 1 << random.randrange(8)
        elif kind == 0:
            b[random.randrange(len(b))] = random.randrange(256)
        elif kind == 1:
            x = random.randrange(n); b[x * 512:(x + 1) * 512] = bytes(512)
        elif kind == 2:
            x, y = random.randrange(n), random.randrange(n); b[x * 512:(x + 1) * 512] = base[y * 512:(y + 1) * 512]
        else:
            x = random.randrange(n); o = random.randrange(0, 10, 2)
            b[x * 512 + o:x * 512 + o + 2] = random.randrange(65536).to_bytes(2, 'little')
        damaged = bytes(b)
        open('f.db', 'wb').write(damaged)
        before = run('dump', 'f.db')
        inputOk = run('verify', 'f.db').returncode == 0
        r = run('compress', '--quiet', 'f.db')
        after = open('f.db', 'rb').read()
        if os.path.exists('f.qbj'):
            k, fine = 'journal left', False
            os.remove('f.qbj')
        elif r.returncode == 0:
            verified = run('verify', 'f.db').returncode == 0
            dump = run('dump', 'f.db')
            kept = before.returncode != 0 or dump.stdout == before.stdout
            fine = verified and kept
            k = 'exit 0, ' + ('verify passes' if verified else 'VERIFY FAILS') + (', entries kept' if kept else ', ENTRIES DIFFER')
        else:
            fine = after == damaged
            k = 'exit %d, %s' % (r.returncode, 'file unchanged' if fine else 'FILE CHANGED')
        k += ' (the damaged file %s verify)' % ('passed' if inputOk else 'failed')
        outcomes[k] = outcomes.get(k, 0) + 1
        bad += 0 if fine else 1
    print('%d runs, mode %s, seed %d, %d records' % (a.runs, a.mode, a.seed, a.records))
    for k, v in sorted(outcomes.items()):
        print('%6d  %s' % (v, k))
    sys.exit(1 if bad else 0)
finally:
    shutil.rmtree(work, ignore_errors=True)
