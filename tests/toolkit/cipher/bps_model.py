#!/usr/bin/env python3
"""A reference model of BPS format-preserving encryption for the tests.

Written from the published construction, not from the toolkit's code: the
digits of a message are taken out as a list, enciphered as whole lists
(eight-round Feistel BC, chained blocks of c digits with the block counter
in the tweak, a final window overlapping the last block), and put back at
the positions they came from. The block ciphers are OpenSSL's, reached
through its library.

Each input line: "E|D aes|des3 KEYHEX TWEAKHEX RADIX ALPHABET INHEX";
each output line: the result in hex.
"""
import ctypes
import ctypes.util
import sys

_lib = ctypes.CDLL(ctypes.util.find_library("crypto"))
_lib.EVP_CIPHER_CTX_new.restype = ctypes.c_void_p
_lib.EVP_CIPHER_CTX_free.argtypes = [ctypes.c_void_p]
_lib.EVP_aes_128_ecb.restype = ctypes.c_void_p
_lib.EVP_aes_192_ecb.restype = ctypes.c_void_p
_lib.EVP_aes_256_ecb.restype = ctypes.c_void_p
_lib.EVP_des_ede3_ecb.restype = ctypes.c_void_p
_lib.EVP_EncryptInit_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p,
                                    ctypes.c_char_p]
_lib.EVP_CIPHER_CTX_set_padding.argtypes = [ctypes.c_void_p, ctypes.c_int]
_lib.EVP_EncryptUpdate.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int),
                                   ctypes.c_char_p, ctypes.c_int]


class Ecb:
    """One block cipher keyed for encryption, block by block."""

    def __init__(self, family, key):
        if family == "aes":
            cipher = {16: _lib.EVP_aes_128_ecb, 24: _lib.EVP_aes_192_ecb, 32: _lib.EVP_aes_256_ecb}[len(key)]()
            self.size = 16
        else:
            if len(key) == 16:
                key = key + key[:8]
            cipher = _lib.EVP_des_ede3_ecb()
            self.size = 8
        self.ctx = _lib.EVP_CIPHER_CTX_new()
        if not _lib.EVP_EncryptInit_ex(self.ctx, cipher, None, key, None):
            raise RuntimeError("cipher init")
        _lib.EVP_CIPHER_CTX_set_padding(self.ctx, 0)

    def block(self, data):
        out = ctypes.create_string_buffer(len(data) + 32)
        n = ctypes.c_int(0)
        if not _lib.EVP_EncryptUpdate(self.ctx, out, ctypes.byref(n), data, len(data)) or n.value != len(data):
            raise RuntimeError("cipher update")
        return out.raw[: n.value]

    def close(self):
        _lib.EVP_CIPHER_CTX_free(self.ctx)


def half_length(radix, wide):
    """The largest h with radix^h <= 2^96 (wide) or 2^32."""
    bits = 96 if wide else 32
    if radix <= 2:
        return bits
    if wide and radix > 1 << 24:
        return 1
    h = 0
    while radix ** (h + 1) <= 1 << bits:
        h += 1
    return max(h, 1)


