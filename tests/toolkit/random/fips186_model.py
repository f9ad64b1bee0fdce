"""An independent model of the FIPS 186-2 Appendix 3.1 generator with the
SHA-1 based G function (the compression function written out from
FIPS 180), of the layer that reduces its output modulo q, and of the seed
buffer the random objects keep in front of it.

Usage: fips186_model.py MODE OP...
MODE: "kernel" (the bare generator), "alg" (a random object) or "modq"
(a random object with the modulus layer). One output line per OP:
  seed:HEX    seed the object                       -> ok | E<status>
  gen:N       draw N bytes                          -> HEX/OUT_LEN | E<status>
  key:HEX     set the seed key (kernel)             -> ok
  skm:V       seed-key check mode 0 skip, 1, 2 fail -> ok
  ct:V        continuous test 0 off, 1 on, 2 failed -> ok
  nextblock   the block the next draw makes (kernel, read only) -> HEX
  load:HEX    load the predecessor block (kernel)   -> ok
  seedlen:N   block size value (kernel) or seed length -> ok
  q:HEX       the modulus (modq)                    -> ok
Statuses are kernel statuses in "kernel" mode and toolkit statuses otherwise.
"""
import copy
import sys

M32 = 0xFFFFFFFF


def rol(x, n):
    return ((x << n) | (x >> (32 - n))) & M32


IV = (0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0)


def compress_words(h, block):
    """The SHA-1 compression of one 64-byte block into chaining value h."""
    w = [int.from_bytes(block[4 * t:4 * t + 4], "big") for t in range(16)]
    for t in range(16, 80):
        w.append(rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1))
    a, b, c, d, e = h
    for t in range(80):
        if t < 20:
            f, k = (b & c) | (~b & d), 0x5A827999
        elif t < 40:
            f, k = b ^ c ^ d, 0x6ED9EBA1
        elif t < 60:
            f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
        else:
            f, k = b ^ c ^ d, 0xCA62C1D6
        temp = (rol(a, 5) + (f & M32) + e + k + w[t]) & M32
        a, b, c, d, e = temp, a, rol(b, 30), c, d
    return [(x + y) & M32 for x, y in zip(h, [a, b, c, d, e])]


def words_to_bytes(h):
    return b"".join(v.to_bytes(4, "big") for v in h)


def sha1_compress(block):
    """H0..H4 after one 64-byte block from the initial values, no padding."""
    assert len(block) == 64
    return words_to_bytes(compress_words(IV, block))


def sha1(msg):
    """Full SHA-1 over the compression above (used only as a self-check)."""
    bits = len(msg) * 8
    msg = msg + b"\x80" + bytes((55 - len(msg)) % 64) + bits.to_bytes(8, "big")
    h = list(IV)
    for i in range(0, len(msg), 64):
        h = compress_words(h, msg[i:i + 64])
    return words_to_bytes(h)


