#!/usr/bin/env python3
"""Generates random decimal cases with the results of Python's decimal module
(38 digits, ROUND_HALF_UP) and feeds them to the checker given as argument."""
import decimal
import os
import random
import struct
import subprocess
import sys
from decimal import Decimal

CTX = decimal.Context(prec=38, rounding=decimal.ROUND_HALF_UP, Emax=999999, Emin=-999999)
WIDE = decimal.Context(prec=200, rounding=decimal.ROUND_HALF_UP, Emax=999999, Emin=-999999)


def plain(d):
    if d.is_nan() or d.is_infinite():
        return "NaN"
    if d.is_zero():
        return "0"
    return format(d.normalize(WIDE), "f")


def random_digits(rng, length):
    style = rng.random()
    if style < 0.15:  # runs of nines and ties provoke carries and half-way rounding
        body = "9" * length
    elif style < 0.25:
        body = str(rng.randint(1, 9)) + "0" * (length - 1)
    elif style < 0.35:
        body = "".join(rng.choice("0123456789") for _ in range(length - 1)) + "5"
    else:
        body = "".join(rng.choice("0123456789") for _ in range(length))
    body = body.lstrip("0") or "1"
    return body


def random_decimal(rng):
    if rng.random() < 0.03:
        return Decimal(0)
    length = rng.choice([rng.randint(1, 6), rng.randint(1, 20), rng.randint(30, 38), 38])
    digits = random_digits(rng, length)
    exponent = rng.choice([rng.randint(-4, 2), rng.randint(-40, 40), rng.randint(-80, 80)])
    sign = "-" if rng.random() < 0.4 else ""
    return Decimal(f"{sign}{digits}E{exponent}")


def text_of(rng, d):
    # Mix scientific ("1.5E+3") and plain ("1500") spellings of the operands.
    if rng.random() < 0.5 and abs(d.adjusted()) < 60:
        return format(d, "f")
    return str(d)


def main():
    checker = sys.argv[1]
    rng = random.Random(int(os.environ.get("ZORV_DECIMAL_SEED", "20010101")))
    lines = []
    ops = {
        "add": lambda a, b: CTX.add(a, b),
        "sub": lambda a, b: CTX.subtract(a, b),
        "mul": lambda a, b: CTX.multiply(a, b),
        "div": lambda a, b: Decimal("NaN") if b.is_zero() else CTX.divide(a, b),
    }
    for name, fn in ops.items():
        for _ in range(3000):
            a, b = random_decimal(rng), random_decimal(rng)
            if name in ("add", "sub") and rng.random() < 0.3:
                b = a.scaleb(rng.randint(-3, 3)).copy_negate() if rng.random() < 0.5 else a.copy_negate()
            lines.append(f"{name} {text_of(rng, a)} {text_of(rng, b)} {plain(fn(a, b))}")

    for _ in range(1500):
        a, b = random_decimal(rng), random_decimal(rng)
        if rng.random() < 0.2:
            b = a.scaleb(0)
        lines.append(f"cmp {text_of(rng, a)} {text_of(rng, b)} {int(a.compare(b))}")

    for _ in range(1500):
        a = random_decimal(rng)
        places = rng.randint(-5, 12)
        expected = a.quantize(Decimal(1).scaleb(-places), context=WIDE)
        lines.append(f"round {text_of(rng, a)} {places} {plain(CTX.plus(expected))}")

    for _ in range(1500):
        # Long texts: more digits than fit, leading and trailing zeros.
        length = rng.randint(1, 60)
        text = "0" * rng.randint(0, 3) + random_digits(rng, length)
        point = rng.randint(0, len(text))
        text = text[:point] + "." + text[point:] + "0" * rng.randint(0, 3)
        if text.startswith("."):
            text = "0" + text
        if rng.random() < 0.3:
            text += f"e{rng.randint(-30, 30)}"
        if rng.random() < 0.4:
            text = "-" + text
        lines.append(f"parse {text} {plain(CTX.plus(Decimal(text)))}")

    for _ in range(1500):
        while True:
            bits = rng.getrandbits(64)
            if rng.random() < 0.5:  # keep many values in an everyday range
                bits = (bits & 0x800FFFFFFFFFFFFF) | (rng.randint(1000, 1100) << 52)
            value = struct.unpack("<d", struct.pack("<Q", bits))[0]
            if value == value and value not in (float("inf"), float("-inf")):
                break
        lines.append(f"fromdouble {bits:016x} {plain(Decimal(repr(value)))}")

    for _ in range(1500):
        a = random_decimal(rng)
        lines.append(f"todouble {text_of(rng, a)} {struct.unpack('<Q', struct.pack('<d', float(a)))[0]:016x}")

    result = subprocess.run([checker], input="\n".join(lines) + "\n", text=True, capture_output=True)
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