class Bps:
    def __init__(self, ecb, radix):
        self.ecb = ecb
        self.s = radix
        self.wide = ecb.size == 16
        self.c = 2 * half_length(radix, self.wide)

    def f(self, t, x):
        shift = 96 if self.wide else 32
        v = (t << shift) | x
        out = self.ecb.block(v.to_bytes(self.ecb.size, "little"))
        return int.from_bytes(out, "little")

    def bc(self, digits, te, to, encrypt):
        s = self.s
        b = len(digits)
        l, r = (b + 1) // 2, b // 2
        big_l = sum(d * s ** j for j, d in enumerate(digits[:l]))
        big_r = sum(d * s ** j for j, d in enumerate(digits[l:]))
        rounds = range(8) if encrypt else range(7, -1, -1)
        for i in rounds:
            if i % 2 == 0:
                f = self.f(te ^ i, big_r)
                big_l = (big_l + f) % s ** l if encrypt else (big_l - f) % s ** l
            else:
                f = self.f(to ^ i, big_l)
                big_r = (big_r + f) % s ** r if encrypt else (big_r - f) % s ** r
        out = []
        for value, count in ((big_l, l), (big_r, r)):
            for _ in range(count):
                out.append(value % s)
                value //= s
        return out

    def encrypt(self, x, t1, t2):
        c, s = self.c, self.s
        if len(x) <= c:
            return self.bc(x, t1, t2, True)
        blocks, n = divmod(len(x), c)
        y, prev = [], None
        for k in range(blocks):
            blk = x[k * c:(k + 1) * c]
            if prev is not None:
                blk = [(a + b) % s for a, b in zip(prev, blk)]
            blk = self.bc(blk, t1 ^ (k << 16), t2 ^ (k << 16), True)
            y += blk
            prev = blk
        if n:
            window = prev[n:] + [(a + b) % s for a, b in zip(prev[:n], x[-n:])]
            window = self.bc(window, t1 ^ (blocks << 16), t2 ^ (blocks << 16), True)
            y = y[:len(y) - (c - n)] + window
        return y

    def decrypt(self, y, t1, t2):
        c, s = self.c, self.s
        if len(y) <= c:
            return self.bc(y, t1, t2, False)
        blocks, n = divmod(len(y), c)
        y = list(y)
        tail = []
        if n:
            window = self.bc(y[-c:], t1 ^ (blocks << 16), t2 ^ (blocks << 16), False)
            last = y[(blocks - 1) * c:(blocks - 1) * c + n] + window[:c - n]
            tail = [(w - a) % s for w, a in zip(window[c - n:], last[:n])]
            y = y[:(blocks - 1) * c] + last
        x = []
        for k in range(blocks):
            blk = self.bc(y[k * c:(k + 1) * c], t1 ^ (k << 16), t2 ^ (k << 16), False)
            if k > 0:
                blk = [(a - b) % s for a, b in zip(blk, y[(k - 1) * c:k * c])]
            x += blk
        return x + tail


DIGITS = "0123456789"
BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
BASE64URL = BASE64[:62] + "-_"


def split(alphabet, data, radix):
    """The units of a message and, for each, its digit value or None."""
    if alphabet in ("order16b", "order16l"):
        order = "big" if alphabet == "order16b" else "little"
        units = [int.from_bytes(data[i:i + 2], order) for i in range(0, len(data) - 1, 2)]
        return units, [u if u < radix else None for u in units]
    units = list(data)
    if alphabet == "order8":
        return units, [u if u < radix else None for u in units]
    table = {"digit": DIGITS, "base64": BASE64, "base64url": BASE64URL}[alphabet]
    return units, [table.index(chr(u)) if chr(u) in table and table.index(chr(u)) < radix else None for u in units]


def join(alphabet, units, values, digits):
    it = iter(digits)
    out = []
    for u, v in zip(units, values):
        out.append(u if v is None else next(it))
    if alphabet in ("order16b", "order16l"):
        order = "big" if alphabet == "order16b" else "little"
        return b"".join(v.to_bytes(2, order) for v in out)
    if alphabet == "order8":
        return bytes(out)
    table = {"digit": DIGITS, "base64": BASE64, "base64url": BASE64URL}[alphabet]
    return bytes(u if v is None else ord(table[d]) for u, v, d in zip(units, values, out))


def main():
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        mode, family, key, tweak, radix, alphabet = parts[:6]
        data = bytes.fromhex(parts[6]) if len(parts) > 6 else b""
        key, tweak, radix = bytes.fromhex(key), bytes.fromhex(tweak), int(radix)
        ecb = Ecb(family, key)
        bps = Bps(ecb, radix)
        t1 = int.from_bytes(tweak[:4], "little")
        t2 = int.from_bytes(tweak[4:], "little")
        units, values = split(alphabet, data, radix)
        digits = [v for v in values if v is not None]
        result = bps.encrypt(digits, t1, t2) if mode == "E" else bps.decrypt(digits, t1, t2)
        out = join(alphabet, units, values, result)
        ecb.close()
        print(out.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