# FIPS 180 example "abc": the compression is the one SHA-1 uses.
assert sha1(b"abc").hex() == "a9993e364706816aba3e25717850c26c9cd0d89d"
assert sha1(b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq").hex() == \
    "84983e441c3bd26ebaae4aa1f95129e5e54670f1"
assert sha1_compress(b"abc" + b"\x80" + bytes(52) + (24).to_bytes(8, "big")).hex() == \
    "a9993e364706816aba3e25717850c26c9cd0d89d"


class Fail(Exception):
    def __init__(self, status):
        super().__init__(status)
        self.status = status


BLOCK = 40


class Fips:
    def __init__(self):
        self.forget()
        self.ct_off = False
        self.ct_failed = False
        self.skip = False
        self.sk_failed = False

    def forget(self):
        self.seed_key = b""
        self.xkey = b""
        self.b = 0
        self.xseed = b""
        self.out = bytes(BLOCK)
        self.avail = 0
        self.prev = False

    def set_key(self, key):
        self.seed_key = bytes(key)
        self.xkey = bytes(key)
        self.b = len(key)
        if len(self.xseed) > self.b:
            self.xseed = b""

    def step(self):
        mod = 1 << (8 * self.b)
        xkey = int.from_bytes(self.xkey, "big")
        xval = (xkey + int.from_bytes(self.xseed, "big")) % mod if self.xseed else xkey
        x = sha1_compress(xval.to_bytes(self.b, "big") + bytes(64 - self.b))
        self.xkey = ((1 + xkey + int.from_bytes(x, "big")) % mod).to_bytes(self.b, "big")
        return x

    def block(self):
        out = self.step() + self.step()
        self.xseed = b""
        return out

    def generate(self, n):
        if self.b < 20:
            raise Fail(10042)
        if not self.skip and (self.sk_failed or (len(self.xseed) == self.b and self.xseed == self.seed_key)):
            raise Fail(10001)
        test = not self.ct_off
        if test:
            if self.ct_failed:
                raise Fail(10001)
            if not self.prev:
                self.out = self.block()
                self.avail = 0
                self.prev = True
        r = self.out[BLOCK - self.avail:][:n]
        self.avail -= len(r)
        while len(r) < n:
            blk = self.block()
            if test and blk == self.out:
                self.ct_failed = True
                raise Fail(10001)
            self.out = blk
            self.prev = True
            k = min(n - len(r), BLOCK)
            r += blk[:k]
            self.avail = BLOCK - k
        return r, n

    def seed(self, d):
        if self.b < 20:
            k = min(len(d), 64 - self.b)
            self.seed_key += d[:k]
            self.xkey += d[:k]
            self.b += k
            d = d[k:]
            if self.b < 20 or not d:
                return
        if len(self.xseed) == self.b:
            self.avail = 0
            self.generate(self.b)
        k = min(len(d), self.b - len(self.xseed))
        self.xseed += d[:k]
        d = d[k:]
        while d:
            self.generate(64)
            self.xseed = d[:self.b]
            d = d[self.b:]

    def set_ct(self, v, data=None):
        self.ct_off = self.ct_failed = False
        if v == 0:
            self.ct_off = True
        elif data is not None:
            self.out = bytes(data[:BLOCK]) + self.out[len(data[:BLOCK]):]
            self.prev = True
            self.avail = 0
        elif v == 2:
            self.ct_failed = True

    def set_skm(self, v):
        self.skip = v == 0
        self.sk_failed = v == 2


class ModQ:
    def __init__(self, fips):
        self.fips = fips
        self.q = 0
        self.qlen = 0
        self.ct_off = False
        self.failed = False
        self.prev = None

    def set_q(self, data):
        self.q = int.from_bytes(data, "big")
        self.qlen = (self.q.bit_length() + 7) // 8
        self.prev = None

    def draw(self):
        raw, _ = self.fips.generate(2 * self.qlen)
        return int.from_bytes(raw, "big") % self.q

    def generate(self, n):
        if not self.qlen:
            return self.fips.generate(n)
        if n < self.qlen:
            raise Fail(10001)
        test = not self.ct_off
        if test and self.failed:
            raise Fail(10001)
        if test and self.prev is None:
            self.prev = self.draw()
        v = self.draw()
        if test:
            if v == self.prev:
                self.failed = True
                raise Fail(10001)
            self.prev = v
        return v.to_bytes(self.qlen, "big").rjust(n, b"\0"), self.qlen

    def seed(self, d):
        self.fips.seed(d)

    def set_ct(self, v):
        self.ct_off = self.failed = False
        if v == 2:
            self.failed = True
            return
        if v == 0:
            self.ct_off = True
        self.fips.set_ct(v)


TOOLKIT = {10001: 10001, 10042: 10022}


class Alg:
    """The random object: a seed buffer whose content is the key."""

    def __init__(self, with_modulus):
        self.fips = Fips()
        self.head = ModQ(self.fips) if with_modulus else self.fips
        self.cap = 40
        self.buf = b""

    def seed(self, d):
        k = min(len(d), self.cap - len(self.buf)) if len(self.buf) < self.cap else 0
        if k:
            self.buf += d[:k]
            self.fips.set_key(self.buf)
        if len(d) > k:
            self.head.seed(d[k:])

    def generate(self, n):
        if len(self.buf) < self.cap:
            raise Fail(10001)
        return self.head.generate(n)


def main():
    mode, ops = sys.argv[1], sys.argv[2:]
    obj = Fips() if mode == "kernel" else Alg(mode == "modq")
    for op in ops:
        name, _, arg = op.partition(":")
        try:
            if name == "seed":
                obj.seed(bytes.fromhex(arg))
                print("ok")
            elif name == "gen":
                out, out_len = obj.generate(int(arg))
                print("%s/%d" % (out.hex(), out_len))
            elif name == "key":
                obj.set_key(bytes.fromhex(arg))
                print("ok")
            elif name == "skm":
                (obj if mode == "kernel" else obj.fips).set_skm(int(arg))
                print("ok")
            elif name == "ct":
                (obj if mode == "kernel" else obj.head).set_ct(int(arg))
                print("ok")
            elif name == "nextblock":
                print(copy.deepcopy(obj).block().hex())
            elif name == "load":
                obj.set_ct(1, bytes.fromhex(arg))
                print("ok")
            elif name == "seedlen":
                if mode == "kernel":
                    obj.forget()
                else:
                    obj.cap = int(arg)
                    obj.buf = b""
                    obj.fips.forget()
                print("ok")
            elif name == "q":
                obj.head.set_q(bytes.fromhex(arg))
                print("ok")
            else:
                raise SystemExit("unknown operation " + op)
        except Fail as f:
            print("E%d" % (f.status if mode == "kernel" else TOOLKIT[f.status]))


if __name__ == "__main__":
    main()
